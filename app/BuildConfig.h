#pragma once

// The application's build configuration: a fixed table of string keys and values,
// generated from app/build-config.txt when the application is built. It never changes
// at run time.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nv {

class BuildConfig {
public:
    struct Entry {
        std::string_view key;
        std::string_view value;
    };

    // The whole table; a new map on every call.
    static std::map<std::string, std::string> env();
    // One value, exactly as in the table (no trimming, no unquoting); absent for a key not
    // in the table, keys being compared exactly, letter case included.
    static std::optional<std::string> envFor(std::string_view key);

    // The table in the key file's order (generated).
    static std::span<const Entry> entries();
};

}
