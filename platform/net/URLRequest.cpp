#include "platform/net/URLRequest.h"

#include <strings.h>

namespace platform::net {

std::optional<std::string> URLRequest::headerValue(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

}
