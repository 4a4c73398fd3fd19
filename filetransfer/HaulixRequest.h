#pragma once

// One HTTP transfer of `haul` / `haulForm` after its request was built: reads the script's
// options, picks a session (one of its own, or the shared background download session),
// keeps the body in memory or writes it to a file, answers from the cache when it can,
// follows progress, redirects and trust challenges, sends the transfer's events and calls
// the script back exactly once.
//
// Threads. Start runs on the request builder's thread. A transfer in its own session gets
// its callbacks on the registry's task queue, one after another; a background download gets
// them on the background session's queue through the registry. The counters and buffers
// therefore take no lock. The activity indicator is changed on the main queue only.
//
// Progress. With download progress switched on, a transfer that received data reports at
// least once: when the throttle let the last totals pass unreported, they are sent at the
// end, before the state and the callback (every progress event precedes the callback).
//
// File targets. Bytes go to a part file beside the target, which replaces the target (or,
// in append mode, is appended to it) only after a complete 2xx response. A failure, a
// cancel or another status leaves the target as it was and removes the part file, so a
// cache key never answers with a partial or error page. A target that cannot be prepared
// or written (a disk that is full) cancels the task and reports the file error.
//
// Memory. A response kept in memory is held once: it is moved into the callback's reply
// (or encoded into it, the raw bytes dropped before the reply goes). One larger than
// memoryBodyLimit() (256 MiB) is refused, when its Content-Length says so or when its bytes
// pass the limit: the task is cancelled, the bytes so far dropped, and the callback's
// message names the limit and the task. A response written to a file has no such limit.

#include "filetransfer/HaulixProgress.h"
#include "filetransfer/HaulixUTF8.h"

#include "platform/core/Error.h"
#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/net/URLSession.h"
#include "platform/runtime/Callback.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::runtime {
class Bridge;
}

namespace nv {

class HaulixRequest final : public platform::net::URLSessionDelegate, public std::enable_shared_from_this<HaulixRequest> {
public:
    // The result of a start that made no task (a cache hit).
    static constexpr uint64_t kNoTask = UINT64_MAX;
    // The error of domain "haulix.error", code -1, as the script reads it.
    static constexpr const char* kErrorDomain = "haulix.error";
    static constexpr const char* kErrorText = "The operation couldn\u2019t be completed. (haulix.error error -1.)";
    // The most bytes a response (or a server-push part) held in memory may have.
    static constexpr int64_t kDefaultMemoryBodyLimit = int64_t(256) << 20;
    static int64_t memoryBodyLimit();
    // Tests: another limit while set; nullopt restores the default.
    static void setMemoryBodyLimitForTesting(std::optional<int64_t>);
    // The callback's message for a response over the limit.
    static std::string memoryLimitMessage(const std::string& taskId, int64_t limit);

    // A transfer restored from a background record of an earlier process: it ends as any
    // background download does, without a callback.
    struct Restored {
        uint64_t taskIdentifier { 0 };
        std::string taskId;
        std::optional<std::string> destPath;
    };

    HaulixRequest();
    ~HaulixRequest() override;

    // sendRequest:contentLength:bridge:taskId:withRequest:taskOperationQueue:callback:.
    // Returns the started task's identifier, or kNoTask. With `cancelled` the task is made
    // and cancelled instead of started (a cancel that came while the request was built).
    uint64_t sendRequest(const platform::core::Value::Map& options, int64_t contentLength, std::weak_ptr<platform::runtime::Bridge> bridge,
        const std::string& taskId, platform::net::URLRequest request, const std::shared_ptr<platform::core::Queue>& taskOperationQueue,
        platform::runtime::Callback callback, bool cancelled = false);
    // Rebuilds a background download of an earlier process.
    void restore(const Restored&);

    const std::string& taskId() const { return m_taskId; }
    bool isBackgroundDownloadTask() const { return m_isBackgroundDownloadTask; }
    std::shared_ptr<platform::net::URLSessionTask> task() const { return m_task.lock(); }
    const std::optional<std::string>& destPath() const { return m_destPath; }
    const platform::core::Value::Map& options() const { return m_options; }
    bool isRestored() const { return m_restored; }

    // Set by the registry under its lock; read on the callback thread.
    void setProgressConfig(std::shared_ptr<HaulixProgress>);
    void setUploadProgressConfig(std::shared_ptr<HaulixProgress>);

    // How the transfer answers a server-trust challenge: by its "trusty" option.
    void answerChallenge(const platform::net::URLAuthenticationChallenge&, const platform::net::ChallengeCompletion&) const;

    static std::string md5(const std::string& text);
    // The response's header map when it is an HTTP response.
    static std::optional<std::map<std::string, std::string>> extractResponseHeaders(const platform::net::URLResponse&);

    // URLSessionDelegate.
    void didReceiveResponse(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLResponse&,
        platform::net::ResponseCompletion) override;
    void didReceiveData(platform::net::URLSession&, platform::net::URLSessionTask&, const std::string& data) override;
    void didFinishDownloadingToURL(platform::net::URLSession&, platform::net::URLSessionTask&, const std::string& location) override;
    void didWriteData(platform::net::URLSession&, platform::net::URLSessionTask&, int64_t bytesWritten, int64_t totalBytesWritten,
        int64_t totalBytesExpectedToWrite) override;
    void didSendBodyData(platform::net::URLSession&, platform::net::URLSessionTask&, int64_t bytesSent, int64_t totalBytesSent,
        int64_t totalBytesExpectedToSend) override;
    void didCompleteWithError(platform::net::URLSession&, platform::net::URLSessionTask&, const std::optional<platform::core::Error>&) override;
    void willPerformHTTPRedirection(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLResponse&,
        const platform::net::URLRequest& proposed, platform::net::RedirectCompletion) override;
    void didReceiveChallenge(platform::net::URLSession&, const platform::net::URLAuthenticationChallenge&, platform::net::ChallengeCompletion) override;
    void didReceiveChallenge(platform::net::URLSession&, platform::net::URLSessionTask&, const platform::net::URLAuthenticationChallenge&,
        platform::net::ChallengeCompletion) override;

private:
    class PartFile;

    std::shared_ptr<platform::net::URLSession> prepareSessionForTaskType(bool background, const std::shared_ptr<platform::core::Queue>& delegateQueue);
    void prepareFile();
    void writeToFile(const std::string& block);
    void failFile(platform::core::Error);
    // Whether `more` bytes still fit beside the `held` ones; if not, refuses the response.
    bool fitsInMemory(size_t held, size_t more);
    void refuseInMemory();
    void sendEvent(const char* name, platform::core::Value::Map body) const;
    void sendDownloadState(int64_t status) const;
    // "HaulixProgress" when the throttle allows; the data-task form carries `chunk`.
    void reportProgress(int64_t written, int64_t total, const std::optional<std::string>& chunk);
    // At the end, before the callback: the last totals, unless they were reported already.
    void reportLastProgress(int64_t written, int64_t total, bool dataTask);
    void call(platform::core::Value::List arguments);
    std::shared_ptr<HaulixProgress> progressConfig() const;
    std::shared_ptr<HaulixProgress> uploadProgressConfig() const;
    bool optionGiven(const char* key) const { return m_options.find(key) != m_options.end(); }
    bool truth(const char* key, bool absent) const;
    // The "timeout" option (milliseconds) in seconds, when it is a positive finite number.
    std::optional<float> timeoutSeconds() const;

    bool m_respFile { false };
    bool m_isIncrement { false };
    std::optional<std::string> m_partBuffer;
    std::optional<std::string> m_destPath;
    std::unique_ptr<PartFile> m_writeStream;
    int64_t m_bodyLength { 0 };
    int64_t m_respStatus { 0 };
    std::vector<std::string> m_redirects;
    uint64_t m_responseFormat { 2 };
    bool m_followRedirect { true };
    bool m_isBackgroundDownloadTask { false };
    bool m_isServerPush { false };
    std::string m_taskId;
    int64_t m_expectedBytes { 0 };
    int64_t m_receivedBytes { 0 };
    std::string m_respData;
    platform::runtime::Callback m_callback;
    std::weak_ptr<platform::runtime::Bridge> m_bridge;
    platform::core::Value::Map m_options;
    std::optional<platform::core::Error> m_error;
    std::weak_ptr<platform::net::URLSessionTask> m_task;

    // The totals of the last "HaulixProgress" sent.
    std::optional<std::pair<int64_t, int64_t>> m_reportedProgress;

    mutable std::mutex m_configMutex;
    std::shared_ptr<HaulixProgress> m_progressConfig;
    std::shared_ptr<HaulixProgress> m_uploadProgressConfig;

    haulix::IncrementalUTF8Decoder m_chunkDecoder;
    // The file error that cancelled the task; reported instead of the cancellation.
    std::optional<platform::core::Error> m_fileError;
    // The response passed the memory limit; reported instead of the cancellation.
    std::optional<std::string> m_memoryError;
    bool m_isHTTPResponse { false };
    bool m_headRequest { false }; // its response's Content-Length announces no body
    bool m_indicatorShown { false };
    bool m_restored { false };
    bool m_ended { false };
};

}
