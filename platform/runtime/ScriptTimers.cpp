/*
 * Keeps the script's setTimeout and setInterval timers keyed by script id. Each timer gets a fresh
 * generation number each time it is armed. A callback that arrives carrying an older generation,
 * for a timer that was cancelled, replaced or re-armed, is ignored. Callbacks hold only a weak
 * pointer, so timers that fire after the object is gone do nothing. fired() re-arms an interval on
 * its grid or erases a timeout, then hands the id to m_fire.
 */
#include "platform/runtime/ScriptTimers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform::runtime {

ScriptTimers::ScriptTimers(std::weak_ptr<core::Queue> jsQueue, Fire fire)
    : m_jsQueue(std::move(jsQueue))
    , m_fire(std::move(fire))
{
}

ScriptTimers::~ScriptTimers()
{
    // Clock entries are cancelled explicitly because the map only remembers them; destroying the
    // map leaves them scheduled.
    for (auto& [id, timer] : m_timers) {
        if (timer.clock)
            timer.clock->cancel(timer.clockId);
    }
}

void ScriptTimers::schedule(int64_t id, double milliseconds, bool repeats)
{
    // Cancelling first means a reused id drops its old clock entry as well as its record.
    cancel(id);
    // Examples: NaN or -5 gives 0, and 5e13 is capped at 1e12 ms. A repeating timer asked for 0 ms
    // gets 1 ms.
    double delay = std::isfinite(milliseconds) && milliseconds > 0 ? std::min(milliseconds, 1e12) : 0;
    if (repeats)
        delay = std::max(delay, 1.0);
    Timer& timer = m_timers[id];
    timer.repeats = repeats;
    timer.interval = std::chrono::duration_cast<core::Duration>(std::chrono::duration<double, std::milli>(delay));
    if (delay == 0) {
        // The zero-delay path skips the clock but still stamps a generation, so a cancel or
        // reschedule made before the posted block runs makes it a no-op.
        uint64_t generation = timer.generation = m_nextGeneration++;
        if (auto queue = m_jsQueue.lock()) {
            queue->async([weak = weak_from_this(), id, generation] {
                if (auto self = weak.lock())
                    self->fired(id, generation);
            });
        }
        return;
    }
    timer.clock = core::clockPtr();
    arm(timer, id, timer.clock->now() + timer.interval);
}

void ScriptTimers::arm(Timer& timer, int64_t id, core::TimePoint deadline)
{
    timer.deadline = deadline;
    uint64_t generation = timer.generation = m_nextGeneration++;
    timer.clockId = timer.clock->schedule(deadline, m_jsQueue, [weak = weak_from_this(), id, generation] {
        if (auto self = weak.lock())
            self->fired(id, generation);
    });
}

void ScriptTimers::cancel(int64_t id)
{
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    if (found->second.clock)
        found->second.clock->cancel(found->second.clockId);
    m_timers.erase(found);
}

void ScriptTimers::fired(int64_t id, uint64_t generation)
{
    auto found = m_timers.find(id);
    // A stale generation or a missing id means the timer was replaced or cancelled after this
    // callback was posted.
    if (found == m_timers.end() || found->second.generation != generation)
        return;
    Timer& timer = found->second;
    if (timer.repeats) {
        // The next deadline is on the grid, not counted from when the JS thread got here, so
        // the interval keeps its rhythm; deadlines a stall has passed are skipped rather
        // than fired in a burst.
        core::TimePoint next = timer.deadline + timer.interval;
        core::TimePoint now = timer.clock->now();
        // Example: deadline 100, interval 10, now 137. next = 110, then (137-110)/10 = 2, so next
        // += 3*10, which gives 140. The misses at 120 and 130 are skipped.
        if (next <= now)
            next += ((now - next) / timer.interval + 1) * timer.interval;
        arm(timer, id, next);
    } else {
        // The record is re-armed or erased before m_fire runs. A handler can therefore cancel or
        // reschedule the same id, and its change stands.
        m_timers.erase(found);
    }
    m_fire(id);
}

}
