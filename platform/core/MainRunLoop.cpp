#include "platform/core/Queue.h"

#include "platform/core/QueueInternal.h"

#include <cassert>
#include <deque>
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
    std::condition_variable condition;
    std::deque<Task> tasks;
    bool stopRequested { false };
    std::atomic<std::thread::id> thread {};
    std::shared_ptr<MainQueue> queue { std::make_shared<MainQueue>() };
    // Main thread only.
    std::vector<std::weak_ptr<MainRunLoop::TurnObserver>> turnObservers;
    bool runningTurnObservers { false };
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

void MainQueue::async(Task task)
{
    auto& state = mainState();
    {
        std::lock_guard lock(state.mutex);
        state.tasks.push_back(std::move(task));
    }
    state.condition.notify_all();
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
            state.condition.wait(lock, [&] { return state.stopRequested || !state.tasks.empty(); });
            if (state.stopRequested) {
                state.stopRequested = false;
                return;
            }
            pending = state.tasks.size();
        }
        if (runTurn(pending, nullptr))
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
    state.condition.notify_all();
}

size_t MainRunLoop::runUntilIdle()
{
    assert(isMainThread());
    size_t count = 0;
    do {
        while (Task task = takeMainTask()) {
            detail::runMainTaskInline(task);
            ++count;
        }
        runTurnObservers();
    } while (hasMainTasks() && !mainState().runningTurnObservers);
    return count;
}

bool MainRunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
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
        size_t pending = 0;
        {
            std::unique_lock lock(state.mutex);
            // Woken at once by a post; the short bound only serves predicates that other
            // threads change without posting.
            state.condition.wait_until(lock, std::min(deadline, now + kPredicatePoll), [&] { return !state.tasks.empty(); });
            pending = state.tasks.size();
        }
        if (pending == 0)
            continue;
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
