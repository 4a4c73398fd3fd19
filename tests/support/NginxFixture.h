#pragma once

// A real nginx (Debian's, 1.22) on a free 127.0.0.1 port, started by start() as a child
// process in a temporary folder (config, logs, temp paths and the static root all inside it)
// and stopped by pid in the destructor. nginx runs single-process (master_process off) as the
// test's own user. start() returns once the port accepts connections.
//
// What every server has:
//   - the static root, root(): files a test writes with writeFile() are served at url(path),
//     with byte ranges (Range / If-Range) as nginx serves them;
//   - "/upload/...": PUT stores the body in root()/upload/... (dav_methods PUT DELETE,
//     create_full_put_path, no size limit); 201 for a new file, 204 for a replaced one;
//   - "/__cookie": 200 with the request's Cookie header value as text/plain body ("" when
//     none);
//   - an access log, one entry per finished request: accessLog() / waitForRequests().
// Options add gzip, redirects, Set-Cookie locations, rate-limited folders, x-mixed-replace
// files, TLS (one of the test certificates; HTTP/2 by ALPN) and raw config.

#include "tests/support/TestCertificates.h"
#include "tests/support/Waits.h"

#include "platform/core/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct NginxOptions {
    struct Redirect {
        std::string path;     // exact match, e.g. "/r1"
        int status { 302 };   // 301, 302, 303, 307, 308
        std::string location; // sent as given (absolute_redirect off): "/r2", "file:///etc/hosts", a full URL
    };
    struct CookieLocation {
        std::string path;                    // exact match
        std::vector<std::string> setCookies; // one Set-Cookie header each, in order
        std::string body { "cookies" };      // text/plain body of the 200
    };
    struct RateLimit {
        std::string prefix;            // e.g. "/slow/": files under root()/slow/ served at this rate
        size_t bytesPerSecond { 65536 };
    };
    struct MixedReplace {
        std::string path;     // exact match; the file root()/path is served as is
        std::string boundary; // Content-Type: multipart/x-mixed-replace; boundary=BOUNDARY
    };

    // gzip for every type (gzip_types *; gzip_min_length 0) when the client accepts it.
    bool gzip { false };
    std::vector<Redirect> redirects;
    std::vector<CookieLocation> cookieLocations;
    std::vector<RateLimit> rateLimits;
    std::vector<MixedReplace> mixedReplace;
    // HTTPS with this certificate (and HTTP/2 offered by ALPN when http2); plain HTTP when empty.
    std::optional<CertificateKind> tls;
    bool http2 { true };
    // Raw directives appended inside the server block.
    std::string extraServerConfig;
};

struct AccessLogEntry {
    std::string method;
    std::string uri;      // request target as sent, with query
    std::string protocol; // "HTTP/1.1", "HTTP/2.0"
    int status { 0 };
    std::string range;    // Range header, "" when absent
    std::string ifRange;  // If-Range header
    std::string cookie;   // Cookie header
    std::string contentType;
    std::string userAgent;
    int64_t requestLength { 0 }; // bytes of the whole request (line, headers, body)
    int64_t bodyBytesSent { 0 };
};

class NginxFixture {
public:
    static platform::core::Result<std::unique_ptr<NginxFixture>> start(NginxOptions = {});
    ~NginxFixture(); // SIGTERM to the pid, waits, then SIGKILL if needed; removes the folder
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    bool https() const { return m_options.tls.has_value(); }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing slash).
    std::string baseUrl() const;
    // baseUrl() + path; path starts with "/".
    std::string url(std::string_view path) const;
    // Same with "localhost" as host (to check names against certificates or cookies).
    std::string localhostUrl(std::string_view path) const;

    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& root() const { return m_root; }
    // Writes root()/relativePath (parent folders made); relativePath may start with "/".
    std::filesystem::path writeFile(std::string_view relativePath, std::string_view bytes) const;
    // root()/relativePath without writing.
    std::filesystem::path pathFor(std::string_view relativePath) const;

    std::vector<AccessLogEntry> accessLog() const;
    // Waits (real time, polling) until the log holds at least `count` entries; returns them.
    std::vector<AccessLogEntry> waitForRequests(size_t count, std::chrono::milliseconds timeout = kHangCap) const;
    std::string errorLog() const;

    // Builds a multipart/x-mixed-replace body: per part "--B\r\n", its header lines
    // ("Content-Type: text/plain" when none given), "\r\n", bytes, "\r\n"; then "--B--\r\n".
    struct Part {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string bytes;
    };
    static std::string mixedReplaceBody(std::string_view boundary, const std::vector<Part>&);

private:
    NginxFixture() = default;

    NginxOptions m_options;
    std::filesystem::path m_folder;
    std::filesystem::path m_root;
    uint16_t m_port { 0 };
    pid_t m_pid { -1 };
};

}
