#pragma once

// The system's scheduler of deferred background work (processing tasks), as a stand-in.
//
// The application registers a launch handler per task identifier and submits requests; the
// system launches a task when it sees fit and, when the task's time runs out, calls the
// expiration handler the application gave it. Here nothing is launched by itself: tests (or
// the shell's timeline) call launch() and expire() where the system would.
//
// Threads. Registration, submission and the hooks may be called from any thread. A launch
// handler runs on the queue it was registered with, or on the scheduler's own background
// queue (serial) when none was given; an expiration handler runs on the scheduler's system
// queue (serial). waitUntilIdle() waits for both.

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Queue.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::services {

inline constexpr std::string_view backgroundTaskSchedulerErrorDomain = "BGTaskSchedulerErrorDomain";
// The first system version that has the scheduler.
inline constexpr int backgroundTasksFirstSystemVersion = 13;

struct ProcessingTaskRequest {
    std::string identifier;
    bool requiresNetworkConnectivity { false };
    bool requiresExternalPower { false };
    std::optional<core::WallTime> earliestBeginDate;
};

// One launch of a task. The application completes it once; the stand-in counts every
// completion so that tests can see a double one.
class ProcessingTask {
public:
    explicit ProcessingTask(std::string identifier) : m_identifier(std::move(identifier)) { }

    const std::string& identifier() const { return m_identifier; }

    void setExpirationHandler(std::function<void()>);
    std::function<void()> expirationHandler() const;

    void setTaskCompleted(bool success);
    int completionCount() const;
    // The success flag of the first completion; absent while not completed.
    std::optional<bool> completedSuccessfully() const;

private:
    std::string m_identifier;
    mutable std::mutex m_mutex;
    std::function<void()> m_expirationHandler;
    int m_completionCount { 0 };
    std::optional<bool> m_success;
};

class BackgroundTaskScheduler {
public:
    using LaunchHandler = std::function<void(std::shared_ptr<ProcessingTask>)>;

    static BackgroundTaskScheduler& shared();
    // Whether the scheduler exists on this device: its system version is 13 or later.
    static bool isAvailable();

    // False when the identifier is already registered (the first registration stays).
    bool registerTask(std::string identifier, std::shared_ptr<core::Queue> queue, LaunchHandler);
    // Absent on success, else why the request was refused.
    core::Status submit(ProcessingTaskRequest);

    // Test hooks.
    //
    // Launches a new task for `identifier` with its registered handler; null when none is
    // registered. The task becomes the current one.
    std::shared_ptr<ProcessingTask> launch(const std::string& identifier);
    // Calls the current task's expiration handler, if it has one, on the system queue.
    // False when there is no current task.
    bool expire();
    std::shared_ptr<ProcessingTask> currentTask() const;
    void setSubmitError(std::optional<core::Error>);
    std::vector<ProcessingTaskRequest> submittedRequests() const;
    bool isRegistered(const std::string& identifier) const;
    void waitUntilIdle();
    // Forgets registrations, requests, the current task and the submit error.
    void reset();

    const std::shared_ptr<core::Queue>& backgroundQueue() const { return m_backgroundQueue; }
    const std::shared_ptr<core::Queue>& systemQueue() const { return m_systemQueue; }

private:
    struct Registration {
        std::shared_ptr<core::Queue> queue;
        LaunchHandler handler;
    };

    BackgroundTaskScheduler();

    std::shared_ptr<core::Queue> m_backgroundQueue;
    std::shared_ptr<core::Queue> m_systemQueue;
    mutable std::mutex m_mutex;
    std::map<std::string, Registration> m_registrations;
    std::vector<ProcessingTaskRequest> m_submitted;
    std::optional<core::Error> m_submitError;
    std::shared_ptr<ProcessingTask> m_currentTask;
};

}
