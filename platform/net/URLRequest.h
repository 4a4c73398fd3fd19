#pragma once

// An HTTP(S) or file request as a URL session sends it: a value type, copied freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform::net {

struct URLRequest {
    // What the body is: nothing, bytes held here, or a file read while the request is sent
    // (sent chunked, without a length, unless the caller gives Content-Length).
    enum class BodyKind { None, Bytes, StreamFromFile };

    std::string url;
    std::string method { "GET" };
    // The request's complete header fields, names as the caller wrote them. The session adds
    // Host, Content-Length and Connection itself and owns them.
    std::map<std::string, std::string> headers;
    BodyKind bodyKind { BodyKind::None };
    std::string body;          // BodyKind::Bytes
    std::string bodyFilePath;  // BodyKind::StreamFromFile
    // Seconds without a byte either way (connect included) before -1001; 0 takes the
    // session configuration's value.
    double timeoutInterval { 0 };

    // The first header whose name matches `name` ignoring letter case.
    std::optional<std::string> headerValue(const std::string& name) const;
};

}
