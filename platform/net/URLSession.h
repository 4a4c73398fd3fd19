#pragma once

// URL sessions: HTTP(S) and file:// transfers over libcurl, driven for every session of the
// process by one network thread (libcurl's multi interface) that never blocks: a transfer
// that waits for a delegate's answer is paused meanwhile.
//
// Sessions. A session is made with a configuration, a delegate (may be null) and a delegate
// queue (null: the session makes a serial queue of its own). Every delegate callback of a
// session runs on that queue, one at a time per session even when the queue is concurrent
// (an operation queue), in the order of the events. The session holds its delegate until it
// is invalidated: finishTasksAndInvalidate() lets running tasks finish, then calls
// didBecomeInvalidWithError(nullopt) and releases the delegate; invalidateAndCancel() cancels
// them first. Tasks cannot be made in an invalidated session (they complete with -999 when
// resumed).
//
// Tasks. Made suspended, with identifiers counting from 1 in each session; resume() starts
// them, suspend() pauses a running one, cancel() ends them with -999 "cancelled"
// (didCompleteWithError). States: Running 0, Suspended 1, Canceling 2, Completed 3.
// `response()` is set as the response headers arrive. Data tasks deliver the body through
// didReceiveData; download tasks write it to a temporary file in the container's tmp folder
// and hand it to didFinishDownloadingToURL (for 4xx/5xx too; only a failure skips it), then
// remove it unless the delegate moved it; upload tasks send bytes or a file read while
// sending. A request's own body (URLRequest::bodyKind) is sent by every kind of task; a
// file body is sent chunked unless the request gives Content-Length.
//
// What the session does to requests: "Accept-Encoding: gzip, deflate, br" (decoded) unless
// the request has its own; Host, Content-Length and Connection are the session's own (the
// request's are ignored); no Content-Type or Expect of its own; a request's
// "Expect: 100-continue" waits 1 s at most for the interim answer. The shared CookieStore's
// cookies go with every request (redirected ones too), after the request's own Cookie value,
// and every response's Set-Cookie is stored. No proxy from the environment. (The 1 s wait for
// "100 Continue" is libcurl's own timer, on real time.)
//
// Redirects (301, 302, 303, 307, 308 with Location) ask willPerformHTTPRedirection with the
// proposed request: POST on 301/302, and every 303, becomes GET without body; 307/308 keep
// method and body (a file body is read again). Across origins Authorization and the
// caller's Cookie are dropped. A Location that is not http(s) fails with -1002; more than 16
// redirects with -1007. Refused (null), the 3xx response and its body are the task's final
// ones.
//
// Timeouts on the process clock (platform/core/Clock.h): the request timeout (the request's
// timeoutInterval, else the configuration's) runs while no byte moves either way, connect
// included; the resource timeout bounds the whole task. Both fail with -1001.
//
// TLS: OpenSSL with the system's CAs plus the test anchors. A failed trust check asks
// didReceiveChallenge (server trust) of the task (the session-level method when the delegate
// does not override the task one): UseCredential retries the task unverified but pinned to
// the key the server showed, on a connection no other task will use; other answers fail the
// task with -1202 (-1201 when the certificate has expired). HTTP/2 by ALPN. 401 and 407 are
// plain responses.
//
// multipart/x-mixed-replace: didReceiveResponse for the HTTP response, then for each part a
// response (same status and URL, the part's header fields) and its bytes; preamble and
// epilogue are dropped. The transfer waits for the answer to the first response only; a part's
// Cancel answer cancels the task.
//
// Connections per host: a session runs at most HTTPMaximumConnectionsPerHost transfers to one
// scheme, host and port at a time; the others wait their turn.
//
// A slow delegate: a transfer stops reading from the network while kUndeliveredDataLimit
// bytes of its session's didReceiveData callbacks wait to be delivered, and reads on once
// they are down to a quarter of that. Progress callbacks (didWriteData, didSendBodyData) are
// coalesced: at most one waits per task, carrying the bytes since the last one delivered and
// the latest totals.
//
// Application suspension (core::AppLifecycle, set by the ui layer's Application): default
// sessions deliver nothing while the app is suspended and a transfer pauses once 1 MiB of its
// deliveries waits; all is delivered on return. Background sessions: see URLSessionConfiguration.

#include "platform/core/Error.h"
#include "platform/core/Queue.h"
#include "platform/core/Result.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

class URLSession;
class URLSessionTask;

// The error of a refused session: a second background session with one identifier.
inline constexpr const char* kURLSessionErrorDomain = "URLSessionErrorDomain";
inline constexpr int64_t kURLSessionErrorDuplicateBackgroundIdentifier = 1;

// Undelivered data bytes of a session at which its transfers stop reading (see above).
inline constexpr size_t kUndeliveredDataLimit = 4 * 1024 * 1024;

struct URLSessionConfiguration {
    // Request timeout 60 s, resource timeout 7 days, 6 connections per host.
    static URLSessionConfiguration defaultSessionConfiguration();
    // A background session, one per identifier and process. Its tasks run on while the app is
    // in the background or suspended. While suspended, progress callbacks (didReceiveData,
    // didWriteData, didSendBodyData) are dropped and the others held in order; when no task
    // runs any more, or a held callback needs an answer, the app is woken: on the main thread
    // background time begins, the app delegate gets handleEventsForBackgroundURLSession
    // (identifier, completion), the held callbacks follow, then
    // URLSessionDidFinishEventsForBackgroundURLSession; calling the completion ends that
    // time. An app that returns to the front first gets them without a wake.
    // Each task keeps a record in HOME/Library/Application Support/URLSessions/IDENTIFIER/,
    // replaced atomically at each state change; ending the process cancels nothing. The next
    // process making a session with this identifier gets the tasks back under their
    // identifiers (new ones count on above them): unfinished downloads resume with Range and
    // If-Range when a validator is known (206 appends, 200 starts again), finished ones
    // deliver their callbacks.
    static URLSessionConfiguration backgroundSessionConfiguration(std::string identifier);

    std::string identifier; // empty for non-background sessions
    double timeoutIntervalForRequest { 60 };
    double timeoutIntervalForResource { 7 * 24 * 3600 };
    int HTTPMaximumConnectionsPerHost { 6 };
    bool sessionSendsLaunchEvents { true };
    // Sent with every request that lacks a field of the same name.
    std::map<std::string, std::string> HTTPAdditionalHeaders;

    bool isBackground() const { return !identifier.empty(); }
};

enum class URLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
enum class URLSessionTaskKind { Data, Download, Upload };

enum class URLSessionResponseDisposition { Cancel = 0, Allow = 1 };
enum class URLSessionAuthChallengeDisposition {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
    RejectProtectionSpace = 3,
};

extern const char* const NSURLAuthenticationMethodServerTrust;

// The server's certificate as the trust check saw it.
struct ServerTrust {
    std::string host;
    int port { 0 };
    // Of the leaf certificate: "sha256//BASE64" of its public key (libcurl's pin format) and
    // the PEM text.
    std::string publicKeyPin;
    std::string certificatePEM;
    // The trust failure: -1201 (expired) or -1202, and OpenSSL's text.
    int64_t errorCode { URLErrorServerCertificateUntrusted };
    std::string reason;
};

struct URLProtectionSpace {
    std::string host;
    int port { 0 };
    std::string protocol; // "https"
    std::string authenticationMethod; // NSURLAuthenticationMethodServerTrust
};

struct URLAuthenticationChallenge {
    URLProtectionSpace protectionSpace;
    std::shared_ptr<const ServerTrust> serverTrust;
    int previousFailureCount { 0 };
};

struct URLCredential {
    // Trusts exactly that server key for the task.
    static URLCredential credentialForTrust(const ServerTrust& trust) { return URLCredential { trust.publicKeyPin }; }
    std::string trustedPublicKeyPin;
};

// Completion handlers may be called from any thread; the first call counts, later ones are
// ignored. A handler dropped without a call answers as the default would (allow, follow the
// proposed request, default handling, end of events).
using ResponseCompletion = std::function<void(URLSessionResponseDisposition)>;
using RedirectCompletion = std::function<void(std::optional<URLRequest>)>;
using ChallengeCompletion = std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;

// Every method has a default; all run on the session's delegate queue.
class URLSessionDelegate {
public:
    virtual ~URLSessionDelegate();

    // Session events.
    virtual void didBecomeInvalidWithError(URLSession&, const std::optional<core::Error>&) { }
    // Server trust without a task (see the task method): default handling.
    virtual void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge&, ChallengeCompletion completion)
    {
        completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
    // A background session has delivered every held event of a wake.
    virtual void URLSessionDidFinishEventsForBackgroundURLSession(URLSession&) { }

    // Task events.
    virtual void willPerformHTTPRedirection(URLSession&, URLSessionTask&, const URLResponse&, const URLRequest& proposed,
        RedirectCompletion completion)
    {
        completion(proposed);
    }
    // Server trust failed for the task; by default the session-level method answers.
    virtual void didReceiveChallenge(URLSession& session, URLSessionTask&, const URLAuthenticationChallenge& challenge,
        ChallengeCompletion completion)
    {
        didReceiveChallenge(session, challenge, std::move(completion));
    }
    // Request body progress; totalBytesExpectedToSend -1 when unknown (chunked).
    virtual void didSendBodyData(URLSession&, URLSessionTask&, int64_t /*bytesSent*/, int64_t /*totalBytesSent*/,
        int64_t /*totalBytesExpectedToSend*/) { }
    // The last callback of a task; nullopt on success (whatever the status).
    virtual void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<core::Error>&) { }

    // Data and upload tasks.
    virtual void didReceiveResponse(URLSession&, URLSessionTask&, const URLResponse&, ResponseCompletion completion)
    {
        completion(URLSessionResponseDisposition::Allow);
    }
    // False: the delegate takes every response as it comes (allow), so didReceiveResponse is
    // never called and a transfer reads on without waiting for it. Asked once, when the
    // session is made; a session without a delegate never waits either.
    virtual bool answersResponses() const { return true; }
    virtual void didReceiveData(URLSession&, URLSessionTask&, const std::string& /*data*/) { }

    // Download tasks. `location` is a file path in the container's tmp folder, removed when
    // the method returns unless it was moved away.
    virtual void didFinishDownloadingToURL(URLSession&, URLSessionTask&, const std::string& /*location*/) { }
    // totalBytesExpectedToWrite -1 when unknown.
    virtual void didWriteData(URLSession&, URLSessionTask&, int64_t /*bytesWritten*/, int64_t /*totalBytesWritten*/,
        int64_t /*totalBytesExpectedToWrite*/) { }
};

struct TaskState;

// A task's methods may be called from any thread.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    ~URLSessionTask();

    uint64_t taskIdentifier() const { return m_identifier; }
    URLSessionTaskKind kind() const { return m_kind; }
    URLSessionTaskState state() const;
    URLRequest originalRequest() const;
    // The request of the current hop (after followed redirects).
    URLRequest currentRequest() const;
    // Set when the response headers arrive (for a redirect refused, the 3xx).
    std::optional<URLResponse> response() const;
    std::optional<core::Error> error() const;
    int64_t countOfBytesReceived() const;
    int64_t countOfBytesSent() const;
    int64_t countOfBytesExpectedToSend() const;   // -1 unknown
    int64_t countOfBytesExpectedToReceive() const; // -1 unknown
    std::string taskDescription() const;
    void setTaskDescription(std::string);
    // The session, while it lives.
    std::shared_ptr<URLSession> session() const;

    void resume();
    void suspend();
    void cancel();

    // Internal.
    URLSessionTask(std::shared_ptr<TaskState>, uint64_t identifier, URLSessionTaskKind);
    const std::shared_ptr<TaskState>& stateObject() const { return m_state; }

private:
    std::shared_ptr<TaskState> m_state;
    uint64_t m_identifier;
    URLSessionTaskKind m_kind;
};

struct SessionState;

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    // delegateQueue null: a serial queue of the session's own. A background session whose
    // identifier a session of this process still uses (not yet invalidated) is refused: the
    // error (logged) from makeChecked, null from make.
    static core::Result<std::shared_ptr<URLSession>> makeChecked(URLSessionConfiguration, std::shared_ptr<URLSessionDelegate>,
        std::shared_ptr<core::Queue> delegateQueue = nullptr);
    static std::shared_ptr<URLSession> make(URLSessionConfiguration, std::shared_ptr<URLSessionDelegate>,
        std::shared_ptr<core::Queue> delegateQueue = nullptr);
    ~URLSession();

    const URLSessionConfiguration& configuration() const { return m_configuration; }
    const std::shared_ptr<core::Queue>& delegateQueue() const { return m_delegateQueue; }
    // Null once invalidated.
    std::shared_ptr<URLSessionDelegate> delegate() const;

    std::shared_ptr<URLSessionTask> dataTaskWithRequest(const URLRequest&);
    std::shared_ptr<URLSessionTask> downloadTaskWithRequest(const URLRequest&);
    std::shared_ptr<URLSessionTask> uploadTaskWithRequest(const URLRequest&, std::string bodyData);
    std::shared_ptr<URLSessionTask> uploadTaskWithRequestFromFile(const URLRequest&, std::string filePath);

    // The session's tasks not yet completed, on the delegate queue.
    void getTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionTask>> dataTasks,
        std::vector<std::shared_ptr<URLSessionTask>> uploadTasks,
        std::vector<std::shared_ptr<URLSessionTask>> downloadTasks)>);
    void getAllTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)>);

    void finishTasksAndInvalidate();
    void invalidateAndCancel();

    // Internal.
    URLSession(URLSessionConfiguration, std::shared_ptr<URLSessionDelegate>, std::shared_ptr<core::Queue>);
    const std::shared_ptr<SessionState>& stateObject() const { return m_state; }

private:
    static std::shared_ptr<URLSession> makeUnchecked(URLSessionConfiguration, std::shared_ptr<URLSessionDelegate>, std::shared_ptr<core::Queue>);
    std::shared_ptr<URLSessionTask> makeTask(const URLRequest&, URLSessionTaskKind, std::optional<std::string> uploadBytes,
        std::optional<std::string> uploadFile);

    URLSessionConfiguration m_configuration;
    std::shared_ptr<core::Queue> m_delegateQueue;
    std::shared_ptr<SessionState> m_state;
};

// The end of the process, before exit() runs: the network thread must not be inside libcurl
// or OpenSSL while their exit handlers tear them down. Tasks of default sessions, running or
// waiting, are cancelled (didCompleteWithError -999, delivered as usual); background
// sessions' transfers just stop, their files and records kept for the next process. Then
// the network thread ends and is joined, and the call waits up to `deliveryWait` for the
// sessions to deliver what they hold (a suspended app's sessions hold theirs). Tasks resumed
// afterwards never start. Any thread but the network thread; later calls do nothing.
void shutDownURLSessions(std::chrono::milliseconds deliveryWait);

// Wakes the suspended app for the events of the background session `identifier` (see
// backgroundSessionConfiguration): begins its background time and tells its delegate. Called
// on the main thread; the held callbacks follow when it returns. Set once at start-up by
// the code that owns the application (the app's main, tests standing in for it); without a
// handler the held callbacks are delivered without a wake.
using BackgroundEventsHandler = std::function<void(const std::string& identifier)>;
void setBackgroundEventsHandler(BackgroundEventsHandler);

// Test hooks; any thread. They apply to transfers started afterwards.
namespace URLSessionTestHooks {
// Connect `host` to `address` (e.g. "127.0.0.1") on any port; nullopt: the name cannot be
// resolved (-1003).
void setResolverOverride(const std::string& host, std::optional<std::string> address);
void clearResolverOverrides();
// PEM certificate files trusted in addition to the system's CAs.
void addTrustAnchor(const std::string& pemFile);
void clearTrustAnchors();
// Transfers in flight over all sessions (for tests waiting for quiet).
size_t activeTransferCount();
}

}
