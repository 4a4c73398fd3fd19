#pragma once

// The process-wide state of the automatic-download task: the promise of the script's last
// request and the task the system launched and that is not finished yet.
//
// Threads. Requests come from the script module's queue, launches from the scheduler's
// background queue, expiry from the scheduler's system queue; any of them may run at the
// same time. The running task is taken out atomically before it is completed, so that the
// script's finish and the system's expiry complete it exactly once.

#include "platform/runtime/Promise.h"
#include "platform/services/BackgroundTaskScheduler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace nv {

inline constexpr const char* automaticDownloadTaskIdentifier = "com.nuvarelmobile.automaticDownload";

class BackgroundManager {
public:
    static BackgroundManager& sharedManager();

    // The resolver of the last request; never cleared once set.
    std::optional<platform::runtime::Promise> automaticDownloadStarted() const;
    std::shared_ptr<platform::services::ProcessingTask> automaticDownloadTask() const { return m_automaticDownloadTask.load(); }

    // Registers the task's launch handler with the scheduler (at launch).
    void registerBackgroundTask();
    // The task's launch handler.
    void handleAppTask(std::shared_ptr<platform::services::ProcessingTask>);
    // Answers the promise when the system launches the task, or at once with a rejection
    // when the request cannot be submitted. A promise that a later request replaces is
    // rejected. When the system launched the task before any request of this process and
    // it still runs, the promise resolves at once and nothing is submitted.
    void requestAutomaticDownloadToStart(platform::runtime::Promise);
    void finishAutomaticDownload(bool success);

    // Back to a fresh process's state. For tests.
    void resetForTesting();

private:
    BackgroundManager() = default;

    mutable std::mutex m_mutex;
    std::optional<platform::runtime::Promise> m_automaticDownloadStarted;
    // Set by a launch that found no resolver; the next request takes it.
    bool m_unannouncedLaunch { false };
    std::atomic<std::shared_ptr<platform::services::ProcessingTask>> m_automaticDownloadTask;
};

}
