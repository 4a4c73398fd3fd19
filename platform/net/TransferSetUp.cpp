#include "platform/net/SessionEngineInternal.h"

#include "platform/core/Strings.h"
#include "platform/net/CookieStore.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::net {

ParsedURL parseURL(const std::string& url)
{
    ParsedURL p;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            p.scheme = core::toLower(part);
            curl_free(part);
            p.ok = true;
        }
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            p.host = core::toLower(part);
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

namespace {

// The extension counts only when its dot follows the last slash, so "/dir.d/file" yields
// application/octet-stream. The lookup is case-insensitive, so "IMG.PNG" gives image/png.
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
    auto it = types.find(core::toLower(path.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Test hooks: host -> address, or nullopt for a name that cannot be resolved.
std::mutex g_resolverMutex;
// Keys are lowercased by the setter, and lookups use parseURL's lowercased host.
std::map<std::string, std::optional<std::string>> g_resolverOverrides;

}

// A nullopt address makes the host fail with CannotFindHost. Overrides are read at the start of
// each hop.
void SessionEngine::setResolverOverride(const std::string& host, std::optional<std::string> address)
{
    std::lock_guard lock(g_resolverMutex);
    g_resolverOverrides[core::toLower(host)] = std::move(address);
}

void SessionEngine::clearResolverOverrides()
{
    std::lock_guard lock(g_resolverMutex);
    g_resolverOverrides.clear();
}

// Closes the previous easy handle and increments hop, which voids any delegate answer still
// pending for the old hop.
void SessionEngine::Impl::startHop(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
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
    // file URLs may have an empty host; http and https need one.
    if (!t.url.ok || (t.url.scheme != "http" && t.url.scheme != "https" && t.url.scheme != "file")
        || (t.url.scheme != "file" && t.url.host.empty())) {
        finish(t, makeURLError(URLErrorUnsupportedURL, t.request.url));
        return;
    }
    t.http = t.url.scheme != "file";
    if (t.http) {
        bool unresolvable = false;
        {
            std::lock_guard lock(g_resolverMutex);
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
        // The length of a byte body is its size; pieces report their own total.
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
        // A streamed file's length starts unknown (-1). It is taken from fstat only for uploads
        // from a file, and a valid Content-Length header overrides both.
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
        // Without a body, zero bytes are expected to be sent.
        t.state->bytesExpectedToSend = t.hasBody ? t.bodyLength : 0;
        t.state->bytesSent = 0;
    }

    if (!t.http) {
        struct stat st {};
        // These checks run before libcurl so that each failure gets its own error code.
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
        // The response goes out before the handle is added, so the first bytes find bodyToDelegate
        // set, or find awaiting set and get stashed. The handle is added only if delivery left
        // t.easy in place.
        setUpEasy(t);
        deliverFinalResponse(t, std::move(response));
        if (t.easy)
            addHandle(t);
        return;
    }
    setUpEasy(t);
    // Applies any pause requested before the handle was running.
    if (addHandle(t))
        updatePause(t);
}

void SessionEngine::Impl::setUpEasy(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    CURL* e = curl_easy_init();
    t.easy = e;
    const URLRequest& r = t.request;
    // libcurl keeps &t, so the Transfer must stay at this address while the handle lives.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Redirects are not followed by libcurl; headersComplete handles them so the delegate can
    // intervene.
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
    // The serial, not the pointer, is passed to the SSL callback.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(static_cast<uintptr_t>(t.serial)));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
    if (std::string bundle = trustAnchorBundle(); !bundle.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
    if (t.resolveList)
        curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolveList);
    if (t.unverified) {
        // Trusted by the delegate for this task only: never shared with another task.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        // A fresh, non-reusable connection keeps the unchecked connection out of libcurl's pool.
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
    // The map is keyed by exact spelling, so has() compares case-insensitively to let a request
    // header win over a configuration one spelled differently.
    auto has = [&](const char* name) {
        for (const auto& [k, v] : headers)
            if (equalsIgnoringCase(k, name))
                return true;
        return false;
    };
    for (const auto& [name, value] : r.headers) {
        if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection")
            || equalsIgnoringCase(name, "Transfer-Encoding"))
            continue;
        headers[name] = value;
    }
    for (const auto& [name, value] : t.session->configuration.HTTPAdditionalHeaders) {
        if (!has(name.c_str()) && !equalsIgnoringCase(name, "Host") && !equalsIgnoringCase(name, "Content-Length") && !equalsIgnoringCase(name, "Connection"))
            headers[name] = value;
    }
    std::string acceptEncoding = "gzip, deflate, br";
    std::string callerCookie;
    curl_slist* list = nullptr;
    bool contentType = false, expect = false;
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Accept-Encoding")) {
            acceptEncoding = value;
            continue;
        }
        if (equalsIgnoringCase(name, "Cookie")) {
            callerCookie = value;
            continue;
        }
        if (equalsIgnoringCase(name, "Content-Type"))
            contentType = true;
        if (equalsIgnoringCase(name, "Expect"))
            expect = true;
        // In libcurl, "Name;" sends a header with an empty value, while "Name:" would remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    if (t.resumeOffset > 0) {
        std::string validator;
        {
            std::lock_guard lock(t.state->mutex);
            validator = t.state->validator;
        }
        // Example: resumeOffset 1000 sends "Range: bytes=1000-". If-Range makes a server whose
        // resource changed answer 200, which restarts the file.
        list = curl_slist_append(list, ("Range: bytes=" + std::to_string(t.resumeOffset) + "-").c_str());
        list = curl_slist_append(list, ("If-Range: " + validator).c_str());
    }
    std::string storeCookies = CookieStore::shared()->cookieHeaderForURL(r.url);
    // The caller's cookies come first, then the store's, joined by "; ".
    std::string cookie = callerCookie;
    if (!storeCookies.empty())
        cookie = cookie.empty() ? storeCookies : cookie + "; " + storeCookies;
    if (!cookie.empty())
        list = curl_slist_append(list, ("Cookie: " + cookie).c_str());
    // The empty "Content-Type:" and "Expect:" lines suppress libcurl's default POST content type
    // and its Expect: 100-continue unless the caller set them.
    if (!contentType)
        list = curl_slist_append(list, "Content-Type:");
    if (!expect)
        list = curl_slist_append(list, "Expect:");
    t.headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());

    const std::string& method = r.method.empty() ? std::string("GET") : r.method;
    // With a body, libcurl reads it through readCallback, and CUSTOMREQUEST swaps the verb for PUT
    // and others. A bodyLength of -1 leaves the size unknown to libcurl.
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

// Each call carries one header line including its line ending. A status line clears the fields and
// byte count, so only the last block survives 1xx answers. Returning 0 aborts the transfer, and
// onDone later reports localError.
size_t SessionEngine::Impl::headerCallback(char* data, size_t size, size_t count, void* user)
{
    NV_ASSERT_NETWORK_THREAD();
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
            // Three digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2
            // 200" gives 200.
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
    // The limit counts all field lines since the current status line.
    if (t.headerBytes > kMaxHeaderBytes) {
        t.localError = makeURLError(URLErrorCannotParseResponse, t.request.url);
        return 0;
    }
    std::string text(core::trimWhitespace(line));
    if (text.empty()) {
        if (t.status >= 100 && t.status < 200)
            return length; // an interim answer: the final one follows
        SessionEngine::shared().m_impl->headersComplete(t);
        return t.localError ? 0 : length;
    }
    // A line starting with space or tab continues the previous field, joined with one space.
    if ((line[0] == ' ' || line[0] == '\t') && !t.fields.empty()) {
        t.fields.back().second += " " + text;
        return length;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return length;
    std::string_view field(text);
    t.fields.emplace_back(core::trimWhitespace(field.substr(0, colon)), core::trimWhitespace(field.substr(colon + 1)));
    return length;
}

size_t SessionEngine::Impl::writeCallback(char* data, size_t size, size_t count, void* user)
{
    NV_ASSERT_NETWORK_THREAD();
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.lastActivity = core::clock().now();
    // Any pause reason stops delivery. http transfers pause in libcurl and get the same bytes
    // again on resume.
    if (t.awaiting || t.userPaused || t.holdPaused || t.backlogPaused) {
        if (!t.http) {
            // libcurl's file reader cannot pause: keep the bytes until the answer.
            t.stash.append(data, length);
            return length;
        }
        t.writePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Before the final response, body bytes are dropped; this covers the bodies of redirect
    // responses.
    if (!t.bodyToDelegate)
        return length;
    return SessionEngine::shared().m_impl->consume(t, data, length) ? length : 0;
}

// Fills libcurl's buffer from a piece reader, a file or the in-memory body. A return of 0 ends the
// body, and progress is reported only for nonzero reads.
size_t SessionEngine::Impl::readCallback(char* buffer, size_t size, size_t count, void* user)
{
    NV_ASSERT_NETWORK_THREAD();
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
        // Clamped so that an offset past the end yields 0 rather than wrapping.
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

// libcurl calls this when it must send the body again. Only absolute, non-negative offsets are
// accepted, and CANTSEEK lets libcurl try another way. totalSent restarts at the offset, e.g. a
// seek to 0 after 4096 bytes resets it to 0.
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

}
