#pragma once

// Every clock read goes through the process clock. The real clock follows the steady and
// system clocks and fires scheduled work from a timer thread; the virtual clock stands
// still until a test advances it, and then runs due work in deadline order (ties in
// scheduling order), setting its time to each deadline as it goes. Main-queue work that
// becomes due while a test advances the clock on the main thread is run right there, so
// a timer that re-arms itself fires again within the same advance when due.

#include "platform/core/Queue.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::core {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock();
    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
    // Runs `task` on `queue` once `deadline` has come; the queue is held weakly, and the
    // task is dropped if the queue is gone by then. Returns an id for cancel().
    virtual uint64_t schedule(TimePoint deadline, std::weak_ptr<Queue> queue, Task task) = 0;
    virtual void cancel(uint64_t id) = 0;
};

// The process clock (the real clock unless a test installed another).
Clock& clock();
// Moves the process's wall time forward, whichever clock is installed: every wallNow()
// includes the sum of the advances (the timeline's advance-wall-clock). Any thread.
void advanceWallClock(Duration);
Duration wallClockAdvance();
std::shared_ptr<Clock> clockPtr();
// Installs a clock for the whole process; null restores the real clock. Tests only, and
// only while no delayed work is pending on the old clock.
void setClock(std::shared_ptr<Clock>);

class VirtualClock final : public Clock {
public:
    // Starts at an arbitrary fixed point; wall time starts at 2026-01-01T00:00:00Z.
    VirtualClock();
    TimePoint now() const override;
    WallTime wallNow() const override;
    uint64_t schedule(TimePoint deadline, std::weak_ptr<Queue> queue, Task task) override;
    void cancel(uint64_t id) override;

    void advance(Duration);
    void advanceTo(TimePoint);
    // Pending scheduled work items.
    size_t pendingCount() const;

private:
    struct Item {
        std::weak_ptr<Queue> queue;
        Task task;
    };
    void drain(TimePoint target);

    mutable std::mutex m_mutex;
    TimePoint m_now;
    WallTime m_wallStart;
    TimePoint m_start;
    uint64_t m_nextId { 1 };
    // Keyed by deadline, then id: ids grow, so ties run in scheduling order.
    std::map<std::pair<TimePoint, uint64_t>, Item> m_items;
};

// Installs a virtual clock for the lifetime of the object and restores the previous one.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    VirtualClock& operator*() { return *m_clock; }
    VirtualClock* operator->() { return m_clock.get(); }

private:
    std::shared_ptr<VirtualClock> m_clock;
    std::shared_ptr<Clock> m_previous;
};

inline double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}
