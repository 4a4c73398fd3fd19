#include "platform/core/Queue.h"

#include "platform/core/Clock.h"
#include "platform/core/QueueInternal.h"
#include "platform/core/ThreadName.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

namespace platform::core {

namespace {

struct CurrentRecord {
    uint64_t id { 0 };
    std::weak_ptr<Queue> queue;
};

thread_local CurrentRecord t_current;
std::atomic<uint64_t> s_nextQueueId { 1 };

}

namespace detail {

uint64_t nextQueueId() { return s_nextQueueId.fetch_add(1, std::memory_order_relaxed); }

uint64_t currentQueueId() { return t_current.id; }

CurrentQueueScope::CurrentQueueScope(uint64_t id, std::weak_ptr<Queue> queue)
    : m_previousId(t_current.id)
    , m_previousQueue(std::move(t_current.queue))
{
    t_current.id = id;
    t_current.queue = std::move(queue);
}

CurrentQueueScope::~CurrentQueueScope()
{
    t_current.id = m_previousId;
    t_current.queue = std::move(m_previousQueue);
}

}

Queue::~Queue() = default;

void Queue::asyncAfter(Duration delay, Task task)
{
    auto processClock = clockPtr();
    processClock->schedule(processClock->now() + delay, weak_from_this(), std::move(task));
}

void Queue::sync(const Task& task)
{
    if (isCurrent()) {
        task();
        return;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable condition;
        bool done { false };
    };
    // Signals when the posted wrapper is destroyed: after it ran, or when a dying queue
    // dropped it unrun, so the caller never waits forever.
    struct Signal {
        explicit Signal(std::shared_ptr<Completion> completion_) : completion(std::move(completion_)) { }
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        ~Signal()
        {
            std::lock_guard lock(completion->mutex);
            completion->done = true;
            completion->condition.notify_all();
        }
        std::shared_ptr<Completion> completion;
    };
    auto completion = std::make_shared<Completion>();
    async([&task, signal = std::make_shared<Signal>(completion)] { task(); });
    std::unique_lock lock(completion->mutex);
    completion->condition.wait(lock, [&] { return completion->done; });
}

std::shared_ptr<Queue> Queue::current()
{
    if (t_current.id)
        return t_current.queue.lock();
    if (isMainThread())
        return mainQueue();
    return nullptr;
}

std::string Queue::currentLabel()
{
    auto queue = current();
    return queue ? queue->label() : std::string();
}

namespace {

class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label) : Queue(std::move(label)) { }

    ~SerialQueue() override
    {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->stopped = true;
            dropped.swap(m_state->tasks);
        }
        m_state->condition.notify_all();
        dropped.clear();
        // Released by the last reference inside one of our own tasks: the worker owns its
        // state and ends by itself once that task returns.
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach();
        else
            m_worker.join();
    }

    void start() { m_worker = std::thread(work, m_state, weak_from_this(), label()); }

    void async(Task task) override
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->stopped)
                return;
            m_state->tasks.push_back(std::move(task));
        }
        m_state->condition.notify_one();
    }

    bool isCurrent() const override { return detail::currentQueueId() == m_state->id; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<Task> tasks;
        bool stopped { false };
        const uint64_t id { detail::nextQueueId() };
    };

    static void work(std::shared_ptr<State> state, std::weak_ptr<Queue> queue, std::string label)
    {
        setCurrentThreadName(label);
        detail::CurrentQueueScope scope(state->id, std::move(queue));
        for (;;) {
            Task task;
            {
                std::unique_lock lock(state->mutex);
                state->condition.wait(lock, [&] { return state->stopped || !state->tasks.empty(); });
                if (state->stopped)
                    return;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            task();
            // May release the last reference to the queue; the destructor then detaches us.
            task = nullptr;
        }
    }

    std::shared_ptr<State> m_state { std::make_shared<State>() };
    std::thread m_worker;
};

// The worker threads behind the global queue and operation queues. Immortal on purpose:
// leaked so no static destructor races a worker at exit. A worker is named "nv.global",
// and after an operation queue's label while it runs one of that queue's tasks.
class Pool {
public:
    static constexpr std::string_view threadName = "nv.global";

    static Pool& shared()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    void submit(Task job)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // The thread that went idle last is woken: its caches and its malloc arena are the
        // warmest, and a run of jobs one after another stays on one or two threads rather
        // than touching fresh memory on each. A job that a thread already woken will take
        // (or a running one as it finishes) wakes no other.
        if (m_jobs.size() > m_waking && !m_idle.empty()) {
            Idle* idle = m_idle.back();
            m_idle.pop_back();
            idle->woken = true;
            ++m_waking;
            idle->condition.notify_one();
        }
    }

    size_t threadCount() const { return m_threadCount; }
    size_t idleCount()
    {
        std::lock_guard lock(m_mutex);
        return m_idle.size();
    }

private:
    struct Idle {
        std::condition_variable condition;
        bool woken { false };
    };

    Pool()
    {
        for (unsigned i = 0; i < m_threadCount; ++i)
            std::thread([this] { work(); }).detach();
    }

    void work()
    {
        setCurrentThreadName(threadName);
        Idle idle;
        for (;;) {
            Task job;
            {
                std::unique_lock lock(m_mutex);
                while (m_jobs.empty()) {
                    // Woken for a job another thread took first: idle again, on top.
                    idle.woken = false;
                    m_idle.push_back(&idle);
                    idle.condition.wait(lock, [&] { return idle.woken; });
                    --m_waking;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    const unsigned m_threadCount { std::max(4u, std::thread::hardware_concurrency()) };
    std::mutex m_mutex;
    std::deque<Task> m_jobs;
    // Waiting threads, the last to go idle at the back.
    std::vector<Idle*> m_idle;
    size_t m_waking { 0 };
};

}

size_t detail::poolThreadCount() { return Pool::shared().threadCount(); }
size_t detail::idlePoolThreadCount() { return Pool::shared().idleCount(); }

namespace {

class GlobalQueue final : public Queue {
public:
    GlobalQueue() : Queue("global") { }

    void async(Task task) override
    {
        Pool::shared().submit([id = m_id, queue = weak_from_this(), task = std::move(task)]() mutable {
            detail::CurrentQueueScope scope(id, std::move(queue));
            task();
            task = nullptr;
        });
    }

    bool isCurrent() const override { return detail::currentQueueId() == m_id; }

private:
    const uint64_t m_id { detail::nextQueueId() };
};

// Runs at most `width` tasks at once on the pool. Each pool job runs one task and then
// hands its slot to the next pending task, so a busy queue cannot hold a pool thread.
class OperationQueue final : public Queue {
public:
    OperationQueue(std::string label, int width) : Queue(std::move(label))
    {
        m_state->width = std::max(1, width);
        m_state->label = this->label();
    }

    ~OperationQueue() override
    {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->stopped = true;
            dropped.swap(m_state->tasks);
        }
        dropped.clear();
        // Tasks already running finish before we return, unless we are one of them.
        if (detail::currentQueueId() == m_state->id)
            return;
        std::unique_lock lock(m_state->mutex);
        m_state->idle.wait(lock, [&] { return m_state->executing == 0; });
    }

    void start() { m_state->queue = weak_from_this(); }

    void async(Task task) override
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopped)
            return;
        m_state->tasks.push_back(std::move(task));
        if (m_state->slots < m_state->width) {
            ++m_state->slots;
            submit(m_state);
        }
    }

    bool isCurrent() const override { return detail::currentQueueId() == m_state->id; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<Task> tasks;
        int width { 1 };
        int slots { 0 };     // pool jobs submitted and not finished
        int executing { 0 }; // tasks running right now
        bool stopped { false };
        const uint64_t id { detail::nextQueueId() };
        std::weak_ptr<Queue> queue;
        std::string label;
    };

    static void submit(const std::shared_ptr<State>& state)
    {
        Pool::shared().submit([state] { runOne(state); });
    }

    static void runOne(const std::shared_ptr<State>& state)
    {
        Task task;
        std::weak_ptr<Queue> queue;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped || state->tasks.empty()) {
                --state->slots;
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
            ++state->executing;
            queue = state->queue;
        }
        {
            setCurrentThreadName(state->label);
            detail::CurrentQueueScope scope(state->id, std::move(queue));
            task();
            task = nullptr;
        }
        setCurrentThreadName(Pool::threadName);
        std::lock_guard lock(state->mutex);
        --state->executing;
        if (!state->stopped && !state->tasks.empty())
            submit(state);
        else
            --state->slots;
        state->idle.notify_all();
    }

    std::shared_ptr<State> m_state { std::make_shared<State>() };
};

}

std::shared_ptr<Queue> makeSerialQueue(std::string label)
{
    auto queue = std::make_shared<SerialQueue>(std::move(label));
    queue->start();
    return queue;
}

std::shared_ptr<Queue> globalQueue()
{
    static auto* queue = new std::shared_ptr<Queue>(std::make_shared<GlobalQueue>());
    return *queue;
}

std::shared_ptr<Queue> makeOperationQueue(std::string label, int maxConcurrent)
{
    auto queue = std::make_shared<OperationQueue>(std::move(label), maxConcurrent);
    queue->start();
    return queue;
}

}
