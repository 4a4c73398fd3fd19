#include "platform/core/Queue.h"

#include "platform/core/QueueInternal.h"

#include <glib.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

namespace platform::core {

namespace {

// Recorded during static initialisation, which runs on the process's initial thread.
const std::thread::id s_initialThread = std::this_thread::get_id();

// How often runUntil() re-checks a predicate that other threads change without posting.
constexpr auto kPredicatePoll = std::chrono::milliseconds(2);

class MainQueue final : public Queue {
public:
    MainQueue() : Queue("main") { }

    void async(Task task) override;
    bool isCurrent() const override { return isMainThread(); }

    uint64_t id() const { return m_id; }

private:
    const uint64_t m_id { detail::nextQueueId() };
};

// Immortal: leaked so that no static destructor races a late post at exit.
struct MainState {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool stopRequested { false };
    // Set (under the mutex) while the main thread sleeps in its poll; a post or stop then
    // writes the eventfd to wake it. Posts while it is awake cost no system call.
    bool polling { false };
    const int wakeFd { eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) };
    std::atomic<std::thread::id> thread {};
    std::shared_ptr<MainQueue> queue { std::make_shared<MainQueue>() };
    // Main thread only.
    std::vector<std::weak_ptr<MainRunLoop::TurnObserver>> turnObservers;
    bool runningTurnObservers { false };
    std::vector<GPollFD> pollFds;
};

MainState& mainState()
{
    static MainState* state = new MainState;
    return *state;
}

void bindMainThread(std::thread::id id)
{
    std::thread::id none;
    mainState().thread.compare_exchange_strong(none, id);
}

std::thread::id mainThreadId()
{
    auto& state = mainState();
    auto id = state.thread.load(std::memory_order_acquire);
    if (id != std::thread::id())
        return id;
    bindMainThread(s_initialThread != std::thread::id() ? s_initialThread : std::this_thread::get_id());
    return state.thread.load(std::memory_order_acquire);
}

void wake(MainState& state)
{
    uint64_t one = 1;
    while (write(state.wakeFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void MainQueue::async(Task task)
{
    auto& state = mainState();
    bool sleeping;
    {
        std::lock_guard lock(state.mutex);
        state.tasks.push_back(std::move(task));
        sleeping = state.polling;
    }
    if (sleeping)
        wake(state);
}

using SteadyTime = std::chrono::steady_clock::time_point;

// One turn of the poll that the main thread owns: GLib's sources (prepared and queried on
// the default context) and our queue's eventfd, waited on together, so either wakes the
// thread at once and nothing wakes it idly. Sleeps only when `mayBlock` and no task is
// pending (nor a stop, for run()), until `deadline` at most. Dispatches the GLib sources that
// became ready and returns whether there were any. When another thread owns GLib's default context, only
// our queue is polled.
bool pollOnce(bool mayBlock, std::optional<SteadyTime> deadline, bool stopEndsWait = false)
{
    auto& state = mainState();
    GMainContext* context = g_main_context_default();
    bool owned = g_main_context_acquire(context);
    gint priority = 0;
    gint glibTimeout = -1;
    int glibCount = 0;
    auto& fds = state.pollFds;
    if (owned) {
        if (g_main_context_prepare(context, &priority))
            mayBlock = false;
        for (;;) {
            glibCount = g_main_context_query(context, priority, &glibTimeout, fds.data(), int(fds.size()));
            if (glibCount <= int(fds.size()))
                break;
            fds.resize(size_t(glibCount));
        }
    }
    if (fds.size() < size_t(glibCount) + 1)
        fds.resize(size_t(glibCount) + 1);
    fds[size_t(glibCount)] = GPollFD { state.wakeFd, G_IO_IN, 0 };

    int timeout = glibTimeout;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        int bound = int(std::clamp<int64_t>(left, 0, INT32_MAX));
        timeout = timeout < 0 ? bound : std::min(timeout, bound);
    }
    {
        std::lock_guard lock(state.mutex);
        if (!mayBlock || !state.tasks.empty() || (stopEndsWait && state.stopRequested))
            timeout = 0;
        else if (timeout != 0)
            state.polling = true;
    }
    g_poll(fds.data(), guint(glibCount + 1), timeout);
    {
        std::lock_guard lock(state.mutex);
        state.polling = false;
    }
    if (fds[size_t(glibCount)].revents) {
        uint64_t count;
        while (read(state.wakeFd, &count, sizeof count) < 0 && errno == EINTR) { }
    }
    bool dispatched = false;
    if (owned) {
        if (g_main_context_check(context, priority, fds.data(), glibCount)) {
            g_main_context_dispatch(context);
            dispatched = true;
        }
        g_main_context_release(context);
    }
    return dispatched;
}

// Pops the next main task, or returns an empty one when none is pending.
Task takeMainTask()
{
    auto& state = mainState();
    std::lock_guard lock(state.mutex);
    if (state.tasks.empty())
        return nullptr;
    Task task = std::move(state.tasks.front());
    state.tasks.pop_front();
    return task;
}

bool stopWasRequested()
{
    auto& state = mainState();
    std::lock_guard lock(state.mutex);
    return state.stopRequested;
}

bool hasMainTasks()
{
    auto& state = mainState();
    std::lock_guard lock(state.mutex);
    return !state.tasks.empty();
}

void runTurnObservers()
{
    auto& state = mainState();
    if (state.runningTurnObservers)
        return;
    // Copied first: an observer may add or drop observers.
    std::vector<std::shared_ptr<MainRunLoop::TurnObserver>> live;
    std::erase_if(state.turnObservers, [&](const std::weak_ptr<MainRunLoop::TurnObserver>& weak) {
        auto strong = weak.lock();
        if (!strong)
            return true;
        live.push_back(std::move(strong));
        return false;
    });
    if (live.empty())
        return;
    state.runningTurnObservers = true;
    struct Done {
        ~Done() { mainState().runningTurnObservers = false; }
    } done;
    for (auto& observer : live)
        (*observer)();
}

// Runs at most `count` tasks, the ones pending when the turn began. Ends the turn early,
// returning false, once `until` holds after a task or, without it (run()), once stop()
// was called. True when the turn ran to its end.
bool runTurn(size_t count, const std::function<bool()>* until)
{
    auto& state = mainState();
    for (size_t i = 0; i < count; ++i) {
        Task task;
        {
            std::lock_guard lock(state.mutex);
            if (state.tasks.empty())
                break;
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        detail::runMainTaskInline(task);
        if (until ? (*until)() : stopWasRequested())
            return false;
    }
    return true;
}

}

namespace detail {

const Queue* mainQueueIdentity() { return mainState().queue.get(); }

void runMainTaskInline(Task& task)
{
    auto& state = mainState();
    CurrentQueueScope scope(state.queue->id(), state.queue);
    task();
    task = nullptr;
}

}

std::shared_ptr<Queue> mainQueue()
{
    mainThreadId();
    return mainState().queue;
}

bool isMainThread() { return mainThreadId() == std::this_thread::get_id(); }

void MainRunLoop::bindToCurrentThread() { bindMainThread(std::this_thread::get_id()); }

void MainRunLoop::run()
{
    assert(isMainThread());
    auto& state = mainState();
    bool started = false;
    for (;;) {
        size_t pending = 0;
        {
            std::unique_lock lock(state.mutex);
            if (!started && !state.stopRequested) {
                lock.unlock();
                runTurnObservers();
                started = true;
                lock.lock();
            }
            if (state.stopRequested) {
                state.stopRequested = false;
                return;
            }
            pending = state.tasks.size();
        }
        bool dispatched = pollOnce(pending == 0, std::nullopt, true);
        {
            std::lock_guard lock(state.mutex);
            if (state.stopRequested)
                continue;
            pending = state.tasks.size();
        }
        if (runTurn(pending, nullptr) && (pending || dispatched))
            runTurnObservers();
    }
}

void MainRunLoop::stop()
{
    auto& state = mainState();
    {
        std::lock_guard lock(state.mutex);
        state.stopRequested = true;
    }
    wake(state);
}

size_t MainRunLoop::runUntilIdle()
{
    assert(isMainThread());
    size_t count = 0;
    do {
        pollOnce(false, std::nullopt);
        while (Task task = takeMainTask()) {
            detail::runMainTaskInline(task);
            ++count;
        }
        runTurnObservers();
    } while (hasMainTasks() && !mainState().runningTurnObservers);
    return count;
}

bool MainRunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout, PredicateWake wake)
{
    assert(isMainThread());
    auto& state = mainState();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return predicate();
        // Woken at once by a post, a stop or GLib work; the short bound only serves
        // predicates that other threads change without posting.
        bool dispatched = pollOnce(true, wake == PredicateWake::Poll ? std::min(deadline, now + kPredicatePoll) : deadline);
        size_t pending = 0;
        {
            std::lock_guard lock(state.mutex);
            pending = state.tasks.size();
        }
        if (pending == 0 && !dispatched)
            continue;
        if (dispatched && predicate())
            return true;
        if (runTurn(pending, &predicate))
            runTurnObservers();
    }
}

std::shared_ptr<void> MainRunLoop::addTurnObserver(TurnObserver observer)
{
    assert(isMainThread());
    auto token = std::make_shared<TurnObserver>(std::move(observer));
    mainState().turnObservers.push_back(token);
    return token;
}

}
