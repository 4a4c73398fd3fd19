#include "platform/core/Queue.h"

#include "platform/core/QueueInternal.h"

#include <cassert>
#include <deque>
#include <thread>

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
    for (;;) {
        Task task;
        {
            std::unique_lock lock(state.mutex);
            state.condition.wait(lock, [&] { return state.stopRequested || !state.tasks.empty(); });
            if (state.stopRequested) {
                state.stopRequested = false;
                return;
            }
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        detail::runMainTaskInline(task);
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
    while (Task task = takeMainTask()) {
        detail::runMainTaskInline(task);
        ++count;
    }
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
        Task task;
        {
            std::unique_lock lock(state.mutex);
            // Woken at once by a post; the short bound only serves predicates that other
            // threads change without posting.
            state.condition.wait_until(lock, std::min(deadline, now + kPredicatePoll), [&] { return !state.tasks.empty(); });
            if (state.tasks.empty())
                continue;
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        detail::runMainTaskInline(task);
    }
}

}
