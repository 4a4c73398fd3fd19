/*
 * Reads the generated entry table two ways: env copies it into a map, keeping the first of
 * duplicate keys, and envFor returns the first exact match.
 */
#include "app/BuildConfig.h"

namespace nv {

std::map<std::string, std::string> BuildConfig::env()
{
    std::map<std::string, std::string> table;
    for (const Entry& entry : entries())
        table.emplace(entry.key, entry.value);
    return table;
}

std::optional<std::string> BuildConfig::envFor(std::string_view key)
{
    for (const Entry& entry : entries()) {
        if (entry.key == key)
            return std::string(entry.value);
    }
    return std::nullopt;
}

}
