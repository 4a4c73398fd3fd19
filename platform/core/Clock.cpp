/*
 * Provides the process-wide clock that code schedules timed work on: a real clock served by one
 * timer thread, or a VirtualClock that tests drive by hand. clockSlot holds the current clock and
 * the real one. setClock switches between them, and ScopedVirtualClock installs a virtual clock
 * for its lifetime and restores the previous one. A scheduled task carries a weak queue pointer;
 * when due it is posted to that queue, or dropped if the queue is gone. Both clocks add the shared
 * wall-clock advance to their wall time.
 */
#include "platform/core/Clock.h"

#include "platform/core/QueueInternal.h"
#include "platform/core/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::core {

Clock::~Clock() = default;

namespace {

// An offset in Duration ticks, added to every clock's wall time but never to its steady time, so
// tests can move calendar time without firing timers.
std::atomic<int64_t> s_wallClockAdvance { 0 };

}

void advanceWallClock(Duration duration)
{
    s_wallClockAdvance += duration.count();
}

Duration wallClockAdvance()
{
    return Duration(s_wallClockAdvance.load());
}

namespace {

// Follows the steady and system clocks. One timer thread sleeps until the earliest
// deadline and posts due work to its queue. Immortal: leaked with its thread.
class RealClock final : public Clock {
public:
    RealClock()
    {
        std::thread([this] {
            setCurrentThreadName("nv.clock");
            work();
        }).detach();
    }

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(wallClockAdvance()); }

    uint64_t schedule(TimePoint deadline, std::weak_ptr<Queue> queue, Task task) override
    {
        // For example, with the thread asleep until 10 s, a new deadline at 5 s wakes it and one
        // at 12 s does not.
        bool earliest;
        uint64_t id;
        {
            std::lock_guard lock(m_mutex);
            id = m_nextId++;
            // The timer thread wakes at m_wakeAt anyway and looks again: only an earlier
            // deadline needs a wake-up (cancelled timers leave m_wakeAt early, never late).
            earliest = deadline < m_wakeAt;
            // Items sort by deadline and then id, so equal deadlines run in scheduling order;
            // m_deadlines lets cancel find the key from the id alone.
            m_items.emplace(Key { deadline, id }, Item { std::move(queue), std::move(task) });
            m_deadlines.emplace(id, deadline);
            if (earliest)
                m_wakeAt = deadline;
        }
        if (earliest)
            m_condition.notify_one();
        return id;
    }

    void cancel(uint64_t id) override
    {
        Task dropped;
        std::lock_guard lock(m_mutex);
        auto found = m_deadlines.find(id);
        // Ids that are unknown, already fired or already cancelled are ignored.
        if (found == m_deadlines.end())
            return;
        auto item = m_items.find(Key { found->second, id });
        dropped = std::move(item->second.task);
        m_items.erase(item);
        m_deadlines.erase(found);
        // `dropped` is released after the lock (declared first, destroyed last).
    }

private:
    using Key = std::pair<TimePoint, uint64_t>;
    struct Item {
        std::weak_ptr<Queue> queue;
        Task task;
    };

    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // With no timers it sleeps until schedule notifies it; m_wakeAt at max makes every new
            // deadline the earliest.
            if (m_items.empty()) {
                m_wakeAt = TimePoint::max();
                m_condition.wait(lock);
                continue;
            }
            auto next = m_items.begin()->first.first;
            if (next > std::chrono::steady_clock::now()) {
                m_wakeAt = next;
                m_condition.wait_until(lock, next);
                continue;
            }
            // Awake and about to look again: nothing scheduled meanwhile needs a wake-up.
            m_wakeAt = TimePoint::min();
            std::vector<Item> due;
            auto now = std::chrono::steady_clock::now();
            // Collects every due item under the lock but posts them only after unlocking, in
            // deadline order, so queue->async never runs while the clock's mutex is held.
            while (!m_items.empty() && m_items.begin()->first.first <= now) {
                auto first = m_items.begin();
                m_deadlines.erase(first->first.second);
                due.push_back(std::move(first->second));
                m_items.erase(first);
            }
            lock.unlock();
            for (auto& item : due) {
                if (auto queue = item.queue.lock())
                    queue->async(std::move(item.task));
            }
            // Tasks whose queue was gone are destroyed here, still outside the lock.
            due.clear();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::map<Key, Item> m_items;
    std::unordered_map<uint64_t, TimePoint> m_deadlines;
    uint64_t m_nextId { 1 };
    // When the timer thread looks at the timers next, unasked (under m_mutex).
    TimePoint m_wakeAt { TimePoint::min() };
};

// Leaked like the real clock, so clock() and setClock stay usable while the process exits.
struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> real { std::make_shared<RealClock>() };
    std::shared_ptr<Clock> current { real };
};

ClockSlot& clockSlot()
{
    static ClockSlot* slot = new ClockSlot;
    return *slot;
}

}

Clock& clock()
{
    auto& slot = clockSlot();
    std::lock_guard lock(slot.mutex);
    return *slot.current;
}

std::shared_ptr<Clock> clockPtr()
{
    auto& slot = clockSlot();
    std::lock_guard lock(slot.mutex);
    return slot.current;
}

void setClock(std::shared_ptr<Clock> newClock)
{
    auto& slot = clockSlot();
    std::lock_guard lock(slot.mutex);
    if (!newClock)
        newClock = slot.real;
    // The old clock is released after the lock: its pending work may hold anything.
    std::swap(slot.current, newClock);
}

// Steady time starts one year past the default TimePoint, so subtracting durations of up to a year
// from now() stays above it; wall time starts at a fixed calendar day.
VirtualClock::VirtualClock()
    : m_now(TimePoint() + std::chrono::hours(24 * 365))
    , m_wallStart(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::January / 1))
    , m_start(m_now)
{
}

TimePoint VirtualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

WallTime VirtualClock::wallNow() const
{
    std::lock_guard lock(m_mutex);
    // Wall time follows virtual time: after advance(5s) with no wall advance, it is the start day
    // plus 5 s.
    return m_wallStart + std::chrono::duration_cast<WallTime::duration>(m_now - m_start + wallClockAdvance());
}

// Nothing runs at scheduling time, even for a past deadline; items run only in drain.
uint64_t VirtualClock::schedule(TimePoint deadline, std::weak_ptr<Queue> queue, Task task)
{
    std::lock_guard lock(m_mutex);
    uint64_t id = m_nextId++;
    m_items.emplace(std::pair { deadline, id }, Item { std::move(queue), std::move(task) });
    return id;
}

// A linear search by id; as in RealClock, the dropped task is destroyed after the lock is
// released.
void VirtualClock::cancel(uint64_t id)
{
    Task dropped;
    std::lock_guard lock(m_mutex);
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (it->first.second == id) {
            dropped = std::move(it->second.task);
            m_items.erase(it);
            return;
        }
    }
}

void VirtualClock::advance(Duration duration) { advanceTo(now() + duration); }

void VirtualClock::advanceTo(TimePoint target) { drain(target); }

size_t VirtualClock::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

void VirtualClock::drain(TimePoint target)
{
    // One item at a time with the lock released while it runs, so work it schedules
    // within the window runs in this same drain, in order.
    for (;;) {
        Item item;
        {
            std::lock_guard lock(m_mutex);
            auto first = m_items.begin();
            if (first == m_items.end() || first->first.first > target) {
                // Time never goes backward. With now at T and items at T+1s and T+3s, advance(2s)
                // runs the first with now at T+1s and stops with now at T+2s, leaving the second
                // pending.
                m_now = std::max(m_now, target);
                return;
            }
            m_now = std::max(m_now, first->first.first);
            item = std::move(first->second);
            m_items.erase(first);
        }
        auto queue = item.queue.lock();
        if (!queue)
            continue;
        // Main-queue work drained on the main thread runs inline, so the test sees its effects
        // when advance returns; work for other queues is posted.
        if (queue.get() == detail::mainQueueIdentity() && isMainThread())
            detail::runMainTaskInline(item.task);
        else
            queue->async(std::move(item.task));
    }
}

// m_previous is captured before the virtual clock is installed, and the destructor puts it back.
ScopedVirtualClock::ScopedVirtualClock()
    : m_clock(std::make_shared<VirtualClock>())
    , m_previous(clockPtr())
{
    setClock(m_clock);
}

ScopedVirtualClock::~ScopedVirtualClock() { setClock(std::move(m_previous)); }

}
