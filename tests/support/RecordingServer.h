#pragma once

// Two in-process HTTP/1.1 servers on a free 127.0.0.1 port, each with an accept thread and a
// thread per connection, all stopped and joined in the destructor. Both read requests off the
// socket themselves (keep-alive, Content-Length or chunked bodies, "HTTP/1.1 100 Continue" for
// Expect: 100-continue) and record each one as it came: request line, headers in arrival order
// with their case, raw body bytes. (cpp-httplib's parser was not used: it hands multipart
// bodies to its form parser and gunzips request bodies, so the bytes sent could not be kept.)
//
// RecordingServer: every method on every path is answered by the handler registered for the
// longest matching path prefix (setHandler), else 200 "ok" text/plain. Handlers run on the
// connection's thread.
//
// FaultServer: answers with the fault configured (setFault) for the longest matching path
// prefix, or the default one.

#include "tests/support/Waits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line, with query
    std::string version; // "HTTP/1.1"
    // In arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // raw bytes after transfer decoding (chunked framing removed); never
                      // content-decoded; empty when the server keeps no bodies
    uint64_t bodyLength { 0 }; // bytes of the body, kept or not

    std::string requestLine() const { return method + " " + target + " " + version; }
    // First value of a header, name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
};

struct RecordedResponse {
    int status { 200 };
    // Sent after the status line, then Content-Type (unless empty) and Content-Length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType { "text/plain" };
};

class RecordingServer {
public:
    using Handler = std::function<RecordedResponse(const RecordedRequest&)>;

    RecordingServer(); // listens at once; port() is 0 when listening failed
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string baseUrl() const; // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const;

    void setHandler(std::string prefix, Handler);
    // With false, bodies are counted (bodyLength) and dropped as they arrive: for big uploads.
    void setKeepBodies(bool);
    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Waits (real time) for at least `count` recorded requests; returns them.
    std::vector<RecordedRequest> waitForRequests(size_t count, std::chrono::milliseconds timeout = kHangCap) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port { 0 };
};

enum class FaultKind {
    Normal,        // 200, Content-Length, the body
    CutBody,       // Content-Length of the whole body, sends cutAfter bytes, closes
    SlowBody,      // Content-Length, sends the body in `chunkSize` pieces `delay` apart
    Stall,         // sends nothing (or only the head when stallAfterHead) until the server ends
    BadStatusLine, // "HTTP/1.1 twohundred OK\r\n" then headers and body
    HugeHeaders,   // 200 with about `hugeHeaderBytes` of "X-Filler-N" header lines, then the body
    BadGzip,       // 200, Content-Encoding: gzip, a body that is not gzip
    Raw,           // exactly `raw` bytes, then close
};

struct Fault {
    FaultKind kind { FaultKind::Normal };
    std::string body { "fault server body" };
    std::string contentType { "application/octet-stream" };
    size_t cutAfter { 0 };
    size_t chunkSize { 1024 };
    std::chrono::milliseconds delay { 10 };
    bool stallAfterHead { false };
    size_t hugeHeaderBytes { 200 * 1024 };
    std::string raw;
};

class FaultServer {
public:
    FaultServer(); // listens at once; port() is 0 when listening failed
    ~FaultServer(); // closes every connection (ending stalls) and joins
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string baseUrl() const;
    std::string url(std::string_view path) const;

    void setDefaultFault(Fault);
    void setFault(std::string prefix, Fault);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> waitForRequests(size_t count, std::chrono::milliseconds timeout = kHangCap) const;
    // Connections accepted so far.
    size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port { 0 };
};

}
