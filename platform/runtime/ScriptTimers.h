#pragma once

// The timers behind setTimeout and setInterval, on the process clock. JS thread only; the
// executor owns them, and due timers come back to it through `fire`.
//
// A zero-delay timeout runs next on the JS thread without waiting for the clock. An
// interval fires on the grid of its start (start + n * interval), whatever the JS thread's
// delays: after a stall it fires once and skips the fires it missed, as core::Timer does.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace platform::runtime {

class ScriptTimers : public std::enable_shared_from_this<ScriptTimers> {
public:
    using Fire = std::function<void(int64_t id)>;

    ScriptTimers(std::weak_ptr<core::Queue> jsQueue, Fire);
    ~ScriptTimers();
    ScriptTimers(const ScriptTimers&) = delete;
    ScriptTimers& operator=(const ScriptTimers&) = delete;

    // Replaces a timer of the same id. Delays that are not finite and positive are 0; an
    // interval is at least 1 ms, so it cannot starve the JS thread.
    void schedule(int64_t id, double milliseconds, bool repeats);
    void cancel(int64_t id);

private:
    struct Timer {
        std::shared_ptr<core::Clock> clock;
        uint64_t clockId { 0 };
        core::TimePoint deadline;
        core::Duration interval {};
        bool repeats { false };
        uint64_t generation { 0 };
    };

    void arm(Timer&, int64_t id, core::TimePoint deadline);
    void fired(int64_t id, uint64_t generation);

    std::weak_ptr<core::Queue> m_jsQueue;
    Fire m_fire;
    std::map<int64_t, Timer> m_timers;
    uint64_t m_nextGeneration { 1 };
};

}
