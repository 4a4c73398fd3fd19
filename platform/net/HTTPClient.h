#pragma once

// A small HTTP client over URLSession for callers that want one answer per request instead
// of delegate callbacks: a HEAD request and a download to a file the caller places.
//
// Threads: each client has one URL session whose delegate queue is a serial queue of the
// client's own ("session queue"); the download's destination step runs there. Success,
// failure and completion callbacks are delivered on the main queue. Tasks keep the
// client's session alive until they have run (destroying the client lets running tasks
// finish).
//
// Rules: a status outside 200-299 is a failure, NSURLErrorDomain -1011
// (URLErrorBadServerResponse) whose description names the status ("Request failed: not
// found (404)"), and the body of such a response never reaches the destination. Header
// names are compared ignoring case (URLResponse::valueForHTTPHeaderField). TLS is always
// verified (the system's CAs plus those added with addTrustedCertificateFile); no trust
// challenge is answered. A redirect to an address that is not https fails the request with
// -1022 (URLErrorAppTransportSecurityRequiresSecureConnection). Nothing is cached.

#include "platform/core/Error.h"
#include "platform/core/Queue.h"
#include "platform/core/Result.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::net {

inline constexpr int64_t URLErrorBadServerResponse = -1011;
inline constexpr int64_t URLErrorAppTransportSecurityRequiresSecureConnection = -1022;

// Adds the PEM certificates of `pemFile` to the CAs every URL session of the process trusts
// (the app's --ca-file). The file must exist and hold at least one certificate.
core::Status addTrustedCertificateFile(const std::string& pemFile);

class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
public:
    using HeadSuccess = std::function<void(const std::shared_ptr<URLSessionTask>&)>;
    using Failure = std::function<void(const std::shared_ptr<URLSessionTask>&, const core::Error&)>;
    // Receives the temporary file and the (2xx) response; returns the path to move it to.
    // An existing file there is replaced.
    using Destination = std::function<std::string(const std::string& temporaryPath, const URLResponse&)>;
    // The response when one arrived, the file's final path on success, else the error.
    using DownloadCompletion = std::function<void(const std::optional<URLResponse>&,
        const std::optional<std::string>& filePath, const std::optional<core::Error>&)>;

    // The default configuration (without a URL cache: this platform has none).
    static std::shared_ptr<HTTPClient> make(URLSessionConfiguration = URLSessionConfiguration::defaultSessionConfiguration());
    ~HTTPClient();

    const std::shared_ptr<core::Queue>& sessionQueue() const { return m_sessionQueue; }

    // Starts a HEAD request for `url` (no parameters) and returns its task.
    std::shared_ptr<URLSessionTask> HEAD(const std::string& url, HeadSuccess, Failure);
    // Makes a download task for `request`, started at once; returns it.
    std::shared_ptr<URLSessionTask> downloadTaskWithRequest(const URLRequest&, Destination, DownloadCompletion);

    // Ends the session, cancelling what runs. Later requests fail with -999.
    void invalidateAndCancel();

    // Internal.
    struct Delegate;
    HTTPClient(URLSessionConfiguration);

private:
    std::shared_ptr<core::Queue> m_sessionQueue;
    std::shared_ptr<Delegate> m_delegate;
    std::shared_ptr<URLSession> m_session;
};

}
