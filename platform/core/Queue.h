#pragma once

// Queues, the main run loop and timers.
//
// Guarantees:
// - A serial queue runs its tasks one at a time, in the order they were posted, on one
//   worker thread of its own. Everything a task wrote is visible to the next task of the
//   same queue, and everything written before async() is visible to the posted task.
// - The main queue runs on the thread bound as the main thread (the first to call
//   MainRunLoop::bindToCurrentThread(), else the process's initial thread, so that a
//   worker touching the main queue first cannot take it) whenever that thread runs the
//   main run loop. Tasks run in posting order.
// - The global queue is a pool of worker threads; tasks start in posting order but may
//   run concurrently. An operation queue runs at most `maxConcurrent` tasks at once.
// - Delayed work and timers go through the process clock (Clock.h): with a virtual clock
//   nothing delayed runs until the test advances it.
// - A queue that is destroyed with tasks still pending drops them; a task never runs
//   after its queue's destructor returned (tasks already running finish first). When the
//   last reference goes inside one of the queue's own tasks, nothing waits on the worker:
//   that task finishes normally and the worker then ends by itself, owning its state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::core {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

class Clock;

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue();

    const std::string& label() const { return m_label; }

    virtual void async(Task) = 0;
    // Runs the task after `delay` on this queue; the queue is held weakly meanwhile.
    void asyncAfter(Duration delay, Task);
    // Posts and waits until the task has run (or was dropped by the queue's destruction).
    // Runs it inline when already on this queue (isCurrent()) to avoid deadlock.
    void sync(const Task&);
    // True when the calling thread is running a task of this queue (or, for the main
    // queue, is the main thread).
    virtual bool isCurrent() const = 0;

    // The queue whose task the calling thread is running; the main queue on the main
    // thread outside any other queue's task; else null.
    static std::shared_ptr<Queue> current();
    // The label of current(), or "" when on no queue.
    static std::string currentLabel();

protected:
    explicit Queue(std::string label) : m_label(std::move(label)) { }

private:
    std::string m_label;
};

std::shared_ptr<Queue> makeSerialQueue(std::string label);
// The global concurrent pool.
std::shared_ptr<Queue> globalQueue();
// A queue that runs at most `maxConcurrent` tasks at once on the global pool's threads.
std::shared_ptr<Queue> makeOperationQueue(std::string label, int maxConcurrent);

// The main queue: the main thread's run loop.
std::shared_ptr<Queue> mainQueue();
bool isMainThread();

// The main run loop works in turns: a turn runs the tasks that were pending when it began
// (tasks they post wait for the next turn), then the turn observers, then the loop waits
// for more work. Observers are where a layer above does its once-per-turn work (the ui
// layer lays out and displays there). run() also runs them once as it starts, for work
// done before the loop; runUntil() runs them after each turn that ran a task, unless the
// predicate became true during the turn (it returns at once then); runUntilIdle() runs
// them once its tasks are done, and again while they leave tasks pending, so a test that
// runs the loop until idle sees the same passes as the app. Advancing a virtual clock
// runs due main tasks right away but no observers. An observer that runs the loop itself
// does not run the observers again inside it.
//
// The main thread's poll belongs to this loop: each turn also prepares, polls and
// dispatches GLib's default main context (when no other thread owns it), waiting on its
// file descriptors and timeouts together with the queue, so GLib sources (the web views'
// engine) run on the main thread between our tasks, and a turn that dispatched GLib work
// counts as a turn that ran a task. Our tasks never run inside nested GLib loops.
class MainRunLoop {
public:
    using TurnObserver = std::function<void()>;

    // Makes the calling thread the main thread. Later calls from other threads are ignored.
    static void bindToCurrentThread();
    // Runs main-queue tasks until stop() is called. Main thread only.
    static void run();
    // Makes run() return after the task it is running; callable from any thread. A stop
    // while run() is not running makes the next run() return at once.
    static void stop();
    // Runs main-queue tasks until none is pending; returns how many ran. Main thread only.
    static size_t runUntilIdle();
    // How runUntil() learns that its predicate may have become true.
    enum class PredicateWake {
        // Another thread may change it without posting: it is also re-checked every 2 ms.
        Poll,
        // It changes only on the main thread, or before a post to the main queue or a stop():
        // checked after each wake-up only, so a wait with nothing to do sleeps.
        Posted,
    };
    // Runs main-queue tasks until `predicate` is true or `timeout` of real time passed.
    // Returns the predicate's last value. Main thread only. For tests that wait on other
    // threads; virtual-clock tests advance the clock instead.
    static bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout, PredicateWake wake = PredicateWake::Poll);
    // The observer runs after each turn while the returned token lives, in the order
    // observers were added. Main thread only.
    [[nodiscard]] static std::shared_ptr<void> addTurnObserver(TurnObserver);
};

// A repeating timer on the main run loop, driven by the process clock. Fires first one
// interval after scheduling, then every interval; a late fire does not queue up misses.
// As on the platform, an armed timer is held by its clock and keeps firing until it is
// invalidated, whether or not anyone else holds it; invalidate() releases the callback.
// Intervals below 0.1 ms are raised to 0.1 ms.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    static std::shared_ptr<Timer> scheduledRepeating(Duration interval, std::function<void()> fire);
    static std::shared_ptr<Timer> scheduledOnce(Duration delay, std::function<void()> fire);
    ~Timer();
    // Stops all future fires; safe from the fire callback itself. Main thread only.
    void invalidate();
    bool isValid() const { return m_valid; }
    Duration interval() const { return m_interval; }

private:
    using Deadline = std::chrono::steady_clock::time_point;
    Timer(Duration interval, bool repeats, std::function<void()> fire);
    void arm(const std::shared_ptr<Clock>&, Deadline);
    void fired();

    Duration m_interval;
    bool m_repeats;
    std::atomic<bool> m_valid { true };
    // Touched on the main thread only.
    std::function<void()> m_fire;
    bool m_firing { false };
    // The pending fire; guarded because the first arm may happen on any thread.
    mutable std::mutex m_mutex;
    std::weak_ptr<Clock> m_clock;
    uint64_t m_scheduledId { 0 };
    Deadline m_deadline {};
};

// One-time initialisation, as a function-local static would do it, but with a flag object
// that can live in a class.
using OnceFlag = std::once_flag;
template<typename F>
void callOnce(OnceFlag& flag, F&& f) { std::call_once(flag, std::forward<F>(f)); }

}
