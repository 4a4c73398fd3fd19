/*
 * Starts a throwaway nginx for tests and reads back what it saw. start() writes a config built by
 * configFor into a fresh temporary folder, spawns nginx on a probed loopback port and polls until
 * that port accepts, retrying on a new port when nginx exits or hangs. The destructor stops the
 * pid and deletes the folder. The URL and path helpers are derived from m_port, m_options.tls and
 * m_root, and accessLog parses the JSON lines that the generated log_format makes nginx write.
 */
#include "tests/support/NginxFixture.h"

#include "tests/support/TestProcess.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

using platform::core::Error;

// A double-quoted nginx string.
std::string nginxString(std::string_view text)
{
    // Escapes only the quote and the backslash, so `say "hi"` becomes `"say \"hi\""`. Every path
    // and option string goes through this, so spaces or semicolons inside them stay part of the
    // value instead of ending a directive.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds the whole nginx.conf as text. certificates must be non-null whenever options.tls is set,
// which start() checks before calling.
std::string configFor(const NginxOptions& options, const std::filesystem::path& dir, uint16_t port, const TestCertificates* certificates)
{
    // Every file nginx writes or serves lives under dir, so the config depends on nothing outside
    // the folder except the optional mime.types.
    auto path = [&](const char* name) { return nginxString((dir / name).string()); };
    std::ostringstream c;
    // With master_process and daemon off, the spawned process is the one that serves, so the pid
    // start() keeps is the one to stop.
    c << "master_process off;\n"
         "daemon off;\n"
         "worker_processes 1;\n"
         "pid " << path("nginx.pid") << ";\n"
         "error_log " << path("error.log") << " info;\n"
         "events { worker_connections 1024; }\n"
         "http {\n";
    // The host's MIME table is included only when it exists. Without it every file is served as
    // application/octet-stream.
    if (std::filesystem::exists("/etc/nginx/mime.types"))
        c << "  include /etc/nginx/mime.types;\n";
    // escape=json makes each access-log line a JSON object whose values are all strings.
    // accessLog() parses these and number() converts the numeric ones.
    c << "  default_type application/octet-stream;\n"
         "  log_format nvtest escape=json '{\"method\":\"$request_method\",\"uri\":\"$request_uri\",\"protocol\":\"$server_protocol\","
         "\"status\":\"$status\",\"range\":\"$http_range\",\"ifRange\":\"$http_if_range\",\"cookie\":\"$http_cookie\","
         "\"contentType\":\"$content_type\",\"userAgent\":\"$http_user_agent\",\"requestLength\":\"$request_length\","
         "\"bodyBytesSent\":\"$body_bytes_sent\"}';\n"
         "  access_log " << path("access.log") << " nvtest;\n"
         "  client_body_temp_path " << path("temp/body") << ";\n"
         "  proxy_temp_path " << path("temp/proxy") << ";\n"
         "  fastcgi_temp_path " << path("temp/fastcgi") << ";\n"
         "  uwsgi_temp_path " << path("temp/uwsgi") << ";\n"
         "  scgi_temp_path " << path("temp/scgi") << ";\n"
         "  sendfile on;\n"
         "  keepalive_timeout 65;\n"
         "  absolute_redirect off;\n"
         "  server_tokens off;\n"
         "  server {\n"
         "    listen 127.0.0.1:" << port;
    // http2 is added only together with ssl, so a plain-HTTP fixture speaks HTTP/1.x even when
    // options.http2 is true.
    if (options.tls) {
        c << " ssl";
        if (options.http2)
            c << " http2";
    }
    c << ";\n"
         "    server_name localhost 127.0.0.1;\n"
         "    root " << path("root") << ";\n";
    if (options.tls) {
        const auto& pair = certificates->pair(*options.tls);
        c << "    ssl_certificate " << nginxString(pair.certificate.string()) << ";\n"
             "    ssl_certificate_key " << nginxString(pair.key.string()) << ";\n"
             "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    if (options.gzip)
        c << "    gzip on;\n    gzip_types *;\n    gzip_min_length 0;\n    gzip_proxied any;\n    gzip_vary on;\n    gzip_http_version 1.0;\n";
    // ^~ makes these prefix locations take precedence over any regular-expression locations added
    // through extraServerConfig.
    c << "    location ^~ /upload/ {\n"
         "      dav_methods PUT DELETE;\n"
         "      create_full_put_path on;\n"
         "      dav_access user:rw group:r all:r;\n"
         "      client_max_body_size 0;\n"
         "    }\n"
         "    location = /__cookie { default_type text/plain; return 200 \"$http_cookie\"; }\n";
    for (const auto& redirect : options.redirects)
        c << "    location = " << nginxString(redirect.path) << " { return " << redirect.status << " " << nginxString(redirect.location) << "; }\n";
    for (const auto& location : options.cookieLocations) {
        c << "    location = " << nginxString(location.path) << " {\n      default_type text/plain;\n";
        for (const auto& cookie : location.setCookies)
            c << "      add_header Set-Cookie " << nginxString(cookie) << " always;\n";
        c << "      return 200 " << nginxString(location.body) << ";\n    }\n";
    }
    // limit_rate_after 0 throttles from the first byte instead of after an initial unthrottled
    // burst.
    for (const auto& limit : options.rateLimits)
        c << "    location ^~ " << nginxString(limit.prefix) << " { limit_rate " << limit.bytesPerSecond << "; limit_rate_after 0; }\n";
    // The empty types block clears the MIME map inside this location, so default_type applies
    // whatever the file's extension is.
    for (const auto& mixed : options.mixedReplace)
        c << "    location = " << nginxString(mixed.path) << " { types { } default_type "
          << nginxString("multipart/x-mixed-replace; boundary=" + mixed.boundary) << "; }\n";
    // Raw directives go last, after every generated location but still inside the server block.
    c << options.extraServerConfig << "\n"
         "  }\n"
         "}\n";
    return c.str();
}

// Reads a number that the log stores as a string. An absent key, an empty value, "-" or text that
// std::stoll rejects all give 0 instead of failing.
int64_t number(const nlohmann::json& entry, const char* key)
{
    auto text = entry.value(key, std::string());
    try {
        return text.empty() || text == "-" ? 0 : std::stoll(text);
    } catch (...) {
        return 0;
    }
}

}

platform::core::Result<std::unique_ptr<NginxFixture>> NginxFixture::start(NginxOptions options)
{
    // Certificates are fetched before anything is created, so a failure here returns code 1
    // without leaving a folder behind.
    const TestCertificates* certificates = nullptr;
    if (options.tls) {
        certificates = TestCertificates::shared();
        if (!certificates)
            return Error("NginxFixture", 1, "the test certificates could not be made (is openssl installed?)");
    }
    std::unique_ptr<NginxFixture> fixture(new NginxFixture);
    fixture->m_options = std::move(options);
    fixture->m_folder = makeTempFolder("nginx");
    if (fixture->m_folder.empty())
        return Error("NginxFixture", 2, "no temporary folder");
    const auto& dir = fixture->m_folder;
    fixture->m_root = dir / "root";
    std::error_code error;
    // Errors are ignored. root/upload exists up front, and create_full_put_path makes any deeper
    // folders a PUT needs.
    std::filesystem::create_directories(dir / "root" / "upload", error);
    std::filesystem::create_directories(dir / "temp", error);

    // The port may be taken between probing and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A zero port means none was found. It still uses up one of the five attempts.
        uint16_t port = freeLoopbackPort();
        if (port == 0)
            continue;
        // The config is rewritten on every attempt because the port is written into the listen
        // directive.
        std::ofstream(dir / "nginx.conf", std::ios::trunc) << configFor(fixture->m_options, dir, port, certificates);
        // -p sets the prefix to the folder (with its trailing slash) and -e points startup errors
        // at the folder's error.log. nginx.out is read back into the final error message.
        pid_t pid = spawnChild({ "nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string() },
            dir / "nginx.out");
        if (pid < 0)
            return Error("NginxFixture", 3, "nginx could not be started (is it installed?)");
        // Polls every 5 ms until kHangCap. An exited child, for instance one that lost the port,
        // ends this attempt at once; a port that accepts means nginx is serving.
        auto deadline = std::chrono::steady_clock::now() + kHangCap;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (childExited(pid)) {
                exited = true;
                break;
            }
            if (loopbackAccepts(port)) {
                fixture->m_port = port;
                fixture->m_pid = pid;
                return fixture;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only a child still running at the deadline needs stopping.
        if (!exited)
            stopChild(pid);
    }
    // After five failed attempts, the error carries both nginx.out and the error log.
    return Error("NginxFixture", 4, "nginx did not start: " + readFile(dir / "nginx.out") + readFile(dir / "error.log"));
}

NginxFixture::~NginxFixture()
{
    stopChild(m_pid);
    std::error_code ignored;
    // Removes the whole folder, including logs and uploaded files.
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder, ignored);
}

std::string NginxFixture::baseUrl() const
{
    return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string NginxFixture::url(std::string_view path) const
{
    return baseUrl() + std::string(path);
}

std::string NginxFixture::localhostUrl(std::string_view path) const
{
    return std::string(https() ? "https" : "http") + "://localhost:" + std::to_string(m_port) + std::string(path);
}

std::filesystem::path NginxFixture::pathFor(std::string_view relativePath) const
{
    // All leading slashes are stripped because joining an absolute path would replace m_root.
    // "/a/b.txt" and "//a/b.txt" both give root/a/b.txt.
    while (!relativePath.empty() && relativePath.front() == '/')
        relativePath.remove_prefix(1);
    return m_root / std::filesystem::path(relativePath);
}

std::filesystem::path NginxFixture::writeFile(std::string_view relativePath, std::string_view bytes) const
{
    auto path = pathFor(relativePath);
    std::error_code ignored;
    // Folder errors are ignored and the write is not checked, so the returned path may not exist.
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<AccessLogEntry> NginxFixture::accessLog() const
{
    std::vector<AccessLogEntry> entries;
    // Rereads the whole log on every call, so each call returns every entry since start, not just
    // new ones.
    std::istringstream lines(readFile(m_folder / "access.log"));
    std::string line;
    while (std::getline(lines, line)) {
        // The non-throwing parse marks a bad line as discarded instead of throwing.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object())
            continue; // a line still being written
        AccessLogEntry e;
        e.method = entry.value("method", "");
        e.uri = entry.value("uri", "");
        e.protocol = entry.value("protocol", "");
        e.status = static_cast<int>(number(entry, "status"));
        e.range = entry.value("range", "");
        e.ifRange = entry.value("ifRange", "");
        e.cookie = entry.value("cookie", "");
        e.contentType = entry.value("contentType", "");
        e.userAgent = entry.value("userAgent", "");
        e.requestLength = number(entry, "requestLength");
        e.bodyBytesSent = number(entry, "bodyBytesSent");
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<AccessLogEntry> NginxFixture::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The log is read once before the deadline is checked, so a zero timeout still returns the
    // current entries. On timeout, fewer than count entries may come back.
    auto entries = accessLog();
    while (entries.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        entries = accessLog();
    }
    return entries;
}

std::string NginxFixture::errorLog() const
{
    return readFile(m_folder / "error.log");
}

std::string NginxFixture::mixedReplaceBody(std::string_view boundary, const std::vector<Part>& parts)
{
    // With no parts, the result is only the closing "--B--\r\n".
    std::string body;
    for (const auto& part : parts) {
        body += "--" + std::string(boundary) + "\r\n";
        if (part.headers.empty())
            body += "Content-Type: text/plain\r\n";
        for (const auto& [name, value] : part.headers)
            body += name + ": " + value + "\r\n";
        body += "\r\n" + part.bytes + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--\r\n";
}

}
