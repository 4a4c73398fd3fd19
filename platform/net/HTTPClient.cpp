/*
 * Adapts URLSession's delegate callbacks into one callback per request. HEAD and
 * downloadTaskWithRequest register a Call under the task's identifier before resuming the task,
 * and the Delegate looks it up there from the session's delegate queue. A redirect leaving https
 * and a failed move of a downloaded file are recorded on the Call. On completion the Call is
 * removed from the map, one error is chosen, and the caller's callbacks are posted to the main
 * queue. The calls map is the state shared across threads, and every access to it holds the
 * Delegate's mutex.
 */
#include "platform/net/HTTPClient.h"

#include "platform/files/FileManager.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace platform::net {

using files::FileManager;

namespace {

bool isHTTPS(const std::string& url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    }
    return true;
}

// Exact texts win first; other codes fall back to their hundred's class, so 418 gives "client
// error" and 299 or 600 gives "unknown status".
std::string statusText(int status)
{
    static const std::map<int, const char*> texts {
        { 300, "multiple choices" }, { 301, "moved permanently" }, { 302, "found" }, { 303, "see other" },
        { 304, "not modified" }, { 307, "temporary redirect" }, { 308, "permanent redirect" },
        { 400, "bad request" }, { 401, "unauthorized" }, { 403, "forbidden" }, { 404, "not found" },
        { 405, "method not allowed" }, { 408, "request timed out" }, { 410, "no longer exists" },
        { 416, "requested range not satisfiable" }, { 429, "too many requests" },
        { 500, "internal server error" }, { 501, "unimplemented" }, { 502, "bad gateway" },
        { 503, "service unavailable" }, { 504, "gateway timed out" },
    };
    if (auto it = texts.find(status); it != texts.end())
        return it->second;
    if (status >= 100 && status < 200)
        return "informational";
    if (status >= 300 && status < 400)
        return "redirected";
    if (status >= 400 && status < 500)
        return "client error";
    if (status >= 500 && status < 600)
        return "server error";
    return "unknown status";
}

core::Error badStatusError(const URLResponse& response)
{
    // A 404, for example, yields "Request failed: not found (404)" with userInfo statusCode 404.
    core::Error error = makeURLError(URLErrorBadServerResponse, response.url);
    error.description = "Request failed: " + statusText(response.statusCode) + " (" + std::to_string(response.statusCode) + ")";
    error.userInfo["statusCode"] = static_cast<int64_t>(response.statusCode);
    return error;
}

core::Error insecureRedirectError(const std::string& url)
{
    core::Error error = makeURLError(URLErrorAppTransportSecurityRequiresSecureConnection, url);
    error.description = "The resource could not be loaded because a redirect to \"" + url
        + "\" leaves HTTPS.";
    return error;
}

}

core::Status addTrustedCertificateFile(const std::string& pemFile)
{
    std::ifstream in(pemFile, std::ios::binary);
    // Any failure to open is reported as ENOENT in the POSIX domain, whatever the actual cause.
    if (!in)
        return core::Error(std::string(files::posixErrorDomain), ENOENT, "Cannot read the certificate file \"" + pemFile + "\"");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the presence of a BEGIN CERTIFICATE marker is checked here, not that the certificate
    // parses.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return core::Error(std::string(files::posixErrorDomain), EINVAL, "No PEM certificate in \"" + pemFile + "\"");
    // Hands over the path, not the text read above.
    URLSessionTestHooks::addTrustAnchor(pemFile);
    return {};
}

struct HTTPClient::Delegate final : URLSessionDelegate {
    // HEAD calls fill headSuccess and failure, downloads fill destination and completion; the
    // completion's presence decides which delivery path didCompleteWithError takes.
    struct Call {
        HeadSuccess headSuccess;
        Failure failure;
        Destination destination;
        DownloadCompletion completion;
        std::optional<core::Error> redirectError;
        std::optional<std::string> filePath;
        std::optional<core::Error> fileError;
    };

    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Call>> calls;

    // Returns a shared copy so the Call stays usable after didCompleteWithError erases it; null
    // for a task this client never registered.
    std::shared_ptr<Call> callFor(const URLSessionTask& task)
    {
        std::lock_guard lock(mutex);
        auto it = calls.find(task.taskIdentifier());
        return it == calls.end() ? nullptr : it->second;
    }

    void willPerformHTTPRedirection(URLSession&, URLSessionTask& task, const URLResponse&, const URLRequest& proposed,
        RedirectCompletion completion) override
    {
        // Only https targets are followed; any other target is refused, and the recorded error
        // later takes precedence over transport and status errors.
        if (isHTTPS(proposed.url)) {
            completion(proposed);
            return;
        }
        if (auto call = callFor(task))
            call->redirectError = insecureRedirectError(proposed.url);
        completion(std::nullopt);
    }

    void didFinishDownloadingToURL(URLSession&, URLSessionTask& task, const std::string& location) override
    {
        auto call = callFor(task);
        auto response = task.response();
        // A refused redirect or a non-2xx HTTP status leaves the temporary file unmoved, so an
        // error body never reaches the destination.
        if (!call || !response || call->redirectError)
            return;
        if (response->isHTTP && (response->statusCode < 200 || response->statusCode > 299))
            return;
        // A missing destination and an empty returned path both fail as URLErrorCannotCreateFile.
        const std::string target = call->destination ? call->destination(location, *response) : std::string();
        if (target.empty()) {
            call->fileError = makeURLError(URLErrorCannotCreateFile, response->url);
            return;
        }
        // rename replaces an existing target in one step when both paths share a file system.
        if (::rename(location.c_str(), target.c_str()) == 0) {
            call->filePath = target;
            return;
        }
        // errno is read at once, before the removeItem and copyItem calls below can change it.
        const int code = errno;
        // Across file systems rename fails with EXDEV; the target is removed and the file copied
        // instead, and a failed copy still reports EXDEV's text.
        if (code == EXDEV) {
            (void)FileManager::removeItem(target);
            if (auto copied = FileManager::copyItem(location, target); copied.ok()) {
                call->filePath = target;
                return;
            }
        }
        core::Error error = makeURLError(URLErrorCannotCreateFile, response->url);
        error.description += " " + files::systemErrorDescription(code) + ": \"" + target + "\"";
        call->fileError = std::move(error);
    }

    void didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<core::Error>& transportError) override
    {
        std::shared_ptr<Call> call;
        {
            // Erasing under the lock ensures each task's callbacks are delivered at most once.
            std::lock_guard lock(mutex);
            auto it = calls.find(task.taskIdentifier());
            if (it == calls.end())
                return;
            call = it->second;
            calls.erase(it);
        }
        auto response = task.response();
        // Precedence: redirect error, then transport error, then a non-2xx HTTP status, then a
        // file error. For example, a 2xx download whose move failed reports the file error.
        std::optional<core::Error> error = call->redirectError ? call->redirectError : transportError;
        if (!error && response && response->isHTTP && (response->statusCode < 200 || response->statusCode > 299))
            error = badStatusError(*response);
        if (!error && call->fileError)
            error = call->fileError;
        // Holding the task keeps it alive until the main-queue block has run.
        auto taskPointer = task.shared_from_this();
        core::mainQueue()->async([call, taskPointer, response, error] {
            if (call->completion) {
                // A download receives the file path only when no error was chosen.
                call->completion(response, error ? std::nullopt : call->filePath, error);
                return;
            }
            if (error) {
                if (call->failure)
                    call->failure(taskPointer, *error);
            } else if (call->headSuccess) {
                call->headSuccess(taskPointer);
            }
        });
    }
};

std::shared_ptr<HTTPClient> HTTPClient::make(URLSessionConfiguration configuration)
{
    return std::make_shared<HTTPClient>(std::move(configuration));
}

// The session is made last because it needs the queue and the delegate, which relies on the
// members being declared in this order.
HTTPClient::HTTPClient(URLSessionConfiguration configuration)
    : m_sessionQueue(core::makeSerialQueue("com.nuvarelmobile.HTTPClient.session"))
    , m_delegate(std::make_shared<Delegate>())
    , m_session(URLSession::make(std::move(configuration), m_delegate, m_sessionQueue))
{
}

HTTPClient::~HTTPClient() { m_session->finishTasksAndInvalidate(); }

std::shared_ptr<URLSessionTask> HTTPClient::HEAD(const std::string& url, HeadSuccess success, Failure failure)
{
    URLRequest request;
    request.url = url;
    request.method = "HEAD";
    auto task = m_session->dataTaskWithRequest(request);
    auto call = std::make_shared<Delegate::Call>();
    call->headSuccess = std::move(success);
    call->failure = std::move(failure);
    {
        std::lock_guard lock(m_delegate->mutex);
        m_delegate->calls[task->taskIdentifier()] = std::move(call);
    }
    task->resume();
    return task;
}

std::shared_ptr<URLSessionTask> HTTPClient::downloadTaskWithRequest(const URLRequest& request, Destination destination,
    DownloadCompletion completion)
{
    auto task = m_session->downloadTaskWithRequest(request);
    auto call = std::make_shared<Delegate::Call>();
    call->destination = std::move(destination);
    call->completion = std::move(completion);
    {
        std::lock_guard lock(m_delegate->mutex);
        m_delegate->calls[task->taskIdentifier()] = std::move(call);
    }
    task->resume();
    return task;
}

void HTTPClient::invalidateAndCancel() { m_session->invalidateAndCancel(); }

}
