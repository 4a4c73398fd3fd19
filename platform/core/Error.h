#pragma once

// Errors are values: a domain, an integer code, a description and user info. They never
// cross a module or thread boundary as exceptions.

#include "platform/core/Value.h"

#include <cstdint>
#include <string>

namespace platform::core {

struct Error {
    std::string domain;
    int64_t code { 0 };
    std::string description;
    Value::Map userInfo;

    Error() = default;
    Error(std::string domain_, int64_t code_, std::string description_, Value::Map userInfo_ = {})
        : domain(std::move(domain_)), code(code_), description(std::move(description_)), userInfo(std::move(userInfo_)) { }

    bool operator==(const Error&) const = default;
};

}
