#include "tests/support/RecordingServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first, so "Close" matches "close" but "closed" does not.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* reasonPhrase(int status)
{
    // Unlisted codes still get a status line: 418 becomes "HTTP/1.1 418 Status".
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// A connection's bytes with a read buffer; reads end when the peer closes or the server stops.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) { }

    // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE. A zero or failed send returns false, possibly after part of the bytes went
    // out.
    bool sendAll(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Reads until `delimiter` is in the buffer; returns the text before it and drops both.
    std::optional<std::string> readUntil(std::string_view delimiter, size_t limit)
    {
        size_t searchFrom = 0;
        while (true) {
            auto found = m_buffer.find(delimiter, searchFrom);
            if (found != std::string::npos) {
                std::string text = m_buffer.substr(0, found);
                m_buffer.erase(0, found + delimiter.size());
                return text;
            }
            // The limit is checked before reading more, so the buffer can pass it by up to one 64
            // KiB read before nullopt is returned.
            if (m_buffer.size() > limit)
                return std::nullopt;
            // Only the last delimiter.size()-1 bytes can begin a delimiter that is split across
            // reads, so the next search starts there. With 10 bytes buffered and "\r\n\r\n", it
            // starts at 7.
            searchFrom = m_buffer.size() >= delimiter.size() ? m_buffer.size() - delimiter.size() + 1 : 0;
            if (!fill())
                return std::nullopt;
        }
    }

    // Reads `count` bytes into `sink` (appended when keep, else only counted) piece by piece.
    bool readInto(size_t count, std::string& sink, bool keep)
    {
        // Uses buffered bytes first and reads only when the buffer is empty. It returns false if
        // the peer closes before count bytes arrive, with the bytes so far already consumed.
        while (count > 0) {
            if (m_buffer.empty() && !fill())
                return false;
            size_t take = std::min(count, m_buffer.size());
            if (keep)
                sink.append(m_buffer, 0, take);
            m_buffer.erase(0, take);
            count -= take;
        }
        return true;
    }

    std::optional<std::string> readExactly(size_t count)
    {
        // Returns nullopt if the connection ends before count bytes are buffered.
        while (m_buffer.size() < count) {
            if (!fill())
                return std::nullopt;
        }
        std::string bytes = m_buffer.substr(0, count);
        m_buffer.erase(0, count);
        return bytes;
    }

private:
    bool fill()
    {
        // Each call makes one recv of up to 64 KiB and appends it. EINTR retries; end of stream or
        // an error returns false.
        char chunk[65536];
        while (true) {
            ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(got));
            return true;
        }
    }

    int m_fd;
    std::string m_buffer;
};

// Reads one request; nullopt when the connection ended or the request could not be parsed.
std::optional<RecordedRequest> readRequest(Connection& connection, bool keepBody)
{
    // A head that grows past 1 MiB without its blank line ends the connection.
    auto head = connection.readUntil("\r\n\r\n", 1024 * 1024);
    if (!head)
        return std::nullopt;
    RecordedRequest request;
    size_t lineEnd = head->find("\r\n");
    std::string requestLine = head->substr(0, lineEnd);
    // Splitting at the first and last space lets the target keep inner spaces: "GET /a b HTTP/1.1"
    // gives target "/a b". A line with a single space is rejected.
    size_t firstSpace = requestLine.find(' ');
    size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace)
        return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.version = requestLine.substr(lastSpace + 1);
    // A head with only a request line has no "\r\n" inside it, so header parsing is skipped.
    size_t position = lineEnd == std::string::npos ? head->size() : lineEnd + 2;
    while (position < head->size()) {
        size_t end = head->find("\r\n", position);
        if (end == std::string::npos)
            end = head->size();
        std::string line = head->substr(position, end - position);
        position = end + 2;
        // Lines without a colon are ignored. Names keep their case and duplicates keep their
        // order, for header() and headerCount().
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        size_t first = value.find_first_not_of(" \t");
        size_t last = value.find_last_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        request.headers.emplace_back(line.substr(0, colon), std::move(value));
    }

    // The interim 100 Continue is sent before the body is read, so a client waiting for it doesn't
    // stall.
    auto expect = request.header("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue"))
        connection.sendAll("HTTP/1.1 100 Continue\r\n\r\n");

    auto transferEncoding = request.header("Transfer-Encoding");
    // A Transfer-Encoding that contains "chunked" takes precedence over Content-Length.
    if (transferEncoding && transferEncoding->find("chunked") != std::string::npos) {
        while (true) {
            auto sizeLine = connection.readUntil("\r\n", 4096);
            if (!sizeLine)
                return std::nullopt;
            size_t size = 0;
            try {
                // Base-16 std::stoul stops at the first non-hex character, so the size line
                // "1a;ext" gives 26 and the extension is ignored.
                size = std::stoul(*sizeLine, nullptr, 16);
            } catch (...) {
                return std::nullopt;
            }
            if (size == 0) {
                // Trailers, then the empty line.
                while (true) {
                    // Trailer lines are read and discarded up to the empty line.
                    auto trailer = connection.readUntil("\r\n", 65536);
                    if (!trailer)
                        return std::nullopt;
                    if (trailer->empty())
                        break;
                }
                break;
            }
            // The two bytes after each chunk are consumed as its line end. bodyLength counts chunk
            // sizes even when keepBody is false and the bytes are only skipped.
            if (!connection.readInto(size, request.body, keepBody) || !connection.readExactly(2))
                return std::nullopt;
            request.bodyLength += size;
        }
    } else if (auto length = request.header("Content-Length")) {
        size_t size = 0;
        try {
            size = std::stoul(*length);
        } catch (...) {
            return std::nullopt;
        }
        if (!connection.readInto(size, request.body, keepBody))
            return std::nullopt;
        request.bodyLength = size;
    }
    return request;
}

bool wantsClose(const RecordedRequest& request)
{
    // "Connection: close" always closes. HTTP/1.0 closes unless the value is exactly "keep-alive",
    // ignoring case.
    auto connection = request.header("Connection");
    if (connection && equalsIgnoringCase(*connection, "close"))
        return true;
    return request.version == "HTTP/1.0" && !(connection && equalsIgnoringCase(*connection, "keep-alive"));
}

template<typename Value>
const Value* longestPrefix(const std::map<std::string, Value>& table, const std::string& target)
{
    // Scans every entry and keeps the longest matching key. For "/a/b/c" with keys "/a" and
    // "/a/b", the result is "/a/b"; an empty key matches every target. The pointer points into
    // table, so callers copy the value while still holding the lock that guards it.
    const Value* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, value] : table) {
        if (target.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() >= bestLength)) {
            best = &value;
            bestLength = prefix.size();
        }
    }
    return best;
}

// Accepts on a loopback port and runs `serve` for each request of each connection, recording
// the requests. `serve` returns whether the connection may carry another request.
class LoopbackServer {
public:
    using Serve = std::function<bool(Connection&, const RecordedRequest&)>;

    explicit LoopbackServer(Serve serve) : m_serve(std::move(serve))
    {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listenFd < 0)
            return;
        int yes = 1;
        setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listenFd, 512) != 0
            || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(m_listenFd);
            m_listenFd = -1;
            return;
        }
        m_port = ntohs(address.sin_port);
        m_acceptThread = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer()
    {
        {
            // Order matters. Shutting the connection fds under the lock wakes threads blocked in
            // recv, and notify_all wakes pause() and waitForStop(). Shutting the listener ends
            // accept4, and joining the accept thread before walking m_connectionThreads stops that
            // vector from growing. fds are closed only after every thread has joined.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (int fd : m_connectionFds)
                shutdown(fd, SHUT_RDWR);
        }
        m_changed.notify_all();
        if (m_listenFd >= 0)
            shutdown(m_listenFd, SHUT_RDWR);
        if (m_acceptThread.joinable())
            m_acceptThread.join();
        for (auto& thread : m_connectionThreads)
            thread.join();
        for (int fd : m_connectionFds)
            close(fd);
        if (m_listenFd >= 0)
            close(m_listenFd);
    }

    uint16_t port() const { return m_port; }
    void setKeepBodies(bool keep) { m_keepBodies = keep; }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so callers read it without holding the lock.
        return m_requests;
    }

    std::vector<RecordedRequest> waitForRequests(size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        // Returns whatever is recorded when the timeout expires, possibly fewer than count.
        // serveConnection's notify_all wakes it on each new request.
        m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
        return m_requests;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

    size_t connectionCount() const
    {
        std::lock_guard lock(m_mutex);
        // Counts every connection accepted since start, finished ones included, because fds leave
        // this list only in the destructor.
        return m_connectionFds.size();
    }

    // Waits up to `duration` unless the server stops first; false once stopping.
    bool pause(std::chrono::milliseconds duration) const
    {
        std::unique_lock lock(m_mutex);
        // True after the full duration; false as soon as m_stopping is set.
        return !m_changed.wait_for(lock, duration, [&] { return m_stopping; });
    }

    void waitForStop() const
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopping; });
    }

private:
    void acceptLoop()
    {
        while (true) {
            // Any error other than EINTR or ECONNABORTED ends the loop, including the one that
            // follows the destructor shutting down the listener.
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int yes = 1;
            // TCP_NODELAY sends each small write, such as a SlowBody chunk, at once instead of
            // coalescing it.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::lock_guard lock(m_mutex);
            // Checking m_stopping under the lock the destructor takes means every fd in
            // m_connectionFds gets shut down, and no thread starts once stopping.
            if (m_stopping) {
                close(fd);
                return;
            }
            m_connectionFds.push_back(fd);
            m_connectionThreads.emplace_back([this, fd] { serveConnection(fd); });
        }
    }

    void serveConnection(int fd)
    {
        Connection connection(fd);
        while (true) {
            // m_keepBodies is read per request, so setKeepBodies affects requests read after the
            // call.
            auto request = readRequest(connection, m_keepBodies);
            if (!request)
                break;
            {
                // The request is recorded and waiters are woken before serve runs, so a test sees
                // it even when the response stalls or is cut.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(*request);
            }
            m_changed.notify_all();
            if (!m_serve(connection, *request) || wantsClose(*request))
                break;
        }
        // The fd is closed by the destructor, after the threads are joined, so that its number
        // cannot be reused while the destructor may still shut it down.
        shutdown(fd, SHUT_RDWR);
    }

    Serve m_serve;
    int m_listenFd { -1 };
    uint16_t m_port { 0 };
    std::thread m_acceptThread;
    // m_mutex guards m_stopping, both fd and thread lists and m_requests. m_changed signals both
    // new requests and stopping.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping { false };
    // Atomic because setKeepBodies runs on the test's thread while connection threads read it.
    std::atomic<bool> m_keepBodies { true };
    std::vector<int> m_connectionFds;
    std::vector<std::thread> m_connectionThreads;
    std::vector<RecordedRequest> m_requests;
};

std::string responseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    // The head has no closing blank line. Callers append "\r\n", sometimes after more header
    // lines.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    return head;
}

std::string loopbackUrl(uint16_t port, std::string_view path)
{
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // The first name that matches, ignoring case, wins.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name))
            return value;
    }
    return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const
{
    size_t count = 0;
    for (const auto& header : headers)
        count += equalsIgnoringCase(header.first, name) ? 1 : 0;
    return count;
}

// MARK: RecordingServer

struct RecordingServer::Impl {
    std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::unique_ptr<LoopbackServer> server;

    bool serve(Connection& connection, const RecordedRequest& request)
    {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // The query is dropped before matching: "/a?x=1" is looked up as "/a". The handler is
            // copied under the lock and runs without it, so setHandler can be called meanwhile.
            std::string path = request.target.substr(0, request.target.find('?'));
            if (auto* found = longestPrefix(handlers, path))
                handler = *found;
        }
        RecordedResponse response;
        // Without a matching handler, the reply has body "ok" and RecordedResponse's default
        // status.
        response.body = "ok";
        if (handler)
            response = handler(request);
        auto headers = response.headers;
        if (!response.contentType.empty())
            headers.emplace_back("Content-Type", response.contentType);
        // Content-Length is always the body size, even for HEAD, where the body itself is left
        // out.
        headers.emplace_back("Content-Length", std::to_string(response.body.size()));
        std::string bytes = responseHead(response.status, headers) + "\r\n";
        if (request.method != "HEAD")
            bytes += response.body;
        return connection.sendAll(bytes);
    }
};

RecordingServer::RecordingServer()
    : m_impl(std::make_unique<Impl>())
{
    // The lambda keeps a raw Impl pointer. This holds because the destructor resets server,
    // joining all connection threads, before Impl is destroyed.
    m_impl->server = std::make_unique<LoopbackServer>([impl = m_impl.get()](Connection& connection, const RecordedRequest& request) {
        return impl->serve(connection, request);
    });
    // Stays 0 when the listening socket could not be set up.
    m_port = m_impl->server->port();
}

RecordingServer::~RecordingServer()
{
    m_impl->server.reset();
}

std::string RecordingServer::baseUrl() const { return loopbackUrl(m_port, ""); }
std::string RecordingServer::url(std::string_view path) const { return loopbackUrl(m_port, path); }

void RecordingServer::setHandler(std::string prefix, Handler handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->handlers[std::move(prefix)] = std::move(handler);
}

void RecordingServer::setKeepBodies(bool keep) { m_impl->server->setKeepBodies(keep); }

std::vector<RecordedRequest> RecordingServer::requests() const { return m_impl->server->requests(); }
size_t RecordingServer::requestCount() const { return m_impl->server->requests().size(); }
std::vector<RecordedRequest> RecordingServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->server->waitForRequests(count, timeout);
}
void RecordingServer::clear() { m_impl->server->clear(); }

// MARK: FaultServer

struct FaultServer::Impl {
    std::mutex mutex;
    Fault defaultFault;
    std::map<std::string, Fault> faults;
    std::unique_ptr<LoopbackServer> server;
    // Connection threads reach the server through this: `server` reads null while the
    // server is being destroyed, and a stalled connection may still ask it then.
    LoopbackServer* live { nullptr };

    bool serve(Connection& connection, const RecordedRequest& request)
    {
        Fault fault;
        {
            std::lock_guard lock(mutex);
            std::string path = request.target.substr(0, request.target.find('?'));
            auto* found = longestPrefix(faults, path);
            // Without a matching prefix, the default fault applies.
            fault = found ? *found : defaultFault;
        }
        const std::string& body = fault.body;
        std::vector<std::pair<std::string, std::string>> headers { { "Content-Type", fault.contentType } };
        // Each call appends another Content-Length, so every case calls this at most once.
        auto withLength = [&] {
            headers.emplace_back("Content-Length", std::to_string(body.size()));
            return responseHead(200, headers) + "\r\n";
        };
        switch (fault.kind) {
        case FaultKind::Normal:
            return connection.sendAll(withLength() + body);
        case FaultKind::CutBody:
            // Announces the full length but sends only the first cutAfter bytes, then closes. A
            // 100-byte body with cutAfter 10 gives Content-Length 100 and 10 bytes.
            connection.sendAll(withLength() + body.substr(0, std::min(fault.cutAfter, body.size())));
            return false;
        case FaultKind::SlowBody: {
            if (!connection.sendAll(withLength()))
                return false;
            // Chunks are at least one byte, and the delay comes between chunks, not before the
            // first. A 10-byte body with chunkSize 4 goes out as 4, 4 and 2 bytes with two pauses.
            // A stopping server ends it early.
            for (size_t offset = 0; offset < body.size(); offset += std::max<size_t>(fault.chunkSize, 1)) {
                if (offset > 0 && !live->pause(fault.delay))
                    return false;
                if (!connection.sendAll(std::string_view(body).substr(offset, std::max<size_t>(fault.chunkSize, 1))))
                    return false;
            }
            return true;
        }
        case FaultKind::Stall:
            // The connection is held open until the server stops, with or without a head sent
            // first.
            if (fault.stallAfterHead)
                connection.sendAll(withLength());
            live->waitForStop();
            return false;
        case FaultKind::BadStatusLine:
            headers.emplace_back("Content-Length", std::to_string(body.size()));
            // The generated head's standard status line is cut off by its length and replaced with
            // one whose code is not a number, keeping the header lines.
            connection.sendAll("HTTP/1.1 twohundred OK\r\n" + responseHead(200, headers).substr(std::string_view("HTTP/1.1 200 OK\r\n").size()) + "\r\n" + body);
            return false;
        case FaultKind::HugeHeaders: {
            std::string filler;
            // Each filler line is just over 1000 bytes. Lines are added until the filler reaches
            // hugeHeaderBytes, so it can pass that by up to one line.
            for (size_t index = 0; filler.size() < fault.hugeHeaderBytes; ++index)
                filler += "X-Filler-" + std::to_string(index) + ": " + std::string(1000, 'x') + "\r\n";
            headers.emplace_back("Content-Length", std::to_string(body.size()));
            std::string head = responseHead(200, headers);
            return connection.sendAll(head + filler + "\r\n" + body);
        }
        case FaultKind::BadGzip: {
            // Declares gzip encoding for a body sent exactly as configured.
            headers.emplace_back("Content-Encoding", "gzip");
            return connection.sendAll(withLength() + body);
        }
        case FaultKind::Raw:
            // Sends the raw bytes with no head added, then closes.
            connection.sendAll(fault.raw);
            return false;
        }
        // Reached only for a kind outside the listed cases.
        return false;
    }
};

FaultServer::FaultServer()
    : m_impl(std::make_unique<Impl>())
{
    m_impl->server = std::make_unique<LoopbackServer>([impl = m_impl.get()](Connection& connection, const RecordedRequest& request) {
        return impl->serve(connection, request);
    });
    m_impl->live = m_impl->server.get();
    m_port = m_impl->server->port();
}

FaultServer::~FaultServer()
{
    // Resetting the server first joins every connection thread, including stalled ones that
    // waitForStop releases, while Impl's maps are still alive.
    m_impl->server.reset();
}

std::string FaultServer::baseUrl() const { return loopbackUrl(m_port, ""); }
std::string FaultServer::url(std::string_view path) const { return loopbackUrl(m_port, path); }

void FaultServer::setDefaultFault(Fault fault)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->defaultFault = std::move(fault);
}

void FaultServer::setFault(std::string prefix, Fault fault)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults[std::move(prefix)] = std::move(fault);
}

std::vector<RecordedRequest> FaultServer::requests() const { return m_impl->server->requests(); }
std::vector<RecordedRequest> FaultServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->server->waitForRequests(count, timeout);
}
// Counts all connections accepted so far, including finished ones.
size_t FaultServer::connectionCount() const { return m_impl->server->connectionCount(); }

}
