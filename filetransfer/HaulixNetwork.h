#pragma once

// The process-wide registry of the module's transfers: starts every transfer `haul` and
// `haulForm` hand it, finds a transfer by the script's taskId to cancel it or give it a
// progress throttle, owns the task queue on which ordinary transfers get their callbacks,
// and owns the shared background download session, whose callbacks it routes to the
// transfer that owns each task.
//
// Locks. The registry lock guards requestsTable, the pending maps, the builds in flight and
// the expired table; the session-task lock guards sessionTaskTable. The two are never held
// together. A routed background callback runs inside the session-task lock, so background
// callbacks and the registration of new background transfers wait for one another.
//
// What is kept and for how long:
//   - requestsTable holds transfers weakly: an entry goes with its transfer. A second
//     transfer under the same taskId replaces the first.
//   - A progress throttle for a taskId not registered yet waits until that taskId's
//     transfer registers: while a request of that taskId is being built, and 60 s at most
//     besides (counted from the switch, or from the end of the last such build); other
//     registrations leave it alone.
//   - A cancel for a taskId whose request is still being built applies when that transfer
//     registers (it ends with "task cancelled").
//   - Background transfers are owned by sessionTaskTable from before their task starts
//     until its finish or completion callback, and recorded in
//     Library/Application Support/Haulix/background.json meanwhile, so that a later process
//     finishes and reports the downloads an earlier one started. Their taskIds then join
//     the expired table, kept in the same file until emitExpiredTasks reports it.

#include "filetransfer/HaulixProgress.h"
#include "filetransfer/HaulixRequest.h"

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/net/URLSession.h"
#include "platform/runtime/Callback.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::runtime {
class Bridge;
}

namespace nv {

class HaulixNetwork final : public platform::net::URLSessionDelegate, public std::enable_shared_from_this<HaulixNetwork> {
public:
    static constexpr const char* kBackgroundSessionIdentifier = "download.background.session";
    static constexpr int kTaskQueueWidth = 10;
    static constexpr auto kPendingProgressLifetime = std::chrono::seconds(60);

    static std::shared_ptr<HaulixNetwork> sharedInstance();

    // Stores a copy of the system's completion handler for background session events. Its
    // arrival makes the background session (so that its held events can be delivered). The
    // handler is called once, on the main queue, when the session has delivered its events,
    // and then cleared.
    void setBackgroundCompletionHandler(std::function<void()> handler);
    // Made on first call, kept for the process.
    std::shared_ptr<platform::net::URLSession> backgroundURLSession();
    // Without making it.
    std::shared_ptr<platform::net::URLSession> existingBackgroundURLSession() const;

    // A request for `taskId` is being built; returns the build's number for sendRequest or
    // buildFailed.
    uint64_t beginBuild(const std::string& taskId);
    void buildFailed(const std::string& taskId, uint64_t build);

    // Starts one transfer and registers it; the task identifier, or HaulixRequest::kNoTask.
    uint64_t sendRequest(const platform::core::Value::Map& options, int64_t contentLength, std::weak_ptr<platform::runtime::Bridge> bridge,
        const std::string& taskId, platform::net::URLRequest request, platform::runtime::Callback callback, uint64_t build = 0);

    void enableProgressReport(const std::string& taskId, std::shared_ptr<HaulixProgress> config);
    void enableUploadProgress(const std::string& taskId, std::shared_ptr<HaulixProgress> config);
    void cancelRequest(const std::string& taskId);
    void cancelBackgroundDownloadTasks();

    // One "HaulixExpire" {taskId} per expired transfer through `bridge`, then empties the
    // table (at start-up as for emitExpiredEvent), so that each is reported once. Without a
    // bridge nothing is reported and the table is kept for a later report.
    void emitExpiredTasks(const std::shared_ptr<platform::runtime::Bridge>& bridge);
    // Start-up: with background records of an earlier process, makes the session and
    // rebuilds their transfers (they report without callbacks).
    void restoreBackgroundTransfers();
    // The bridge of the script that uses the module last; restored transfers report to it.
    void setEventBridge(std::weak_ptr<platform::runtime::Bridge>);
    std::shared_ptr<platform::runtime::Bridge> eventBridge() const;

    const std::shared_ptr<platform::core::Queue>& taskQueue() const { return m_taskQueue; }

    // Routed background session callbacks.
    void didReceiveResponse(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLResponse&,
        platform::net::ResponseCompletion) override;
    void didReceiveData(platform::net::URLSession&, platform::net::URLSessionTask&, const std::string& data) override;
    void didFinishDownloadingToURL(platform::net::URLSession&, platform::net::URLSessionTask&, const std::string& location) override;
    void didWriteData(platform::net::URLSession&, platform::net::URLSessionTask&, int64_t bytesWritten, int64_t totalBytesWritten,
        int64_t totalBytesExpectedToWrite) override;
    void didSendBodyData(platform::net::URLSession&, platform::net::URLSessionTask&, int64_t bytesSent, int64_t totalBytesSent,
        int64_t totalBytesExpectedToSend) override;
    void willPerformHTTPRedirection(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLResponse&,
        const platform::net::URLRequest& proposed, platform::net::RedirectCompletion) override;
    void didCompleteWithError(platform::net::URLSession&, platform::net::URLSessionTask&, const std::optional<platform::core::Error>&) override;
    void didReceiveChallenge(platform::net::URLSession&, const platform::net::URLAuthenticationChallenge&, platform::net::ChallengeCompletion) override;
    void didReceiveChallenge(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLAuthenticationChallenge&,
        platform::net::ChallengeCompletion) override;
    void didBecomeInvalidWithError(platform::net::URLSession&, const std::optional<platform::core::Error>&) override { }
    void URLSessionDidFinishEventsForBackgroundURLSession(platform::net::URLSession&) override;

    // Background bookkeeping used by transfers.
    void enterSessionTask(uint64_t taskIdentifier, std::shared_ptr<HaulixRequest>);
    void removeSessionTask(uint64_t taskIdentifier);
    void recordBackgroundTransfer(uint64_t taskIdentifier, const HaulixRequest&);

    // Tests.
    size_t pendingProgressCount() const;
    size_t registeredCount() const;
    size_t sessionTaskCount() const;
    std::vector<std::string> expiredTaskIds() const;
    bool hasBackgroundCompletionHandler() const;
    // Runs on the send operation's thread right after a transfer's start returned, before
    // the send operation goes on.
    void setTransferStartedHookForTesting(std::function<void(const std::string& taskId)>);
    // Forgets everything but the background session (which lives for the process) and
    // re-reads the background file of the container's current home.
    void resetForTesting();

    HaulixNetwork();

private:
    // Gives the configuration to the registered transfer, else keeps it pending.
    void enableProgress(const std::string& taskId, std::shared_ptr<HaulixProgress>, bool upload);

    struct PendingProgress {
        std::shared_ptr<HaulixProgress> config;
        platform::core::TimePoint since;
    };
    struct Build {
        uint64_t newestInFlight { 0 };
        size_t inFlight { 0 };
        uint64_t cancelledUpTo { 0 };
    };
    struct Record {
        std::string taskId;
        std::optional<std::string> destPath;
        platform::core::Value::Map options;
    };

    void checkProgressConfig();
    std::function<void(const std::string&)> transferStartedHook() const;
    void dropStalePending(platform::core::TimePoint now);
    void endBuild(const std::string& taskId, uint64_t build);
    void forgetRecord(uint64_t taskIdentifier, const HaulixRequest&);
    std::shared_ptr<HaulixRequest> sessionTransfer(uint64_t taskIdentifier);
    void loadStoreIfNeeded();
    void saveStore();
    static std::string storePath();

    std::shared_ptr<platform::core::Queue> m_taskQueue;

    mutable std::recursive_mutex m_lock;
    std::map<std::string, std::weak_ptr<HaulixRequest>> m_requestsTable;
    std::map<std::string, PendingProgress> m_rebindProgressDict;
    std::map<std::string, PendingProgress> m_rebindUploadProgressDict;
    std::map<std::string, Build> m_builds;
    uint64_t m_nextBuild { 1 };
    std::function<void(const std::string&)> m_transferStartedHook;
    // Background records and expired taskIds, as kept on disk.
    bool m_storeLoaded { false };
    std::map<uint64_t, Record> m_records;
    std::vector<std::string> m_expirationTable;

    mutable std::recursive_mutex m_sessionTaskLock;
    std::map<uint64_t, std::shared_ptr<HaulixRequest>> m_sessionTaskTable;

    mutable std::mutex m_sessionMutex;
    std::shared_ptr<platform::net::URLSession> m_backgroundSession;
    std::function<void()> m_backgroundCompletionHandler;
    std::weak_ptr<platform::runtime::Bridge> m_eventBridge;
};

}
