/*
 * Turns the header lines libcurl collected for a transfer into a response, then either offers a
 * redirect to the delegate or delivers the final response and routes the body. Questions to the
 * delegate go out through the session's deliver with NeedsAnswer. Their answers are posted back to
 * the network thread and matched by TaskState address and hop number, so answers belonging to an
 * earlier hop are dropped. While a transfer is awaiting an answer, the write callback keeps it
 * paused and onDone parks the libcurl result in heldDone; resumeReading later replays any stashed
 * bytes and then that result. Body bytes pass through consume: a download goes to a temporary file
 * through writerQueue with a backlog limit, multipart/x-mixed-replace goes through a parser, and
 * anything else becomes data deliveries.
 */
#include "platform/net/SessionEngineInternal.h"

#include "platform/core/OnceCallback.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/net/CookieStore.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace platform::net {

// The mime type is the lowercased first ';' part. Parameters without '=' are skipped, names are
// lowercased, and one pair of surrounding quotes is stripped. Example: `Text/HTML;
// CharSet="utf-8"` gives mime "text/html" and charset "utf-8". The boundary is written only when
// the caller passes a pointer for it.
void parseContentType(const std::string& value, std::string& mime, std::string& charset, std::string* boundary)
{
    auto parts = core::split(value, ';');
    mime = core::toLower(core::trimWhitespace(parts.front()));
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view param = core::trimWhitespace(parts[i]);
        auto eq = param.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string name = core::toLower(core::trimWhitespace(param.substr(0, eq)));
        std::string v(core::trimWhitespace(param.substr(eq + 1)));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        if (name == "charset")
            charset = v;
        else if (name == "boundary" && boundary)
            *boundary = v;
    }
}

// Fields repeated under the same canonical name are joined with ", ". expectedContentLength stays
// -1, meaning unknown, unless a valid Content-Length is present and the body is not
// content-encoded, because a decoded body's size differs from the size on the wire.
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
    // An absent or empty encoding, or "identity" in any case, counts as not encoded.
    bool encoded = encoding && !encoding->empty() && !equalsIgnoringCase(core::trimWhitespace(*encoding), "identity");
    if (auto length = response.valueForHTTPHeaderField("Content-Length"); length && !encoded) {
        char* end = nullptr;
        long long n = std::strtoll(length->c_str(), &end, 10);
        // The whole value must be digits. For "12abc", end stops at 'a' and the length stays -1.
        // The empty check is needed because strtoll("") returns 0 with end already at '\0'.
        if (end && *end == '\0' && n >= 0 && !length->empty())
            response.expectedContentLength = n;
    }
}

// Reached from headerCallback on the blank line that ends a non-1xx header block. A return with
// localError set makes headerCallback return 0, which aborts the libcurl transfer.
void SessionEngine::Impl::headersComplete(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    t.headersDone = true;
    URLResponse response;
    response.url = t.request.url;
    response.isHTTP = true;
    response.statusCode = t.status;
    fillHeaderFields(response, t.fields);

    std::vector<std::string> setCookies;
    // Set-Cookie values come from the raw field list rather than the merged map, since joining
    // them with ", " would break cookies whose Expires dates contain commas. Cookies are stored
    // before any redirect, so the next hop's cookie header already includes them.
    for (const auto& [name, value] : t.fields) {
        if (equalsIgnoringCase(name, "Set-Cookie"))
            setCookies.push_back(value);
    }
    if (!setCookies.empty())
        CookieStore::shared()->storeResponseCookies(t.request.url, setCookies);

    static const std::set<int> redirectCodes { 301, 302, 303, 307, 308 };
    auto location = response.valueForHTTPHeaderField("Location");
    // A redirect status without a Location header is not followed; it falls through and is
    // delivered as the final response.
    if (redirectCodes.count(t.status) && location) {
        auto target = resolveURL(t.request.url, *location);
        auto parsed = target ? parseURL(*target) : ParsedURL {};
        // Only http and https targets are followed. The error names the resolved target when there
        // is one, otherwise the raw Location value.
        if (!target || !parsed.ok || (parsed.scheme != "http" && parsed.scheme != "https")) {
            t.localError = makeURLError(URLErrorUnsupportedURL, target ? *target : *location);
            return;
        }
        // redirects counts every hop of the task and is not reset per hop.
        if (++t.redirects > kMaxRedirects) {
            t.localError = makeURLError(URLErrorHTTPTooManyRedirects, t.request.url);
            return;
        }
        URLRequest proposed = t.request;
        proposed.url = *target;
        // A 303 always becomes GET, and 301/302 become GET only for POST. Example: a PUT answered
        // by 302, or any request answered by 307 or 308, keeps its method and body.
        bool toGet = ((t.status == 301 || t.status == 302) && t.request.method == "POST") || t.status == 303;
        if (toGet) {
            proposed.method = "GET";
            proposed.bodyKind = URLRequest::BodyKind::None;
            proposed.body.clear();
            proposed.bodyFilePath.clear();
            proposed.bodyPieces.clear();
            // With the body gone, its describing headers would be false, so they are removed.
            for (auto it = proposed.headers.begin(); it != proposed.headers.end();) {
                if (equalsIgnoringCase(it->first, "Content-Type") || equalsIgnoringCase(it->first, "Content-Length"))
                    it = proposed.headers.erase(it);
                else
                    ++it;
            }
        }
        if (parsed.scheme != t.url.scheme || parsed.host != t.url.host || parsed.port != t.url.port) {
            for (auto it = proposed.headers.begin(); it != proposed.headers.end();) {
                if (equalsIgnoringCase(it->first, "Authorization") || equalsIgnoringCase(it->first, "Cookie"))
                    it = proposed.headers.erase(it);
                else
                    ++it;
            }
        }
        // The proposal goes to the delegate, which may send back a different request or none at
        // all.
        askRedirect(t, std::move(response), std::move(proposed));
        return;
    }
    deliverFinalResponse(t, std::move(response));
}

// The response is kept in redirectResponse so that a refusal can deliver it as the final response.
// Both completion functions post back to the network thread: the first with the delegate's answer,
// the second with the unchanged proposal. Capturing the state shared_ptr keeps the TaskState
// alive, so its address, which serves as the key, cannot be reused by another transfer while an
// answer is in flight.
void SessionEngine::Impl::askRedirect(Transfer& t, URLResponse response, URLRequest proposed)
{
    t.awaiting = true;
    t.redirectResponse = response;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    auto completion = core::OnceCallback<std::optional<URLRequest>>(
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

// Ignores answers for a transfer that is gone, on a later hop, or with no redirect pending.
// Accepting starts a new hop, which increments hop and so voids any other answer for the old one.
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
    // deliverFinalResponse may ask the delegate about this response and set awaiting again. In
    // that case reading resumes from answerResponse instead.
    URLResponse response = std::move(*t->redirectResponse);
    t->redirectResponse.reset();
    deliverFinalResponse(*t, std::move(response));
    if (!t->awaiting)
        resumeReading(*t);
}

// Publishes the response under the state mutex for readers on other threads. Setting
// bodyToDelegate lets writeCallback start passing body bytes to consume.
void SessionEngine::Impl::deliverFinalResponse(Transfer& t, URLResponse response)
{
    NV_ASSERT_NETWORK_THREAD();
    {
        std::lock_guard lock(t.state->mutex);
        t.state->response = response;
        t.state->bytesExpectedToReceive = response.expectedContentLength;
    }
    t.expected = response.expectedContentLength;
    t.bodyToDelegate = true;
    t.httpResponse = response;
    // A 200 answer to a resumed download falls through to the fresh-file branch, which unlinks the
    // partial temp file and starts over.
    if (t.kind == URLSessionTaskKind::Download && t.resumeOffset > 0 && response.statusCode == 206) {
        // A resumption the server accepted: the bytes continue the earlier file.
        closeOut(t);
        t.out = std::fopen(t.tempPath.c_str(), "ab");
        if (!t.out) {
            t.localError = makeURLError(URLErrorCannotWriteToFile, t.request.url);
            return;
        }
        // Example: with resumeOffset 1000 and Content-Length 500, received becomes 1000 and
        // expected becomes 1500.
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
    // Download tasks return from this branch without asking the delegate about the response, so
    // awaiting stays false. The suffix length 4 in mkstemps keeps ".tmp" at the end of the name.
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
        // Closes any earlier file and unlinks the previous temp path on the writer queue, after
        // its pending writes.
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
    // fillHeaderFields skipped the boundary, so the header is parsed again. Without a boundary,
    // the body passes through unparsed.
    if (response.isHTTP && response.mimeType == "multipart/x-mixed-replace") {
        std::string mime, charset, boundary;
        parseContentType(response.valueForHTTPHeaderField("Content-Type").value_or(""), mime, charset, &boundary);
        if (!boundary.empty())
            t.mixed = std::make_unique<MixedReplaceParser>(boundary);
    }
    // Nobody to answer: reading on at once spares the round trip through the delegate queue.
    if (!t.session->answersResponses)
        return;
    // awaiting makes writeCallback pause the transfer until answerResponse runs. The second
    // completion function answers Allow.
    t.awaiting = true;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    auto completion = core::OnceCallback<URLSessionResponseDisposition>(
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

// Only background sessions persist download state. The validator is the ETag if present, else
// Last-Modified, else empty, and is later sent as If-Range when resuming.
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

// Drops answers for a gone transfer, an old hop, a transfer not awaiting, or one with a redirect
// pending. Any disposition other than Allow cancels the task.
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
    NV_ASSERT_NETWORK_THREAD();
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

// User and hold pauses stop both directions at once. For awaiting and backlog, no explicit pause
// is issued; writeCallback returns CURL_WRITEFUNC_PAUSE on the next data instead.
void SessionEngine::Impl::updatePause(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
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

// The byte count travels with the Data delivery alongside the bytes.
void SessionEngine::Impl::deliverData(Transfer& t, std::string bytes)
{
    auto task = t.task;
    size_t size = bytes.size();
    t.session->deliver([task, bytes = std::move(bytes)](URLSession& s, URLSessionDelegate& d) { d.didReceiveData(s, *task, bytes); },
        DeliveryKind::Data, size);
}

// Coalesces progress: bytes accumulate in the slot, and only one delivery is queued at a time.
// Example: three 16 KB chunks arriving before the delegate runs produce one callback reporting 48
// KB with the latest totals.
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

// Returns false only when a download has no open file or an earlier write failed; writeCallback
// turns that into 0, which aborts the transfer.
bool SessionEngine::Impl::consume(Transfer& t, const char* data, size_t length)
{
    NV_ASSERT_NETWORK_THREAD();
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
        // sink->queued counts bytes handed to the writer but not yet written. At kBacklogLimit the
        // transfer is backlog-paused. Once the writer drains the count to kBacklogResume, exchange
        // lets exactly one post clear the pause.
        auto queued = sink->queued += static_cast<int64_t>(length);
        std::weak_ptr<TaskState> weak = t.state;
        writerQueue->async([file = t.out, sink, weak, block = std::string(data, length)] {
            // A write error sticks in sink->failed. Later blocks are skipped, and the next consume
            // or the close reports the error.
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
        // Each part's header block becomes a response published to the task state. Reading is not
        // paused for the delegate's answer, and only Cancel has an effect.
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
                if (!t.session->answersResponses)
                    return;
                std::weak_ptr<URLSessionTask> weak = task;
                auto completion = core::OnceCallback<URLSessionResponseDisposition>(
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
        // Session-wide held bytes at kHeldBytesLimit pause non-background transfers while the
        // session is holding deliveries.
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

// Takes the file out of the transfer at once, so nothing more is queued to it. The close and
// unlink run on writerQueue after any writes already queued.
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

// Called on the network thread once the writer has flushed and closed the file.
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

// The transfer stops naming the file, and the delivered block unlinks it right after the delegate
// returns, so the delegate must move or copy it inside didFinishDownloadingToURL. Background
// sessions record the finished path before the delivery.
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

// While awaiting, the libcurl result is parked for resumeReading. A local error comes before the
// libcurl code, since aborting from a callback also makes libcurl report a failure.
void SessionEngine::Impl::onDone(Transfer& t, CURLcode code)
{
    NV_ASSERT_NETWORK_THREAD();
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
        // An http transfer that finished without reaching a final response had no parsable header
        // block.
        if (!t.bodyToDelegate && t.http) {
            finish(t, makeURLError(URLErrorCannotParseResponse, t.request.url));
            return;
        }
        if (t.kind == URLSessionTaskKind::Download && t.out) {
            // The rest once the writer has flushed and closed the file.
            t.closing = true;
            std::weak_ptr<TaskState> weak = t.state;
            TaskState* key = t.state.get();
            // Flush and close run after every queued write, then downloadClosed continues the task
            // on the network thread.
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
    // The first verification failure asks the delegate. A failure after trust was granted becomes
    // an error, marked expired when OpenSSL's verify result reports an expired certificate.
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

}
