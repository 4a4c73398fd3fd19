#pragma once

// A response as a URL session hands it over: copied freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

struct URLResponse {
    // The final URL (after the redirects followed so far).
    std::string url;
    // False for file:// (and for nothing else): no status and no header fields then.
    bool isHTTP { false };
    int statusCode { 0 };
    // Canonical names ("Content-Type" however sent, over HTTP/2 too: each letter after the
    // start or a '-' upper case, the others lower case); repeated fields joined by ", ".
    std::map<std::string, std::string> allHeaderFields;
    // Content-Length when known and the body is not content-encoded; else -1. For file://,
    // the file's size.
    int64_t expectedContentLength { -1 };
    // From Content-Type, lower-cased, without parameters ("" when absent); for file:// guessed
    // from the extension ("application/octet-stream" when unknown).
    std::string mimeType;
    // The charset parameter of Content-Type, if any.
    std::string textEncodingName;

    // A header field value, name compared ignoring letter case.
    std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;

    // "content-TYPE" -> "Content-Type".
    static std::string canonicalHeaderName(const std::string& name);
};

}
