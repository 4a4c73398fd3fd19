#include "platform/core/Queue.h"

#include "platform/core/Clock.h"

#include <algorithm>
#include <utility>

namespace platform::core {

namespace {

// As on the platform, shorter intervals are raised to a tenth of a millisecond, so a
// zero-interval repeating timer cannot spin an advance of the virtual clock forever.
constexpr Duration kMinimumInterval = std::chrono::microseconds(100);

}

Timer::Timer(Duration interval, bool repeats, std::function<void()> fire)
    : m_interval(std::max(interval, kMinimumInterval))
    , m_repeats(repeats)
    , m_fire(std::move(fire))
{
}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduledRepeating(Duration interval, std::function<void()> fire)
{
    std::shared_ptr<Timer> timer(new Timer(interval, true, std::move(fire)));
    auto processClock = clockPtr();
    timer->arm(processClock, processClock->now() + timer->m_interval);
    return timer;
}

std::shared_ptr<Timer> Timer::scheduledOnce(Duration delay, std::function<void()> fire)
{
    std::shared_ptr<Timer> timer(new Timer(delay, false, std::move(fire)));
    auto processClock = clockPtr();
    timer->arm(processClock, processClock->now() + timer->m_interval);
    return timer;
}

void Timer::invalidate()
{
    // Cancelling drops the clock's task, which may hold the last reference to us.
    auto self = shared_from_this();
    uint64_t scheduledId;
    std::shared_ptr<Clock> scheduledOn;
    {
        std::lock_guard lock(m_mutex);
        m_valid = false;
        scheduledId = std::exchange(m_scheduledId, 0);
        scheduledOn = m_clock.lock();
    }
    if (scheduledId && scheduledOn)
        scheduledOn->cancel(scheduledId);
    // Release the callback (and whatever it captured) now, as the platform does, but
    // never while it is running, and only on the main thread, where it runs.
    if (!isMainThread()) {
        mainQueue()->async([self] {
            if (!self->m_firing)
                self->m_fire = nullptr;
        });
    } else if (!m_firing) {
        m_fire = nullptr;
    }
}

// The clock's task holds the timer strongly: an armed timer lives until it is invalidated
// (or its clock is gone), whether or not anyone else still holds it.
void Timer::arm(const std::shared_ptr<Clock>& scheduleOn, Deadline deadline)
{
    std::lock_guard lock(m_mutex);
    if (!m_valid)
        return;
    m_clock = scheduleOn;
    m_deadline = deadline;
    m_scheduledId = scheduleOn->schedule(deadline, mainQueue(), [self = shared_from_this()] { self->fired(); });
}

void Timer::fired()
{
    std::shared_ptr<Clock> scheduledOn;
    Deadline deadline;
    {
        std::lock_guard lock(m_mutex);
        m_scheduledId = 0;
        scheduledOn = m_clock.lock();
        deadline = m_deadline;
    }
    if (!m_valid)
        return;
    m_firing = true;
    if (m_fire)
        m_fire();
    m_firing = false;
    if (!m_repeats) {
        std::lock_guard lock(m_mutex);
        m_valid = false;
    }
    if (!m_valid) {
        m_fire = nullptr;
        return;
    }
    if (!scheduledOn)
        return;
    // Next on the original grid, skipping fires already missed rather than queueing them.
    auto next = deadline + m_interval;
    auto now = scheduledOn->now();
    if (next <= now)
        next += ((now - next) / m_interval + 1) * m_interval;
    arm(scheduledOn, next);
}

}
