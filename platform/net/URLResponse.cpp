/*
 * Provides case-insensitive response header lookup and the canonical name form used for
 * allHeaderFields keys.
 */
#include "platform/net/URLResponse.h"

#include <strings.h>

namespace platform::net {

std::optional<std::string> URLResponse::valueForHTTPHeaderField(const std::string& name) const
{
    for (const auto& [key, value] : allHeaderFields) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

// Upper-cases each ASCII letter at the start or after a '-' and lower-cases the others. Other
// characters stay as they are, so "x-API_key" becomes "X-Api_key".
std::string URLResponse::canonicalHeaderName(const std::string& name)
{
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z' && upper)
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z' && !upper)
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

}
