/*
 * Keeps the task registrations, the submitted requests, an optional submit error and the current
 * task under one mutex, and posts launch handlers to the registered queue or the background queue
 * and expiration handlers to the system queue. launch() and expire() are called by tests or the
 * timeline where the system would call them, and expire() acts on whichever task the last launch()
 * made current. Both post their handler only after the mutex is released, so a handler may call
 * back into the scheduler.
 */
#include "platform/services/BackgroundTaskScheduler.h"

#include "platform/ui/Device.h"

#include <cstdlib>

namespace platform::services {

void ProcessingTask::setExpirationHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_expirationHandler = std::move(handler);
}

std::function<void()> ProcessingTask::expirationHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_expirationHandler;
}

void ProcessingTask::setTaskCompleted(bool success)
{
    std::lock_guard lock(m_mutex);
    // Every call is counted, but only the first one sets the flag: setTaskCompleted(true) followed
    // by setTaskCompleted(false) leaves a count of 2 and a success of true.
    if (m_completionCount++ == 0)
        m_success = success;
}

int ProcessingTask::completionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_completionCount;
}

std::optional<bool> ProcessingTask::completedSuccessfully() const
{
    std::lock_guard lock(m_mutex);
    return m_success;
}

BackgroundTaskScheduler::BackgroundTaskScheduler()
    : m_backgroundQueue(core::makeSerialQueue("com.nuvarel.BackgroundTaskScheduler.background"))
    , m_systemQueue(core::makeSerialQueue("com.nuvarel.BackgroundTaskScheduler.system"))
{
}

BackgroundTaskScheduler& BackgroundTaskScheduler::shared()
{
    // Never destroyed: handlers may still run on its queues while the process exits.
    static auto* scheduler = new BackgroundTaskScheduler;
    return *scheduler;
}

bool BackgroundTaskScheduler::isAvailable()
{
    auto version = ui::Device::current().systemVersion();
    // atoi reads only the leading integer, so "14.2" gives 14 and passes, while a version with no
    // leading digits gives 0 and fails.
    return std::atoi(version.c_str()) >= backgroundTasksFirstSystemVersion;
}

bool BackgroundTaskScheduler::registerTask(std::string identifier, std::shared_ptr<core::Queue> queue, LaunchHandler handler)
{
    std::lock_guard lock(m_mutex);
    return m_registrations.try_emplace(std::move(identifier), Registration { std::move(queue), std::move(handler) }).second;
}

core::Status BackgroundTaskScheduler::submit(ProcessingTaskRequest request)
{
    std::lock_guard lock(m_mutex);
    // While a submit error is set, requests are refused and never reach m_submitted.
    if (m_submitError)
        return *m_submitError;
    m_submitted.push_back(std::move(request));
    return {};
}

std::shared_ptr<ProcessingTask> BackgroundTaskScheduler::launch(const std::string& identifier)
{
    std::shared_ptr<core::Queue> queue;
    LaunchHandler handler;
    auto task = std::make_shared<ProcessingTask>(identifier);
    {
        std::lock_guard lock(m_mutex);
        auto it = m_registrations.find(identifier);
        if (it == m_registrations.end())
            return nullptr;
        // The new task replaces any earlier current task before its handler has run, so a later
        // expire() can reach only this one.
        queue = it->second.queue ? it->second.queue : m_backgroundQueue;
        handler = it->second.handler;
        m_currentTask = task;
    }
    queue->async([handler = std::move(handler), task] { handler(task); });
    return task;
}

bool BackgroundTaskScheduler::expire()
{
    auto task = currentTask();
    if (!task)
        return false;
    m_systemQueue->async([task] {
        // The handler is read when the block runs, not when expire() is called, so a handler the
        // task gets by then still runs; expire() returns true even when the task has none.
        if (auto handler = task->expirationHandler())
            handler();
    });
    return true;
}

std::shared_ptr<ProcessingTask> BackgroundTaskScheduler::currentTask() const
{
    std::lock_guard lock(m_mutex);
    return m_currentTask;
}

void BackgroundTaskScheduler::setSubmitError(std::optional<core::Error> error)
{
    std::lock_guard lock(m_mutex);
    m_submitError = std::move(error);
}

std::vector<ProcessingTaskRequest> BackgroundTaskScheduler::submittedRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_submitted;
}

bool BackgroundTaskScheduler::isRegistered(const std::string& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_registrations.count(identifier) > 0;
}

void BackgroundTaskScheduler::waitUntilIdle()
{
    // A launch handler may lead to expiry work and back; two rounds cover one hop each way.
    for (int round = 0; round < 2; ++round) {
        m_backgroundQueue->sync([] { });
        m_systemQueue->sync([] { });
    }
}

void BackgroundTaskScheduler::reset()
{
    // The wait comes before the lock is taken, because a queued handler that calls currentTask()
    // would otherwise block on m_mutex while reset() waits for that handler.
    waitUntilIdle();
    std::lock_guard lock(m_mutex);
    m_registrations.clear();
    m_submitted.clear();
    m_submitError.reset();
    m_currentTask.reset();
}

}
