/*
 * Coordinates the automatic-download processing task between the script's request and the
 * scheduler's launch. A request stores its promise and submits a task request. The launch handler
 * stores the running task and resolves the stored promise with the task's identifier. If no
 * request has come yet, it marks the launch unannounced so the next request resolves at once. The
 * promise and that mark share one mutex; the running task sits in an atomic shared pointer that
 * the finish or the expiry takes out to complete it.
 */
#include "app/BackgroundManager.h"

#include "platform/core/Log.h"

#include <string>

namespace nv {

using platform::core::systemLog;
using platform::services::BackgroundTaskScheduler;
using platform::services::ProcessingTask;

namespace {

// How the platform prints an error object into a log line.
std::optional<std::string> describe(const std::optional<platform::core::Error>& error)
{
    if (!error)
        return std::nullopt;
    // Example: domain X, code 3 and description d give Error Domain=X Code=3 "d".
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" + error->description + "\"";
}

}

BackgroundManager& BackgroundManager::sharedManager()
{
    // Never destroyed: the scheduler's handlers may reach it while the process exits.
    static auto* manager = new BackgroundManager;
    return *manager;
}

std::optional<platform::runtime::Promise> BackgroundManager::automaticDownloadStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_automaticDownloadStarted;
}

void BackgroundManager::registerBackgroundTask()
{
    systemLog("registerBackgroundTask");
    if (BackgroundTaskScheduler::isAvailable()) {
        systemLog(std::string(81, '!'));
        // The handler captures this bare, which relies on sharedManager's object never being
        // destroyed.
        BackgroundTaskScheduler::shared().registerTask(automaticDownloadTaskIdentifier, nullptr, [this](std::shared_ptr<ProcessingTask> task) {
            systemLog("launchHandler %@", task->identifier());
            handleAppTask(std::move(task));
        });
    }
    systemLog("!!!!!!!!!!!!!!!!! registerBackgroundTask done");
}

void BackgroundManager::handleAppTask(std::shared_ptr<ProcessingTask> task)
{
    systemLog("handleAppTask %@", task->identifier());
    // Expiry completes the task as failed through the same exchange the script's finish uses.
    task->setExpirationHandler([this] {
        systemLog("expirationHandler");
        finishAutomaticDownload(false);
    });
    auto identifier = task->identifier();
    // Stored before the promise is read, so a request that finds the unannounced mark also finds
    // the task.
    m_automaticDownloadTask.store(std::move(task));
    auto resolver = [&]() -> std::optional<platform::runtime::Promise> {
        std::lock_guard lock(m_mutex);
        // Set under the lock the request swaps its promise under, so a racing launch and request
        // either see the promise or leave the mark, never neither.
        if (!m_automaticDownloadStarted)
            m_unannouncedLaunch = true;
        return m_automaticDownloadStarted;
    }();
    if (resolver) {
        systemLog("handleAppTask resolve");
        resolver->resolve(identifier);
    } else {
        systemLog("handleAppTask no resolve available");
    }
}

void BackgroundManager::requestAutomaticDownloadToStart(platform::runtime::Promise promise)
{
    std::optional<platform::runtime::Promise> replaced;
    bool unannouncedLaunch = false;
    {
        std::lock_guard lock(m_mutex);
        // Swapping promise and mark in one critical section pairs each unannounced launch with
        // exactly one request.
        replaced = std::exchange(m_automaticDownloadStarted, promise);
        unannouncedLaunch = std::exchange(m_unannouncedLaunch, false);
    }
    systemLog("!!!!!!!!! set self.automaticDownloadStarted");
    systemLog("!!!!!!!!! self.automaticDownloadStarted oke");
    // Only the first answer counts: a replaced promise that was answered stays as it was.
    if (replaced)
        replaced->reject("ERR", "Superseded by a newer request");

    if (unannouncedLaunch) {
        // A launch that has already finished left no task, and the request falls through to
        // submitting a new one.
        if (auto task = m_automaticDownloadTask.load()) {
            // The system launched the task before the script asked; it runs already.
            systemLog("automatic download already running");
            promise.resolve(task->identifier());
            return;
        }
    }

    std::optional<platform::core::Error> error;
    bool submitted = false;
    // Without a scheduler, error stays empty and the rejection carries no error object.
    if (BackgroundTaskScheduler::isAvailable()) {
        platform::services::ProcessingTaskRequest request;
        request.identifier = automaticDownloadTaskIdentifier;
        request.requiresNetworkConnectivity = true;
        request.requiresExternalPower = false;
        auto submission = BackgroundTaskScheduler::shared().submit(std::move(request));
        submitted = submission.ok();
        if (!submitted)
            error = submission.error();
    }
    if (submitted) {
        systemLog("Success to submit request");
        // The stored promise is answered later, by handleAppTask, when the system launches the
        // task.
        return;
    }
    systemLog("Failed to submit request: %@", describe(error));
    promise.reject("ERR", "Failed to submit request", error);
}

void BackgroundManager::finishAutomaticDownload(bool success)
{
    systemLog("finishAutomaticDownload %s", success ? "true" : "false");
    // exchange leaves null behind, so a second finish or a late expiry finds nothing to complete.
    if (auto task = m_automaticDownloadTask.exchange(nullptr))
        task->setTaskCompleted(success);
}

void BackgroundManager::resetForTesting()
{
    std::lock_guard lock(m_mutex);
    m_automaticDownloadStarted.reset();
    m_unannouncedLaunch = false;
    m_automaticDownloadTask.store(nullptr);
}

}
