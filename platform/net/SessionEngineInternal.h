#pragma once

// Internal to the session engine: the transfer record and the engine's state, shared by its
// rooms. SessionEngine.cpp runs the network thread (commands, the libcurl loop, host limits,
// timeouts, the end of a transfer); TransferSetUp.cpp makes a hop's easy handle and serves
// libcurl's callbacks; TransferResponse.cpp takes the response, redirects and body to the
// delegate or the download file; SessionTrust.cpp evaluates server trust;
// SessionDelivery.cpp queues each session's delegate callbacks.
//
// Everything in Impl and Transfer belongs to the network thread unless a field says
// otherwise; functions that must run there assert it in debug builds.

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Queue.h"
#include "platform/net/MixedReplaceParser.h"
#include "platform/net/SessionEngine.h"

#include <curl/curl.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <thread>
#include <vector>

#ifdef NDEBUG
#define NV_ASSERT_NETWORK_THREAD() ((void)0)
#else
#define NV_ASSERT_NETWORK_THREAD() ::platform::net::assertNetworkThread(__func__)
#endif

namespace platform::net {

inline constexpr size_t kMaxHeaderBytes = 100 * 1024;
inline constexpr int kMaxRedirects = 16;
// Undelivered bytes of a default session held for a suspended app at which its transfers pause.
inline constexpr size_t kHeldBytesLimit = 1024 * 1024;
// Data bytes of a session waiting for its delegate: a transfer stops reading at the limit and
// reads on once they are down to the resume mark, so a slow delegate bounds the memory.
inline constexpr size_t kBacklogLimit = kUndeliveredDataLimit;
inline constexpr size_t kBacklogResume = kUndeliveredDataLimit / 4;
inline constexpr long kX509CertHasExpired = 10; // X509_V_ERR_CERT_HAS_EXPIRED

inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Aborts, naming `function`, when not called on the network thread; through
// NV_ASSERT_NETWORK_THREAD(), which release builds compile away.
void assertNetworkThread(const char* function);

// A URL taken apart by libcurl's parser; scheme and host lower-cased.
struct ParsedURL {
    bool ok { false };
    std::string scheme, host, path;
    int port { 0 };
};
ParsedURL parseURL(const std::string& url);
std::optional<std::string> resolveURL(const std::string& base, const std::string& relative);

// Content-Type's media type (lower-cased), charset and boundary parameters.
void parseContentType(const std::string& value, std::string& mime, std::string& charset, std::string* boundary = nullptr);
// Header fields in arrival order -> a response's canonical map, type and expected length.
void fillHeaderFields(URLResponse&, const std::vector<std::pair<std::string, std::string>>& fields);

// The CA file for libcurl: the system's plus the added anchors; empty without anchors.
std::string trustAnchorBundle();
// "sha256//BASE64" of a PEM certificate's public key; empty when it cannot be read.
std::string publicKeyPin(const std::string& pem);

// A task's progress callbacks waiting for the delegate: at most one is queued at a time and it
// reports the latest totals when it runs, so a slow delegate never lags behind by a queue of
// stale callbacks.
struct ProgressSlot {
    std::mutex mutex;
    bool queued { false };
    int64_t bytes { 0 }; // since the last delivered callback
    int64_t total { 0 };
    int64_t expected { -1 };
};

// The queued callback's claim on its slot; a callback dropped unrun (progress of a suspended
// app) frees the slot for the next one.
class ProgressTicket {
public:
    explicit ProgressTicket(std::shared_ptr<ProgressSlot> slot) : m_slot(std::move(slot)) { }
    ~ProgressTicket()
    {
        if (m_taken)
            return;
        std::lock_guard lock(m_slot->mutex);
        m_slot->queued = false;
    }
    struct Totals {
        int64_t bytes, total, expected;
    };
    Totals take()
    {
        std::lock_guard lock(m_slot->mutex);
        m_taken = true;
        m_slot->queued = false;
        Totals totals { m_slot->bytes, m_slot->total, m_slot->expected };
        m_slot->bytes = 0;
        return totals;
    }

private:
    std::shared_ptr<ProgressSlot> m_slot;
    bool m_taken { false };
};

// A download's writes, done on the writer queue so that the network thread reads on while the
// disk is busy; the bytes waiting for it are bounded as a delegate's are.
struct DownloadSink {
    std::atomic<int64_t> queued { 0 };
    std::atomic<bool> failed { false };
    std::atomic<bool> resumeWanted { false };
};

struct Transfer {
    std::shared_ptr<URLSessionTask> task;
    std::shared_ptr<TaskState> state;
    std::shared_ptr<SessionState> session;
    URLSessionTaskKind kind { URLSessionTaskKind::Data };

    CURL* easy { nullptr };
    curl_slist* headerList { nullptr };
    curl_slist* resolveList { nullptr };
    uint64_t hop { 0 };
    URLRequest request; // of this hop
    ParsedURL url;
    bool http { true };

    // Request body of this hop.
    bool hasBody { false }; // BodyKind::Bytes reads request.body in place: a body is never copied here
    FILE* bodyFile { nullptr };
    std::unique_ptr<BodyPieceReader> bodyReader;
    int64_t bodyOffset { 0 };
    int64_t bodyLength { -1 };
    int64_t totalSent { 0 };

    // Response parsing of this hop.
    int status { 0 };
    std::vector<std::pair<std::string, std::string>> fields;
    size_t headerBytes { 0 };
    bool headersDone { false };
    bool bodyToDelegate { false };
    std::optional<URLResponse> redirectResponse; // while a redirect waits for an answer
    std::optional<core::Error> localError;
    int redirects { 0 };

    // Waiting for an answer: the write callback pauses; a transfer that ended meanwhile keeps
    // its result here.
    bool awaiting { false };
    bool userPaused { false };
    bool holdPaused { false };
    bool backlogPaused { false }; // the delegate is behind (kBacklogLimit)
    bool writePaused { false };
    std::optional<CURLcode> heldDone;

    // Download target.
    FILE* out { nullptr }; // written and closed on the writer queue only
    std::shared_ptr<DownloadSink> sink { std::make_shared<DownloadSink>() };
    bool closing { false }; // the download's last writes are being flushed
    std::string tempPath;
    int64_t received { 0 };
    int64_t expected { -1 };

    std::unique_ptr<MixedReplaceParser> mixed;
    std::shared_ptr<ProgressSlot> writeProgress { std::make_shared<ProgressSlot>() };
    std::shared_ptr<ProgressSlot> sendProgress { std::make_shared<ProgressSlot>() };
    std::optional<URLResponse> httpResponse;
    std::string stash; // file:// bytes read while waiting for an answer

    // Trust.
    bool unverified { false };
    std::string pinnedKey;
    int64_t trustError { URLErrorServerCertificateUntrusted };

    // Timeouts.
    core::TimePoint lastActivity {};
    double idleTimeout { 60 };
    // Timer ids with the clock that issued them (tests swap the process clock).
    uint64_t idleTimer { 0 };
    uint64_t resourceTimer { 0 };
    std::shared_ptr<core::Clock> idleClock;
    std::shared_ptr<core::Clock> resourceClock;

    std::string hostKey;
    bool countedForHost { false };
    uint64_t serial { 0 };
    int64_t resumeOffset { 0 };
    std::string seenCertificatePEM; // the leaf the last handshake showed
};

struct SessionEngine::Impl {
    CURLM* multi { nullptr };
    std::mutex mutex;
    std::vector<std::function<void()>> commands;
    bool shutDownAsked { false }; // guarded by mutex: no command is taken after the last one
    std::thread thread;
    std::shared_ptr<core::Queue> timerQueue;
    std::shared_ptr<core::Queue> writerQueue;

    // Network thread only.
    std::map<TaskState*, std::unique_ptr<Transfer>> transfers;
    std::map<std::string, int> hostCounts;
    std::deque<std::shared_ptr<URLSessionTask>> waiting;
    std::map<uint64_t, Transfer*> bySerial;
    uint64_t nextSerial { 1 };
    std::vector<std::weak_ptr<SessionState>> sessions; // guarded by mutex

    void run();
    // Waits in libcurl for its own timeout, socket activity or a wake-up by post().
    void wait();
    // The app's life cycle changed: sessions hold or deliver, transfers pause or read on.
    void applyLifecycle();
    // A multi-handle call failed: the transfers it concerns end with an error.
    void multiFailed(const char* call, CURLMcode, Transfer* only = nullptr);
    bool addHandle(Transfer&);
    // The last command: cancels default sessions' tasks, stops background transfers.
    void stopAll();
    bool stopping { false };
    bool pollFailing { false };
    void startTransfer(const std::shared_ptr<URLSessionTask>&);
    void startHop(Transfer&);
    void setUpEasy(Transfer&);
    void onDone(Transfer&, CURLcode);
    void finish(Transfer&, std::optional<core::Error>);
    void completeWithoutTransfer(const std::shared_ptr<URLSessionTask>&, core::Error);
    void releaseHost(Transfer&);
    void startWaiting();
    void headersComplete(Transfer&);
    void deliverFinalResponse(Transfer&, URLResponse);
    void askRedirect(Transfer&, URLResponse, URLRequest proposed);
    void askTrust(Transfer&);
    void answerResponse(TaskState*, uint64_t hop, URLSessionResponseDisposition);
    void answerRedirect(TaskState*, uint64_t hop, std::optional<URLRequest>);
    void answerTrust(TaskState*, uint64_t hop, URLSessionAuthChallengeDisposition, std::optional<URLCredential>);
    void resumeReading(Transfer&);
    void updatePause(Transfer&);
    void closeEasy(Transfer&);
    void armIdleTimer(Transfer&);
    void checkIdle(TaskState*);
    void resourceExpired(TaskState*);
    void deliverData(Transfer&, std::string bytes);
    void deliverProgress(Transfer&, const std::shared_ptr<ProgressSlot>&, bool upload, int64_t bytes, int64_t total, int64_t expected);
    bool consume(Transfer&, const char* data, size_t length);
    void recordDownload(Transfer&, const URLResponse&);
    // Closes the download file after its queued writes, then removes `unlinkPath` if given.
    void closeOut(Transfer&, std::string unlinkPath = {});
    void downloadClosed(TaskState*, bool ok);
    void finishDownload(Transfer&);
    Transfer* find(TaskState* s)
    {
        NV_ASSERT_NETWORK_THREAD();
        auto it = transfers.find(s);
        return it == transfers.end() ? nullptr : it->second.get();
    }

    static size_t headerCallback(char*, size_t, size_t, void*);
    static size_t writeCallback(char*, size_t, size_t, void*);
    static size_t readCallback(char*, size_t, size_t, void*);
    static int seekCallback(void*, curl_off_t, int);
    static CURLcode sslContextCallback(CURL*, void* sslContext, void* user);
    static int verifyCallback(int preverified, X509_STORE_CTX*);
};

}
