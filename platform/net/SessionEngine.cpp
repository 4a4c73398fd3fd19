#include "platform/net/SessionEngine.h"

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/net/CookieStore.h"
#include "platform/ui/Application.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::net {

namespace {

constexpr size_t kMaxHeaderBytes = 100 * 1024;
constexpr int kMaxRedirects = 16;
constexpr size_t kHeldBytesLimit = 1024 * 1024;
// Data bytes of a session waiting for its delegate: a transfer stops reading at the limit and
// reads on once they are down to the resume mark, so a slow delegate bounds the memory.
constexpr size_t kBacklogLimit = kUndeliveredDataLimit;
constexpr size_t kBacklogResume = kUndeliveredDataLimit / 4;
constexpr long kX509CertHasExpired = 10; // X509_V_ERR_CERT_HAS_EXPIRED

class DefaultDelegate final : public URLSessionDelegate { };

URLSessionDelegate& defaultDelegate()
{
    static DefaultDelegate* d = new DefaultDelegate;
    return *d;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// A URL taken apart by libcurl's parser.
struct ParsedURL {
    bool ok { false };
    std::string scheme, host, path;
    int port { 0 };
};

ParsedURL parseURL(const std::string& url)
{
    ParsedURL p;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            p.scheme = lower(part);
            curl_free(part);
            p.ok = true;
        }
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            p.host = lower(part);
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            p.port = std::atoi(part);
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_PATH, &part, CURLU_URLDECODE) == CURLUE_OK) {
            p.path = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return p;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& relative)
{
    CURLU* u = curl_url();
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK
        && curl_url_set(u, CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            out = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(u);
    return out;
}

std::string mimeTypeForPath(const std::string& path)
{
    static const std::map<std::string, std::string> types = {
        { "txt", "text/plain" }, { "html", "text/html" }, { "htm", "text/html" }, { "json", "application/json" },
        { "js", "application/javascript" }, { "css", "text/css" }, { "xml", "application/xml" }, { "pdf", "application/pdf" },
        { "png", "image/png" }, { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "gif", "image/gif" },
        { "webp", "image/webp" }, { "svg", "image/svg+xml" }, { "zip", "application/zip" },
    };
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    auto it = types.find(lower(path.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

void parseContentType(const std::string& value, std::string& mime, std::string& charset, std::string* boundary = nullptr)
{
    auto semi = value.find(';');
    mime = lower(trim(value.substr(0, semi)));
    while (semi != std::string::npos) {
        auto next = value.find(';', semi + 1);
        std::string param = trim(value.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
        auto eq = param.find('=');
        if (eq != std::string::npos) {
            std::string name = lower(trim(param.substr(0, eq)));
            std::string v = trim(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            if (name == "charset")
                charset = v;
            else if (name == "boundary" && boundary)
                *boundary = v;
        }
        semi = next;
    }
}

// Header fields in arrival order -> a response's canonical map.
void fillHeaderFields(URLResponse& response, const std::vector<std::pair<std::string, std::string>>& fields)
{
    for (const auto& [name, value] : fields) {
        auto key = URLResponse::canonicalHeaderName(name);
        auto it = response.allHeaderFields.find(key);
        if (it == response.allHeaderFields.end())
            response.allHeaderFields.emplace(key, value);
        else
            it->second += ", " + value;
    }
    if (auto ct = response.valueForHTTPHeaderField("Content-Type"))
        parseContentType(*ct, response.mimeType, response.textEncodingName);
    response.expectedContentLength = -1;
    auto encoding = response.valueForHTTPHeaderField("Content-Encoding");
    bool encoded = encoding && !encoding->empty() && !iequals(trim(*encoding), "identity");
    if (auto length = response.valueForHTTPHeaderField("Content-Length"); length && !encoded) {
        char* end = nullptr;
        long long n = std::strtoll(length->c_str(), &end, 10);
        if (end && *end == '\0' && n >= 0 && !length->empty())
            response.expectedContentLength = n;
    }
}

std::string base64(const unsigned char* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// "sha256//BASE64" of a PEM certificate's public key.
std::string publicKeyPin(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        return {};
    std::string pin;
    unsigned char* der = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length > 0) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, static_cast<size_t>(length), digest);
        pin = "sha256//" + base64(digest, sizeof digest);
        OPENSSL_free(der);
    }
    X509_free(cert);
    return pin;
}

// A completion that counts only its first call, from any thread, and answers with the
// fallback when it is dropped uncalled.
template<typename... Args>
class Answer {
public:
    Answer(std::function<void(Args...)> apply, std::function<void()> fallback)
        : m_apply(std::move(apply))
        , m_fallback(std::move(fallback))
    {
    }
    ~Answer()
    {
        if (!m_called.exchange(true) && m_fallback)
            m_fallback();
    }
    void operator()(Args... args)
    {
        if (!m_called.exchange(true))
            m_apply(std::move(args)...);
    }

private:
    std::atomic<bool> m_called { false };
    std::function<void(Args...)> m_apply;
    std::function<void()> m_fallback;
};

template<typename... Args, typename Apply, typename Fallback>
std::function<void(Args...)> makeAnswer(Apply apply, Fallback fallback)
{
    auto answer = std::make_shared<Answer<Args...>>(std::move(apply), std::move(fallback));
    return [answer](Args... args) { (*answer)(std::move(args)...); };
}

// multipart/x-mixed-replace: the parts' header fields and bytes, preamble and epilogue dropped.
class MixedReplaceParser {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    explicit MixedReplaceParser(std::string boundary)
        : m_delimiter("--" + std::move(boundary))
    {
    }

    template<typename OnPart, typename OnData>
    void feed(const char* data, size_t size, OnPart&& onPart, OnData&& onData)
    {
        m_buffer.append(data, size);
        for (;;) {
            if (m_state == State::Epilogue) {
                m_buffer.clear();
                return;
            }
            if (m_state == State::Preamble) {
                size_t pos = findDelimiterLine(0);
                if (pos == std::string::npos) {
                    keepTail();
                    return;
                }
                m_buffer.erase(0, pos);
                m_state = State::Delimiter;
            }
            if (m_state == State::Delimiter) {
                // m_buffer starts with the delimiter.
                auto eol = m_buffer.find('\n', m_delimiter.size());
                if (eol == std::string::npos) {
                    if (m_buffer.size() >= m_delimiter.size() + 2 && m_buffer.compare(m_delimiter.size(), 2, "--") == 0)
                        m_state = State::Epilogue;
                    return;
                }
                if (m_buffer.compare(m_delimiter.size(), 2, "--") == 0) {
                    m_state = State::Epilogue;
                    continue;
                }
                m_buffer.erase(0, eol + 1);
                m_state = State::Headers;
            }
            if (m_state == State::Headers) {
                size_t end = std::string::npos, skip = 0;
                if (m_buffer.compare(0, 2, "\r\n") == 0) {
                    end = 0;
                    skip = 2;
                } else if (!m_buffer.empty() && m_buffer[0] == '\n') {
                    end = 0;
                    skip = 1;
                } else if ((end = m_buffer.find("\r\n\r\n")) != std::string::npos) {
                    skip = 4;
                } else if ((end = m_buffer.find("\n\n")) != std::string::npos) {
                    skip = 2;
                }
                if (end == std::string::npos)
                    return;
                Fields fields;
                std::istringstream lines(m_buffer.substr(0, end));
                std::string line;
                while (std::getline(lines, line)) {
                    auto colon = line.find(':');
                    if (colon != std::string::npos)
                        fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
                }
                m_buffer.erase(0, end + skip);
                onPart(fields);
                m_state = State::Body;
            }
            if (m_state == State::Body) {
                std::string marker = "\r\n" + m_delimiter;
                size_t pos = 0;
                bool undecided = false;
                // A delimiter is followed by "--", white space or the line end; anything else is
                // part of the body.
                while ((pos = m_buffer.find(marker, pos)) != std::string::npos) {
                    size_t after = pos + marker.size();
                    if (after >= m_buffer.size()) {
                        undecided = true;
                        break;
                    }
                    char c = m_buffer[after];
                    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
                        break;
                    ++pos;
                }
                if (undecided) {
                    if (pos > 0)
                        onData(m_buffer.substr(0, pos));
                    m_buffer.erase(0, pos);
                    return;
                }
                if (pos == std::string::npos) {
                    size_t keep = std::min(m_buffer.size(), marker.size());
                    if (m_buffer.size() > keep) {
                        onData(m_buffer.substr(0, m_buffer.size() - keep));
                        m_buffer.erase(0, m_buffer.size() - keep);
                    }
                    return;
                }
                if (pos > 0)
                    onData(m_buffer.substr(0, pos));
                m_buffer.erase(0, pos + 2);
                m_state = State::Delimiter;
            }
        }
    }

    template<typename OnData>
    void finish(OnData&& onData)
    {
        if (m_state == State::Body && !m_buffer.empty())
            onData(m_buffer);
        m_buffer.clear();
    }

private:
    enum class State { Preamble, Delimiter, Headers, Body, Epilogue };

    size_t findDelimiterLine(size_t from) const
    {
        size_t pos = from;
        while ((pos = m_buffer.find(m_delimiter, pos)) != std::string::npos) {
            if (pos == 0 || m_buffer[pos - 1] == '\n')
                return pos;
            ++pos;
        }
        return std::string::npos;
    }
    void keepTail()
    {
        if (m_buffer.size() > m_delimiter.size() + 1)
            m_buffer.erase(0, m_buffer.size() - m_delimiter.size() - 1);
    }

    std::string m_delimiter;
    std::string m_buffer;
    State m_state { State::Preamble };
};

// Global hooks.
std::mutex g_hooksMutex;
std::map<std::string, std::optional<std::string>> g_resolverOverrides;
std::vector<std::string> g_trustAnchors;
std::string g_caBundle; // system CAs plus the anchors; "" when there are no anchors
uint64_t g_caBundleGeneration { 0 };
std::atomic<size_t> g_activeTransfers { 0 };

const char* systemCABundle()
{
    static const char* const candidates[] = { "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt" };
    for (const char* c : candidates) {
        if (::access(c, R_OK) == 0)
            return c;
    }
    return nullptr;
}

void rebuildCABundleLocked()
{
    if (!g_caBundle.empty()) {
        std::error_code ec;
        std::filesystem::remove(g_caBundle, ec);
        g_caBundle.clear();
    }
    if (g_trustAnchors.empty())
        return;
    std::string contents;
    auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    if (const char* system = systemCABundle())
        contents = readAll(system);
    for (const auto& anchor : g_trustAnchors) {
        contents += "\n";
        contents += readAll(anchor);
    }
    std::string path = (std::filesystem::temp_directory_path()
        / ("nv-net-anchors-" + std::to_string(::getpid()) + "-" + std::to_string(++g_caBundleGeneration) + ".pem")).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    g_caBundle = path;
}

}

// ---- SessionState ----

void SessionState::deliver(Delivery fn, DeliveryKind kind, size_t bytes)
{
    // The live state, not the last polled one: nothing slips through right after suspension.
    bool suspendedNow = ui::Application::shared().isSuspended();
    std::lock_guard lock(mutex);
    if (suspendedNow && !appSuspended && !waking)
        enterSuspensionLocked();
    // A suspended app never sees a background session's progress.
    if (configuration.isBackground() && appSuspended && kind == DeliveryKind::Progress && !waking)
        return;
    pending.push_back(Item { std::move(fn), kind, bytes });
    heldBytes += bytes;
    scheduleDrainLocked();
}

void SessionState::scheduleDrainLocked()
{
    if (draining || holding || pending.empty())
        return;
    draining = true;
    auto self = shared_from_this();
    queue->async([self] { self->drain(); });
}

void SessionState::enterSuspensionLocked()
{
    appSuspended = true;
    holding = true;
    // Progress not yet delivered is dropped like progress made while suspended.
    if (configuration.isBackground())
        std::erase_if(pending, [](const Item& item) { return item.kind == DeliveryKind::Progress; });
}

void SessionState::applicationSuspended(bool suspended)
{
    std::lock_guard lock(mutex);
    if (suspended && !appSuspended && !waking)
        enterSuspensionLocked();
    appSuspended = suspended;
    if (!configuration.isBackground()) {
        holding = suspended;
        scheduleDrainLocked();
        return;
    }
    if (waking)
        return;
    if (!suspended) {
        // Back before a wake: the held callbacks come without one.
        holding = false;
        scheduleDrainLocked();
        return;
    }
    holding = true;
    if (pending.empty())
        return;
    bool needsAnswer = std::any_of(pending.begin(), pending.end(), [](const Item& i) { return i.kind == DeliveryKind::NeedsAnswer; });
    if (startedCount > 0 && !needsAnswer)
        return;
    waking = true;
    auto self = shared_from_this();
    core::mainQueue()->async([self] { self->wake(); });
}

void SessionState::wake()
{
    auto& application = ui::Application::shared();
    if (!application.isSuspended()) {
        // Back in time: the held callbacks come without a wake.
        std::lock_guard lock(mutex);
        waking = false;
        holding = false;
        scheduleDrainLocked();
        return;
    }
    auto backgroundTask = std::make_shared<ui::BackgroundTaskIdentifier>(ui::kInvalidBackgroundTask);
    auto end = [backgroundTask] {
        core::mainQueue()->async([backgroundTask] {
            if (*backgroundTask != ui::kInvalidBackgroundTask)
                ui::Application::shared().endBackgroundTask(std::exchange(*backgroundTask, ui::kInvalidBackgroundTask));
        });
    };
    *backgroundTask = application.beginBackgroundTask("URLSession " + configuration.identifier, end);
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> completion = [once, end] {
        if (!once->exchange(true))
            end();
    };
    if (auto appDelegate = application.delegate())
        appDelegate->handleEventsForBackgroundURLSession(application, configuration.identifier, completion);
    else
        completion();
    std::lock_guard lock(mutex);
    auto self = shared_from_this();
    pending.push_back(Item { [self](URLSession& session, URLSessionDelegate& d) {
                                d.URLSessionDidFinishEventsForBackgroundURLSession(session);
                                std::lock_guard lock(self->mutex);
                                self->waking = false;
                                self->holding = self->appSuspended;
                            },
        DeliveryKind::Final });
    holding = false;
    scheduleDrainLocked();
}

void SessionState::drain()
{
    for (;;) {
        Item item;
        std::shared_ptr<URLSession> session;
        std::shared_ptr<URLSessionDelegate> d;
        {
            std::lock_guard lock(mutex);
            if (!appSuspended && !waking && ui::Application::shared().isSuspended())
                enterSuspensionLocked();
            if (pending.empty() || holding) {
                draining = false;
                return;
            }
            item = std::move(pending.front());
            pending.pop_front();
            heldBytes -= std::min(heldBytes, item.bytes);
            if (backlogWaiting && heldBytes <= kBacklogResume) {
                backlogWaiting = false;
                SessionEngine::shared().backlogDrained(shared_from_this());
            }
            session = owner.lock();
            d = delegate;
        }
        if (session)
            item.fn(*session, d ? *d : defaultDelegate());
    }
}

void SessionState::taskStarted(const std::shared_ptr<URLSessionTask>&)
{
    std::lock_guard lock(mutex);
    ++startedCount;
}

void SessionState::taskCompleted(uint64_t identifier)
{
    std::unique_lock lock(mutex);
    liveTasks.erase(identifier);
    if (startedCount > 0)
        --startedCount;
    checkInvalidatedLocked(lock);
}

void SessionState::invalidate(bool cancel)
{
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::unique_lock lock(mutex);
        if (invalidating)
            return;
        invalidating = true;
        for (const auto& [id, task] : liveTasks)
            tasks.push_back(task);
        checkInvalidatedLocked(lock);
    }
    if (cancel) {
        for (const auto& task : tasks)
            task->cancel();
    }
}

void SessionState::checkInvalidatedLocked(std::unique_lock<std::mutex>&)
{
    if (!invalidating || invalidated || startedCount > 0)
        return;
    invalidated = true;
    if (configuration.isBackground())
        releaseBackgroundIdentifier(configuration.identifier);
    auto self = shared_from_this();
    pending.push_back(Item { [self](URLSession& session, URLSessionDelegate& d) {
                                d.didBecomeInvalidWithError(session, std::nullopt);
                                std::shared_ptr<URLSessionDelegate> released;
                                std::shared_ptr<URLSession> retained;
                                {
                                    std::lock_guard lock(self->mutex);
                                    released = std::move(self->delegate);
                                    retained = std::move(self->selfRetain);
                                }
                            },
        DeliveryKind::Final });
    scheduleDrainLocked();
}

// ---- the engine ----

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
    void pollApplication();

    void run();
    // The last command: cancels default sessions' tasks, stops background transfers.
    void stopAll();
    bool stopping { false };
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

namespace {
std::atomic<SessionEngine*> g_engine { nullptr };
}

SessionEngine& SessionEngine::shared()
{
    // Lives for the process: its thread serves every session until shutDown().
    static SessionEngine* engine = [] {
        auto* made = new SessionEngine;
        g_engine = made;
        return made;
    }();
    return *engine;
}

SessionEngine* SessionEngine::existing()
{
    return g_engine.load();
}

SessionEngine::SessionEngine()
    : m_impl(new Impl)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_impl->multi = curl_multi_init();
    curl_multi_setopt(m_impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    m_impl->timerQueue = core::makeSerialQueue("URLSession timers");
    m_impl->writerQueue = core::makeSerialQueue("URLSession download writer");
    // Joined by shutDown(); until then it serves every session.
    m_impl->thread = std::thread([impl = m_impl] { impl->run(); });
}

void SessionEngine::post(std::function<void()> command)
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->shutDownAsked)
            return;
        m_impl->commands.push_back(std::move(command));
    }
    curl_multi_wakeup(m_impl->multi);
}

void SessionEngine::shutDown(std::chrono::milliseconds deliveryWait)
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->shutDownAsked)
            return;
        m_impl->shutDownAsked = true;
        m_impl->commands.push_back([impl = m_impl] { impl->stopAll(); });
    }
    curl_multi_wakeup(m_impl->multi);
    m_impl->thread.join();
    // Background downloads' last bytes reach their files, which the next process resumes.
    m_impl->writerQueue->sync([] { });

    // The cancellations reach their delegates (which remove what they were writing).
    auto deadline = std::chrono::steady_clock::now() + deliveryWait;
    for (;;) {
        std::vector<std::shared_ptr<SessionState>> live;
        {
            std::lock_guard lock(m_impl->mutex);
            for (const auto& weak : m_impl->sessions) {
                if (auto session = weak.lock())
                    live.push_back(std::move(session));
            }
        }
        bool delivering = false;
        for (const auto& session : live) {
            // A suspended app's session holds its callbacks until the app returns.
            std::lock_guard lock(session->mutex);
            delivering = delivering || (!session->holding && (session->draining || !session->pending.empty()));
        }
        live.clear();
        if (!delivering || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SessionEngine::sessionMade(const std::shared_ptr<URLSession>& session)
{
    session->stateObject()->applicationSuspended(ui::Application::shared().isSuspended());
    std::lock_guard lock(m_impl->mutex);
    m_impl->sessions.push_back(session->stateObject());
}

void SessionEngine::Impl::pollApplication()
{
    bool suspended = ui::Application::shared().isSuspended();
    std::vector<std::shared_ptr<SessionState>> live;
    {
        std::lock_guard lock(mutex);
        std::erase_if(sessions, [&](const std::weak_ptr<SessionState>& weak) {
            auto strong = weak.lock();
            if (!strong)
                return true;
            live.push_back(std::move(strong));
            return false;
        });
    }
    for (auto& session : live)
        session->applicationSuspended(suspended);
    // Default sessions' transfers stop reading once 1 MiB waits undelivered.
    for (auto& [key, t] : transfers) {
        if (t->session->configuration.isBackground())
            continue;
        bool hold;
        {
            std::lock_guard lock(t->session->mutex);
            hold = t->session->holding && t->session->heldBytes >= kHeldBytesLimit;
        }
        if (t->holdPaused != hold) {
            t->holdPaused = hold;
            updatePause(*t);
        }
    }
    // Backstop of the drain's own call: also lets background transfers read on while held.
    for (auto& [key, t] : transfers) {
        if (!t->backlogPaused)
            continue;
        bool release;
        {
            std::lock_guard lock(t->session->mutex);
            release = (t->session->heldBytes <= kBacklogResume && t->sink->queued <= static_cast<int64_t>(kBacklogResume))
                || (t->session->holding && t->session->configuration.isBackground());
        }
        if (release) {
            t->backlogPaused = false;
            updatePause(*t);
        }
    }
}

void SessionEngine::taskMade(const std::shared_ptr<URLSessionTask>&) { }

void SessionEngine::start(const std::shared_ptr<URLSessionTask>& task)
{
    m_impl->startTransfer(task);
}

void SessionEngine::cancel(const std::shared_ptr<URLSessionTask>& task)
{
    auto* state = task->stateObject().get();
    if (auto* t = m_impl->find(state)) {
        m_impl->finish(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    auto& waiting = m_impl->waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), task), waiting.end());
    std::string url;
    {
        std::lock_guard lock(state->mutex);
        if (state->state == URLSessionTaskState::Completed)
            return;
        url = state->currentRequest.url;
    }
    m_impl->completeWithoutTransfer(task, makeURLError(URLErrorCancelled, url));
}

void SessionEngine::setUserPaused(const std::shared_ptr<TaskState>& state, bool paused)
{
    if (auto* t = m_impl->find(state.get())) {
        t->userPaused = paused;
        if (!paused)
            t->lastActivity = core::clock().now();
        m_impl->updatePause(*t);
    }
}

void SessionEngine::backlogDrained(const std::shared_ptr<SessionState>& session)
{
    post([impl = m_impl, session] {
        for (auto& [key, t] : impl->transfers) {
            if (t->backlogPaused && t->session == session) {
                t->backlogPaused = false;
                impl->updatePause(*t);
            }
        }
    });
}

void SessionEngine::setResolverOverride(const std::string& host, std::optional<std::string> address)
{
    std::lock_guard lock(g_hooksMutex);
    g_resolverOverrides[lower(host)] = std::move(address);
}

void SessionEngine::clearResolverOverrides()
{
    std::lock_guard lock(g_hooksMutex);
    g_resolverOverrides.clear();
}

void SessionEngine::addTrustAnchor(const std::string& pemFile)
{
    std::lock_guard lock(g_hooksMutex);
    if (std::find(g_trustAnchors.begin(), g_trustAnchors.end(), pemFile) == g_trustAnchors.end())
        g_trustAnchors.push_back(pemFile);
    rebuildCABundleLocked();
}

void SessionEngine::clearTrustAnchors()
{
    std::lock_guard lock(g_hooksMutex);
    g_trustAnchors.clear();
    rebuildCABundleLocked();
}

size_t SessionEngine::activeTransferCount()
{
    return g_activeTransfers.load();
}

// ---- network thread ----

void SessionEngine::Impl::stopAll()
{
    stopping = true;
    for (auto& task : std::exchange(waiting, {})) {
        if (task->stateObject()->session->configuration.isBackground())
            continue;
        std::string url;
        {
            std::lock_guard lock(task->stateObject()->mutex);
            url = task->stateObject()->currentRequest.url;
        }
        completeWithoutTransfer(task, makeURLError(URLErrorCancelled, url));
    }
    std::vector<Transfer*> live;
    for (auto& [key, t] : transfers)
        live.push_back(t.get());
    for (auto* t : live) {
        if (!t->session->configuration.isBackground()) {
            finish(*t, makeURLError(URLErrorCancelled, t->request.url));
            continue;
        }
        // Left as an ended process leaves it: record and file stay for the next one.
        closeEasy(*t);
        if (t->idleTimer && t->idleClock)
            t->idleClock->cancel(t->idleTimer);
        if (t->resourceTimer && t->resourceClock)
            t->resourceClock->cancel(t->resourceTimer);
        closeOut(*t);
    }
}

void SessionEngine::Impl::run()
{
    auto lastPoll = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(commands);
        }
        for (auto& command : batch)
            command();
        if (stopping)
            return;

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            CURLcode result = message->data.result;
            if (t)
                onDone(*t, result);
        }
        bool more;
        {
            std::lock_guard lock(mutex);
            more = !commands.empty();
        }
        // The application's suspension has no notification: look at it often.
        auto now = std::chrono::steady_clock::now();
        if (now - lastPoll >= std::chrono::milliseconds(20)) {
            lastPoll = now;
            pollApplication();
        }
        if (!more)
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
}

void SessionEngine::Impl::completeWithoutTransfer(const std::shared_ptr<URLSessionTask>& task, core::Error error)
{
    auto state = task->stateObject();
    {
        std::lock_guard lock(state->mutex);
        if (state->state == URLSessionTaskState::Completed)
            return;
        state->state = URLSessionTaskState::Completed;
        state->error = error;
    }
    state->session->deliver([task, error](URLSession& s, URLSessionDelegate& d) { d.didCompleteWithError(s, *task, error); },
        DeliveryKind::Event);
    state->session->taskCompleted(task->taskIdentifier());
}

void SessionEngine::Impl::startTransfer(const std::shared_ptr<URLSessionTask>& task)
{
    auto state = task->stateObject();
    URLRequest request;
    {
        std::lock_guard lock(state->mutex);
        if (state->state != URLSessionTaskState::Running && state->state != URLSessionTaskState::Suspended)
            return; // cancelled before it started: the cancel command completes it
        request = state->currentRequest;
    }
    bool invalidated;
    {
        std::lock_guard lock(state->session->mutex);
        invalidated = state->session->invalidated;
    }
    if (invalidated) {
        completeWithoutTransfer(task, makeURLError(URLErrorCancelled, request.url));
        return;
    }
    auto parsed = parseURL(request.url);
    int limit = std::max(1, state->session->configuration.HTTPMaximumConnectionsPerHost);
    std::string hostKey = std::to_string(reinterpret_cast<uintptr_t>(state->session.get())) + "|" + parsed.scheme + "://"
        + parsed.host + ":" + std::to_string(parsed.port);
    bool counted = parsed.ok && (parsed.scheme == "http" || parsed.scheme == "https");
    if (counted && hostCounts[hostKey] >= limit) {
        waiting.push_back(task);
        return;
    }

    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.task = task;
    t.state = state;
    t.session = state->session;
    t.kind = task->kind();
    t.request = std::move(request);
    t.hostKey = hostKey;
    {
        std::lock_guard lock(state->mutex);
        if (state->resumeOffset > 0 && !state->validator.empty() && !state->downloadPath.empty()) {
            t.resumeOffset = state->resumeOffset;
            t.tempPath = state->downloadPath;
        }
    }
    if (counted) {
        t.countedForHost = true;
        ++hostCounts[hostKey];
    }
    {
        std::lock_guard lock(state->mutex);
        t.userPaused = state->state == URLSessionTaskState::Suspended;
    }
    t.serial = nextSerial++;
    bySerial[t.serial] = &t;
    transfers[state.get()] = std::move(owned);
    ++g_activeTransfers;

    const auto& configuration = state->session->configuration;
    t.idleTimeout = t.request.timeoutInterval > 0 ? t.request.timeoutInterval : configuration.timeoutIntervalForRequest;
    t.lastActivity = core::clock().now();
    if (configuration.timeoutIntervalForResource > 0) {
        TaskState* key = state.get();
        std::weak_ptr<TaskState> weak = state;
        t.resourceClock = core::clockPtr();
        t.resourceTimer = t.resourceClock->schedule(t.resourceClock->now() + core::seconds(configuration.timeoutIntervalForResource),
            timerQueue, [weak, key] {
                if (auto s = weak.lock())
                    SessionEngine::shared().post([s, key] { SessionEngine::shared().m_impl->resourceExpired(key); });
            });
    }
    armIdleTimer(t);
    startHop(t);
}

void SessionEngine::Impl::armIdleTimer(Transfer& t)
{
    if (t.idleTimeout <= 0)
        return;
    if (t.idleTimer && t.idleClock)
        t.idleClock->cancel(t.idleTimer);
    TaskState* key = t.state.get();
    std::weak_ptr<TaskState> weak = t.state;
    t.idleClock = core::clockPtr();
    t.idleTimer = t.idleClock->schedule(t.lastActivity + core::seconds(t.idleTimeout), timerQueue, [weak, key] {
        if (auto s = weak.lock())
            SessionEngine::shared().post([s, key] { SessionEngine::shared().m_impl->checkIdle(key); });
    });
}

void SessionEngine::Impl::checkIdle(TaskState* key)
{
    Transfer* t = find(key);
    if (!t)
        return;
    t->idleTimer = 0;
    auto now = core::clock().now();
    // Time spent waiting for the delegate or suspended by the caller is not idle time.
    if (t->awaiting || t->userPaused || t->holdPaused || t->backlogPaused || t->closing)
        t->lastActivity = now;
    if (now >= t->lastActivity + core::seconds(t->idleTimeout)) {
        finish(*t, makeURLError(URLErrorTimedOut, t->request.url));
        return;
    }
    armIdleTimer(*t);
}

void SessionEngine::Impl::resourceExpired(TaskState* key)
{
    if (Transfer* t = find(key)) {
        t->resourceTimer = 0;
        finish(*t, makeURLError(URLErrorTimedOut, t->request.url));
    }
}

void SessionEngine::Impl::closeEasy(Transfer& t)
{
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    if (t.headerList) {
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }
    if (t.resolveList) {
        curl_slist_free_all(t.resolveList);
        t.resolveList = nullptr;
    }
    if (t.bodyFile) {
        std::fclose(t.bodyFile);
        t.bodyFile = nullptr;
    }
    t.bodyReader.reset();
}

void SessionEngine::Impl::startHop(Transfer& t)
{
    closeEasy(t);
    ++t.hop;
    t.status = 0;
    t.fields.clear();
    t.headerBytes = 0;
    t.headersDone = false;
    t.bodyToDelegate = false;
    t.redirectResponse.reset();
    t.localError.reset();
    t.awaiting = false;
    t.writePaused = false;
    t.heldDone.reset();
    t.mixed.reset();
    t.stash.clear();
    t.hasBody = false;
    t.bodyOffset = 0;
    t.bodyLength = -1;
    t.totalSent = 0;
    if (t.hop > 1) {
        // The first hop's request is the task's current one already: no second copy of its body.
        std::lock_guard lock(t.state->mutex);
        t.state->currentRequest = t.request;
    }

    t.url = parseURL(t.request.url);
    if (!t.url.ok || (t.url.scheme != "http" && t.url.scheme != "https" && t.url.scheme != "file")
        || (t.url.scheme != "file" && t.url.host.empty())) {
        finish(t, makeURLError(URLErrorUnsupportedURL, t.request.url));
        return;
    }
    t.http = t.url.scheme != "file";
    if (t.http) {
        bool unresolvable = false;
        {
            std::lock_guard lock(g_hooksMutex);
            auto it = g_resolverOverrides.find(t.url.host);
            if (it != g_resolverOverrides.end()) {
                if (!it->second) {
                    unresolvable = true;
                } else {
                    std::string entry = t.url.host + ":" + std::to_string(t.url.port) + ":" + *it->second;
                    t.resolveList = curl_slist_append(nullptr, entry.c_str());
                }
            }
        }
        if (unresolvable) {
            finish(t, makeURLError(URLErrorCannotFindHost, t.request.url));
            return;
        }
    }

    // The request body.
    if (t.request.bodyKind == URLRequest::BodyKind::Bytes) {
        t.hasBody = true;
        t.bodyLength = static_cast<int64_t>(t.request.body.size());
    } else if (t.request.bodyKind == URLRequest::BodyKind::Pieces) {
        t.hasBody = true;
        t.bodyReader = std::make_unique<BodyPieceReader>(t.request.bodyPieces);
        t.bodyLength = t.request.bodyPiecesLength();
    } else if (t.request.bodyKind == URLRequest::BodyKind::StreamFromFile) {
        t.hasBody = true;
        t.bodyFile = std::fopen(t.request.bodyFilePath.c_str(), "rb");
        if (!t.bodyFile) {
            finish(t, makeURLError(URLErrorFileDoesNotExist, t.request.url));
            return;
        }
        t.bodyLength = -1;
        struct stat st {};
        if (t.state->uploadFromFile && ::fstat(fileno(t.bodyFile), &st) == 0)
            t.bodyLength = st.st_size;
        if (auto length = t.request.headerValue("Content-Length")) {
            char* end = nullptr;
            long long n = std::strtoll(length->c_str(), &end, 10);
            if (end && *end == '\0' && n >= 0 && !length->empty())
                t.bodyLength = n;
        }
    }
    {
        std::lock_guard lock(t.state->mutex);
        t.state->bytesExpectedToSend = t.hasBody ? t.bodyLength : 0;
        t.state->bytesSent = 0;
    }

    if (!t.http) {
        struct stat st {};
        if (::stat(t.url.path.c_str(), &st) != 0) {
            finish(t, makeURLError(URLErrorFileDoesNotExist, t.request.url));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            finish(t, makeURLError(URLErrorFileIsDirectory, t.request.url));
            return;
        }
        if (::access(t.url.path.c_str(), R_OK) != 0) {
            finish(t, makeURLError(URLErrorNoPermissionsToReadFile, t.request.url));
            return;
        }
        URLResponse response;
        response.url = t.request.url;
        response.isHTTP = false;
        response.expectedContentLength = st.st_size;
        response.mimeType = mimeTypeForPath(t.url.path);
        setUpEasy(t);
        deliverFinalResponse(t, std::move(response));
        if (t.easy)
            curl_multi_add_handle(multi, t.easy);
        return;
    }
    setUpEasy(t);
    curl_multi_add_handle(multi, t.easy);
    updatePause(t);
}

void SessionEngine::Impl::setUpEasy(Transfer& t)
{
    CURL* e = curl_easy_init();
    t.easy = e;
    const URLRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Our own timers on the process clock govern; libcurl's only as a far backstop.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 7L * 24 * 3600 * 1000);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(static_cast<uintptr_t>(t.serial)));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
    {
        std::lock_guard lock(g_hooksMutex);
        if (!g_caBundle.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, g_caBundle.c_str());
    }
    if (t.resolveList)
        curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolveList);
    if (t.unverified) {
        // Trusted by the delegate for this task only: never shared with another task.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        if (!t.pinnedKey.empty())
            curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, t.pinnedKey.c_str());
    }
    if (!t.http)
        return;

    // Header fields: the request's, the configuration's extra ones, cookies; the session owns
    // Host, Content-Length, Connection and Transfer-Encoding.
    std::map<std::string, std::string> headers;
    auto has = [&](const char* name) {
        for (const auto& [k, v] : headers)
            if (iequals(k, name))
                return true;
        return false;
    };
    for (const auto& [name, value] : r.headers) {
        if (iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Connection")
            || iequals(name, "Transfer-Encoding"))
            continue;
        headers[name] = value;
    }
    for (const auto& [name, value] : t.session->configuration.HTTPAdditionalHeaders) {
        if (!has(name.c_str()) && !iequals(name, "Host") && !iequals(name, "Content-Length") && !iequals(name, "Connection"))
            headers[name] = value;
    }
    std::string acceptEncoding = "gzip, deflate, br";
    std::string callerCookie;
    curl_slist* list = nullptr;
    bool contentType = false, expect = false;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Accept-Encoding")) {
            acceptEncoding = value;
            continue;
        }
        if (iequals(name, "Cookie")) {
            callerCookie = value;
            continue;
        }
        if (iequals(name, "Content-Type"))
            contentType = true;
        if (iequals(name, "Expect"))
            expect = true;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    if (t.resumeOffset > 0) {
        std::string validator;
        {
            std::lock_guard lock(t.state->mutex);
            validator = t.state->validator;
        }
        list = curl_slist_append(list, ("Range: bytes=" + std::to_string(t.resumeOffset) + "-").c_str());
        list = curl_slist_append(list, ("If-Range: " + validator).c_str());
    }
    std::string storeCookies = CookieStore::shared()->cookieHeaderForURL(r.url);
    std::string cookie = callerCookie;
    if (!storeCookies.empty())
        cookie = cookie.empty() ? storeCookies : cookie + "; " + storeCookies;
    if (!cookie.empty())
        list = curl_slist_append(list, ("Cookie: " + cookie).c_str());
    if (!contentType)
        list = curl_slist_append(list, "Content-Type:");
    if (!expect)
        list = curl_slist_append(list, "Expect:");
    t.headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());

    const std::string& method = r.method.empty() ? std::string("GET") : r.method;
    if (t.hasBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::readCallback);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::seekCallback);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
        if (method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (method != "GET")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

size_t SessionEngine::Impl::headerCallback(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.lastActivity = core::clock().now();
    if (!t.http)
        return length;
    std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        t.fields.clear();
        t.headerBytes = length;
        t.status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                t.status = std::atoi(std::string(code).c_str());
        }
        if (t.status == 0) {
            t.localError = makeURLError(URLErrorCannotParseResponse, t.request.url);
            return 0;
        }
        return length;
    }
    t.headerBytes += length;
    if (t.headerBytes > kMaxHeaderBytes) {
        t.localError = makeURLError(URLErrorCannotParseResponse, t.request.url);
        return 0;
    }
    std::string text = trim(line);
    if (text.empty()) {
        if (t.status >= 100 && t.status < 200)
            return length; // an interim answer: the final one follows
        SessionEngine::shared().m_impl->headersComplete(t);
        return t.localError ? 0 : length;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t.fields.empty()) {
        t.fields.back().second += " " + text;
        return length;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return length;
    t.fields.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
    return length;
}

void SessionEngine::Impl::headersComplete(Transfer& t)
{
    t.headersDone = true;
    URLResponse response;
    response.url = t.request.url;
    response.isHTTP = true;
    response.statusCode = t.status;
    fillHeaderFields(response, t.fields);

    std::vector<std::string> setCookies;
    for (const auto& [name, value] : t.fields) {
        if (iequals(name, "Set-Cookie"))
            setCookies.push_back(value);
    }
    if (!setCookies.empty())
        CookieStore::shared()->storeResponseCookies(t.request.url, setCookies);

    static const std::set<int> redirectCodes { 301, 302, 303, 307, 308 };
    auto location = response.valueForHTTPHeaderField("Location");
    if (redirectCodes.count(t.status) && location) {
        auto target = resolveURL(t.request.url, *location);
        auto parsed = target ? parseURL(*target) : ParsedURL {};
        if (!target || !parsed.ok || (parsed.scheme != "http" && parsed.scheme != "https")) {
            t.localError = makeURLError(URLErrorUnsupportedURL, target ? *target : *location);
            return;
        }
        if (++t.redirects > kMaxRedirects) {
            t.localError = makeURLError(URLErrorHTTPTooManyRedirects, t.request.url);
            return;
        }
        URLRequest proposed = t.request;
        proposed.url = *target;
        bool toGet = ((t.status == 301 || t.status == 302) && t.request.method == "POST") || t.status == 303;
        if (toGet) {
            proposed.method = "GET";
            proposed.bodyKind = URLRequest::BodyKind::None;
            proposed.body.clear();
            proposed.bodyFilePath.clear();
            proposed.bodyPieces.clear();
            for (auto it = proposed.headers.begin(); it != proposed.headers.end();) {
                if (iequals(it->first, "Content-Type") || iequals(it->first, "Content-Length"))
                    it = proposed.headers.erase(it);
                else
                    ++it;
            }
        }
        if (parsed.scheme != t.url.scheme || parsed.host != t.url.host || parsed.port != t.url.port) {
            for (auto it = proposed.headers.begin(); it != proposed.headers.end();) {
                if (iequals(it->first, "Authorization") || iequals(it->first, "Cookie"))
                    it = proposed.headers.erase(it);
                else
                    ++it;
            }
        }
        askRedirect(t, std::move(response), std::move(proposed));
        return;
    }
    deliverFinalResponse(t, std::move(response));
}

void SessionEngine::Impl::askRedirect(Transfer& t, URLResponse response, URLRequest proposed)
{
    t.awaiting = true;
    t.redirectResponse = response;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    auto completion = makeAnswer<std::optional<URLRequest>>(
        [key, hop, state = t.state](std::optional<URLRequest> request) {
            SessionEngine::shared().post([key, hop, state, request = std::move(request)] {
                SessionEngine::shared().m_impl->answerRedirect(key, hop, request);
            });
        },
        [key, hop, state = t.state, proposed] {
            SessionEngine::shared().post([key, hop, state, proposed] {
                SessionEngine::shared().m_impl->answerRedirect(key, hop, proposed);
            });
        });
    t.session->deliver(
        [task, response = std::move(response), proposed = std::move(proposed), completion](URLSession& s, URLSessionDelegate& d) {
            d.willPerformHTTPRedirection(s, *task, response, proposed, completion);
        },
        DeliveryKind::NeedsAnswer);
}

void SessionEngine::Impl::answerRedirect(TaskState* key, uint64_t hop, std::optional<URLRequest> request)
{
    Transfer* t = find(key);
    if (!t || t->hop != hop || !t->redirectResponse)
        return;
    if (request) {
        t->request = std::move(*request);
        t->lastActivity = core::clock().now();
        startHop(*t);
        return;
    }
    // Refused: the redirect response and its body are the task's final ones.
    t->awaiting = false;
    URLResponse response = std::move(*t->redirectResponse);
    t->redirectResponse.reset();
    deliverFinalResponse(*t, std::move(response));
    if (!t->awaiting)
        resumeReading(*t);
}

void SessionEngine::Impl::deliverFinalResponse(Transfer& t, URLResponse response)
{
    {
        std::lock_guard lock(t.state->mutex);
        t.state->response = response;
        t.state->bytesExpectedToReceive = response.expectedContentLength;
    }
    t.expected = response.expectedContentLength;
    t.bodyToDelegate = true;
    t.httpResponse = response;
    if (t.kind == URLSessionTaskKind::Download && t.resumeOffset > 0 && response.statusCode == 206) {
        // A resumption the server accepted: the bytes continue the earlier file.
        closeOut(t);
        t.out = std::fopen(t.tempPath.c_str(), "ab");
        if (!t.out) {
            t.localError = makeURLError(URLErrorCannotWriteToFile, t.request.url);
            return;
        }
        t.received = t.resumeOffset;
        if (t.expected >= 0)
            t.expected += t.resumeOffset;
        {
            std::lock_guard lock(t.state->mutex);
            t.state->bytesExpectedToReceive = t.expected;
        }
        t.resumeOffset = 0;
        recordDownload(t, response);
        return;
    }
    if (t.kind == URLSessionTaskKind::Download) {
        std::string dir = files::Container::tmpDir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string pattern = dir + "/CFNetworkDownload_XXXXXX.tmp";
        int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) {
            t.localError = makeURLError(URLErrorCannotCreateFile, t.request.url);
            return;
        }
        closeOut(t, t.tempPath);
        t.out = ::fdopen(fd, "wb");
        if (!t.out) {
            ::close(fd);
            ::unlink(pattern.c_str());
            t.localError = makeURLError(URLErrorCannotCreateFile, t.request.url);
            return;
        }
        t.tempPath = pattern;
        t.received = 0;
        t.resumeOffset = 0;
        recordDownload(t, response);
        return;
    }
    if (response.isHTTP && response.mimeType == "multipart/x-mixed-replace") {
        std::string mime, charset, boundary;
        parseContentType(response.valueForHTTPHeaderField("Content-Type").value_or(""), mime, charset, &boundary);
        if (!boundary.empty())
            t.mixed = std::make_unique<MixedReplaceParser>(boundary);
    }
    t.awaiting = true;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    auto completion = makeAnswer<URLSessionResponseDisposition>(
        [key, hop, state = t.state](URLSessionResponseDisposition disposition) {
            SessionEngine::shared().post(
                [key, hop, state, disposition] { SessionEngine::shared().m_impl->answerResponse(key, hop, disposition); });
        },
        [key, hop, state = t.state] {
            SessionEngine::shared().post([key, hop, state] {
                SessionEngine::shared().m_impl->answerResponse(key, hop, URLSessionResponseDisposition::Allow);
            });
        });
    t.session->deliver([task, response = std::move(response), completion](URLSession& s, URLSessionDelegate& d) {
        d.didReceiveResponse(s, *task, response, completion);
    },
        DeliveryKind::NeedsAnswer);
}

void SessionEngine::Impl::recordDownload(Transfer& t, const URLResponse& response)
{
    if (!t.session->configuration.isBackground())
        return;
    {
        std::lock_guard lock(t.state->mutex);
        t.state->downloadPath = t.tempPath;
        t.state->validator = response.valueForHTTPHeaderField("ETag").value_or(
            response.valueForHTTPHeaderField("Last-Modified").value_or(""));
    }
    TaskRecords::write(*t.session, *t.task, *t.state);
}

void SessionEngine::Impl::answerResponse(TaskState* key, uint64_t hop, URLSessionResponseDisposition disposition)
{
    Transfer* t = find(key);
    if (!t || t->hop != hop || !t->awaiting || t->redirectResponse)
        return;
    if (disposition != URLSessionResponseDisposition::Allow) {
        finish(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    t->awaiting = false;
    t->lastActivity = core::clock().now();
    resumeReading(*t);
}

void SessionEngine::Impl::resumeReading(Transfer& t)
{
    if (!t.stash.empty() && t.bodyToDelegate && !t.userPaused) {
        std::string bytes = std::move(t.stash);
        t.stash.clear();
        if (!consume(t, bytes.data(), bytes.size()) && !t.localError)
            t.localError = makeURLError(URLErrorCannotWriteToFile, t.request.url);
    }
    if (t.localError && !t.heldDone) {
        finish(t, t.localError);
        return;
    }
    if (t.heldDone) {
        CURLcode code = *t.heldDone;
        t.heldDone.reset();
        onDone(t, code);
        return;
    }
    updatePause(t);
}

void SessionEngine::Impl::updatePause(Transfer& t)
{
    if (!t.easy)
        return;
    bool pause = t.userPaused || t.holdPaused;
    if (pause) {
        curl_easy_pause(t.easy, CURLPAUSE_ALL);
        return;
    }
    if (t.awaiting || t.backlogPaused)
        return; // the write callback keeps it paused until the answer or the drain
    t.writePaused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void SessionEngine::Impl::deliverData(Transfer& t, std::string bytes)
{
    auto task = t.task;
    size_t size = bytes.size();
    t.session->deliver([task, bytes = std::move(bytes)](URLSession& s, URLSessionDelegate& d) { d.didReceiveData(s, *task, bytes); },
        DeliveryKind::Data, size);
}

void SessionEngine::Impl::deliverProgress(Transfer& t, const std::shared_ptr<ProgressSlot>& slot, bool upload, int64_t bytes, int64_t total,
    int64_t expected)
{
    {
        std::lock_guard lock(slot->mutex);
        slot->bytes += bytes;
        slot->total = total;
        slot->expected = expected;
        if (slot->queued)
            return;
        slot->queued = true;
    }
    auto task = t.task;
    auto ticket = std::make_shared<ProgressTicket>(slot);
    t.session->deliver([task, ticket, upload](URLSession& s, URLSessionDelegate& d) {
        auto totals = ticket->take();
        if (upload)
            d.didSendBodyData(s, *task, totals.bytes, totals.total, totals.expected);
        else
            d.didWriteData(s, *task, totals.bytes, totals.total, totals.expected);
    },
        DeliveryKind::Progress);
}

size_t SessionEngine::Impl::writeCallback(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.lastActivity = core::clock().now();
    if (t.awaiting || t.userPaused || t.holdPaused || t.backlogPaused) {
        if (!t.http) {
            // libcurl's file reader cannot pause: keep the bytes until the answer.
            t.stash.append(data, length);
            return length;
        }
        t.writePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.bodyToDelegate)
        return length;
    return SessionEngine::shared().m_impl->consume(t, data, length) ? length : 0;
}

bool SessionEngine::Impl::consume(Transfer& t, const char* data, size_t length)
{
    auto* impl = this;
    t.received += static_cast<int64_t>(length);
    {
        std::lock_guard lock(t.state->mutex);
        t.state->bytesReceived = t.received;
    }
    if (t.kind == URLSessionTaskKind::Download) {
        if (!t.out || t.sink->failed) {
            t.localError = makeURLError(URLErrorCannotWriteToFile, t.request.url);
            return false;
        }
        auto sink = t.sink;
        auto queued = sink->queued += static_cast<int64_t>(length);
        std::weak_ptr<TaskState> weak = t.state;
        writerQueue->async([file = t.out, sink, weak, block = std::string(data, length)] {
            if (!sink->failed && std::fwrite(block.data(), 1, block.size(), file) != block.size())
                sink->failed = true;
            auto left = sink->queued -= static_cast<int64_t>(block.size());
            if (left <= static_cast<int64_t>(kBacklogResume) && sink->resumeWanted.exchange(false)) {
                if (auto state = weak.lock())
                    SessionEngine::shared().post([state] {
                        auto* impl = SessionEngine::shared().m_impl;
                        if (Transfer* t = impl->find(state.get()); t && t->backlogPaused) {
                            t->backlogPaused = false;
                            impl->updatePause(*t);
                        }
                    });
            }
        });
        if (queued >= static_cast<int64_t>(kBacklogLimit)) {
            t.backlogPaused = true;
            sink->resumeWanted = true;
        }
        impl->deliverProgress(t, t.writeProgress, false, static_cast<int64_t>(length), t.received, t.expected);
    } else if (t.mixed) {
        auto task = t.task;
        auto base = *t.httpResponse;
        t.mixed->feed(
            data, length,
            [&](const MixedReplaceParser::Fields& fields) {
                URLResponse part;
                part.url = base.url;
                part.isHTTP = true;
                part.statusCode = base.statusCode;
                fillHeaderFields(part, fields);
                {
                    std::lock_guard lock(t.state->mutex);
                    t.state->response = part;
                }
                std::weak_ptr<URLSessionTask> weak = task;
                auto completion = makeAnswer<URLSessionResponseDisposition>(
                    [weak](URLSessionResponseDisposition disposition) {
                        if (disposition == URLSessionResponseDisposition::Cancel)
                            if (auto strong = weak.lock())
                                strong->cancel();
                    },
                    [] { });
                t.session->deliver([task, part, completion](URLSession& s, URLSessionDelegate& d) {
                    d.didReceiveResponse(s, *task, part, completion);
                },
                    DeliveryKind::Event);
            },
            [&](std::string bytes) { impl->deliverData(t, std::move(bytes)); });
    } else {
        impl->deliverData(t, std::string(data, length));
    }
    {
        std::lock_guard lock(t.session->mutex);
        if (!t.session->configuration.isBackground() && t.session->holding && t.session->heldBytes >= kHeldBytesLimit)
            t.holdPaused = true;
        // libcurl's file reader cannot pause; file:// bytes are read whole.
        if (t.http && !t.session->holding && t.session->heldBytes >= kBacklogLimit) {
            t.backlogPaused = true;
            t.session->backlogWaiting = true;
        }
    }
    return true;
}

size_t SessionEngine::Impl::readCallback(char* buffer, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    size_t capacity = size * count;
    t.lastActivity = core::clock().now();
    size_t n = 0;
    if (t.bodyReader) {
        auto got = t.bodyReader->read(buffer, capacity);
        if (!got) {
            t.localError = makeURLError(URLErrorRequestBodyStreamExhausted, t.request.url);
            return CURL_READFUNC_ABORT;
        }
        n = *got;
    } else if (t.bodyFile) {
        n = std::fread(buffer, 1, capacity, t.bodyFile);
        if (n == 0 && std::ferror(t.bodyFile))
            return CURL_READFUNC_ABORT;
    } else {
        const std::string& bytes = t.request.body;
        size_t left = bytes.size() - std::min(bytes.size(), static_cast<size_t>(t.bodyOffset));
        n = std::min(left, capacity);
        std::memcpy(buffer, bytes.data() + t.bodyOffset, n);
    }
    t.bodyOffset += static_cast<int64_t>(n);
    if (n > 0) {
        t.totalSent += static_cast<int64_t>(n);
        {
            std::lock_guard lock(t.state->mutex);
            t.state->bytesSent = t.totalSent;
        }
        SessionEngine::shared().m_impl->deliverProgress(t, t.sendProgress, true, static_cast<int64_t>(n), t.totalSent, t.bodyLength);
    }
    return n;
}

int SessionEngine::Impl::seekCallback(void* user, curl_off_t offset, int origin)
{
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    if (t.bodyReader) {
        if (!t.bodyReader->seek(offset))
            return CURL_SEEKFUNC_FAIL;
    } else if (t.bodyFile) {
        if (std::fseek(t.bodyFile, static_cast<long>(offset), SEEK_SET) != 0)
            return CURL_SEEKFUNC_FAIL;
    } else if (static_cast<size_t>(offset) > t.request.body.size()) {
        return CURL_SEEKFUNC_FAIL;
    }
    t.bodyOffset = offset;
    t.totalSent = offset;
    return CURL_SEEKFUNC_OK;
}

void SessionEngine::Impl::closeOut(Transfer& t, std::string unlinkPath)
{
    FILE* file = std::exchange(t.out, nullptr);
    if (!file && unlinkPath.empty())
        return;
    writerQueue->async([file, unlinkPath = std::move(unlinkPath)] {
        if (file)
            std::fclose(file);
        if (!unlinkPath.empty())
            ::unlink(unlinkPath.c_str());
    });
}

void SessionEngine::Impl::downloadClosed(TaskState* key, bool ok)
{
    Transfer* t = find(key);
    if (!t || !t->closing)
        return; // cancelled meanwhile: finish() has removed the file
    t->closing = false;
    if (!ok) {
        finish(*t, makeURLError(URLErrorCannotWriteToFile, t->request.url));
        return;
    }
    finishDownload(*t);
}

void SessionEngine::Impl::finishDownload(Transfer& t)
{
    auto task = t.task;
    std::string path = t.tempPath;
    t.tempPath.clear();
    if (t.session->configuration.isBackground()) {
        {
            std::lock_guard lock(t.state->mutex);
            t.state->restoredFinished = true;
            t.state->downloadPath = path;
        }
        TaskRecords::write(*t.session, *t.task, *t.state);
    }
    t.session->deliver([task, path](URLSession& s, URLSessionDelegate& d) {
        d.didFinishDownloadingToURL(s, *task, path);
        ::unlink(path.c_str());
    },
        DeliveryKind::Event);
    finish(t, std::nullopt);
}

void SessionEngine::Impl::onDone(Transfer& t, CURLcode code)
{
    if (t.awaiting) {
        t.heldDone = code;
        return;
    }
    if (t.localError) {
        finish(t, t.localError);
        return;
    }
    if (code == CURLE_OK) {
        if (t.mixed) {
            t.mixed->finish([&](std::string bytes) { deliverData(t, std::move(bytes)); });
        }
        if (!t.bodyToDelegate && t.http) {
            finish(t, makeURLError(URLErrorCannotParseResponse, t.request.url));
            return;
        }
        if (t.kind == URLSessionTaskKind::Download && t.out) {
            // The rest once the writer has flushed and closed the file.
            t.closing = true;
            std::weak_ptr<TaskState> weak = t.state;
            TaskState* key = t.state.get();
            writerQueue->async([file = std::exchange(t.out, nullptr), sink = t.sink, weak, key] {
                bool ok = !sink->failed && std::fflush(file) == 0;
                ok = std::fclose(file) == 0 && ok;
                if (auto state = weak.lock())
                    SessionEngine::shared().post([state, key, ok] { SessionEngine::shared().m_impl->downloadClosed(key, ok); });
            });
            return;
        }
        finish(t, std::nullopt);
        return;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION && !t.unverified) {
        askTrust(t);
        return;
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && t.http) {
        // An answer without a status line (HTTP/0.9 to libcurl).
        finish(t, makeURLError(URLErrorCannotParseResponse, t.request.url));
        return;
    }
    bool expired = false;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verify = 0;
        curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        expired = verify == kX509CertHasExpired;
    }
    finish(t, makeURLError(urlErrorCodeForCurlCode(code, expired), t.request.url));
}

static int sslExDataIndex()
{
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

CURLcode SessionEngine::Impl::sslContextCallback(CURL*, void* sslContext, void* user)
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // The transfer's serial, not its address: the context may outlive the transfer.
    SSL_CTX_set_ex_data(context, sslExDataIndex(), user);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &Impl::verifyCallback);
    return CURLE_OK;
}

int SessionEngine::Impl::verifyCallback(int preverified, X509_STORE_CTX* store)
{
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return preverified;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl)
        return preverified;
    auto serial = reinterpret_cast<uintptr_t>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslExDataIndex()));
    auto* impl = SessionEngine::shared().m_impl;
    auto it = impl->bySerial.find(serial);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (it == impl->bySerial.end() || !cert)
        return preverified;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, cert)) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        it->second->seenCertificatePEM.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return preverified;
}

void SessionEngine::Impl::askTrust(Transfer& t)
{
    auto trust = std::make_shared<ServerTrust>();
    trust->host = t.url.host;
    trust->port = t.url.port;
    long verify = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    trust->errorCode = verify == kX509CertHasExpired ? URLErrorServerCertificateHasBadDate : URLErrorServerCertificateUntrusted;
    trust->reason = X509_verify_cert_error_string(verify);
    t.trustError = trust->errorCode;
    trust->certificatePEM = t.seenCertificatePEM;
    trust->publicKeyPin = publicKeyPin(trust->certificatePEM);
    closeEasy(t);
    t.awaiting = true;
    t.redirectResponse.reset();
    URLAuthenticationChallenge challenge;
    challenge.protectionSpace = URLProtectionSpace { trust->host, trust->port, "https", NSURLAuthenticationMethodServerTrust };
    challenge.serverTrust = trust;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    auto completion = makeAnswer<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
        [key, hop, state = t.state](URLSessionAuthChallengeDisposition disposition, std::optional<URLCredential> credential) {
            SessionEngine::shared().post([key, hop, state, disposition, credential] {
                SessionEngine::shared().m_impl->answerTrust(key, hop, disposition, credential);
            });
        },
        [key, hop, state = t.state] {
            SessionEngine::shared().post([key, hop, state] {
                SessionEngine::shared().m_impl->answerTrust(key, hop, URLSessionAuthChallengeDisposition::PerformDefaultHandling,
                    std::nullopt);
            });
        });
    t.pinnedKey = trust->publicKeyPin;
    t.session->deliver([task, challenge, completion](URLSession& s, URLSessionDelegate& d) {
        d.didReceiveChallenge(s, *task, challenge, completion);
    },
        DeliveryKind::NeedsAnswer);
}

void SessionEngine::Impl::answerTrust(TaskState* key, uint64_t hop, URLSessionAuthChallengeDisposition disposition,
    std::optional<URLCredential> credential)
{
    Transfer* t = find(key);
    if (!t || t->hop != hop || !t->awaiting || t->easy)
        return;
    t->awaiting = false;
    if (disposition == URLSessionAuthChallengeDisposition::UseCredential && credential) {
        t->unverified = true;
        if (!credential->trustedPublicKeyPin.empty())
            t->pinnedKey = credential->trustedPublicKeyPin;
        t->lastActivity = core::clock().now();
        startHop(*t);
        return;
    }
    if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
        finish(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    t->pinnedKey.clear();
    finish(*t, makeURLError(t->trustError, t->request.url));
}

void SessionEngine::Impl::releaseHost(Transfer& t)
{
    if (!t.countedForHost)
        return;
    t.countedForHost = false;
    auto it = hostCounts.find(t.hostKey);
    if (it != hostCounts.end() && --it->second <= 0)
        hostCounts.erase(it);
}

void SessionEngine::Impl::startWaiting()
{
    auto pendingTasks = std::move(waiting);
    waiting.clear();
    for (auto& task : pendingTasks)
        startTransfer(task);
}

void SessionEngine::Impl::finish(Transfer& t, std::optional<core::Error> error)
{
    closeEasy(t);
    if (t.idleTimer && t.idleClock)
        t.idleClock->cancel(t.idleTimer);
    if (t.resourceTimer && t.resourceClock)
        t.resourceClock->cancel(t.resourceTimer);
    t.idleClock.reset();
    t.resourceClock.reset();
    t.closing = false;
    closeOut(t, std::exchange(t.tempPath, std::string()));
    auto task = t.task;
    auto state = t.state;
    {
        std::lock_guard lock(state->mutex);
        state->state = URLSessionTaskState::Completed;
        state->error = error;
    }
    bool background = state->session->configuration.isBackground();
    auto session = state->session;
    state->session->deliver([task, error, background, session](URLSession& s, URLSessionDelegate& d) {
        d.didCompleteWithError(s, *task, error);
        if (background)
            TaskRecords::remove(*session, task->taskIdentifier());
    },
        DeliveryKind::Event);
    releaseHost(t);
    bySerial.erase(t.serial);
    auto owned = std::move(transfers[state.get()]);
    transfers.erase(state.get());
    --g_activeTransfers;
    state->session->taskCompleted(task->taskIdentifier());
    owned.reset();
    startWaiting();
}

}
