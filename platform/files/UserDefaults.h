#pragma once

// The platform's standard user defaults: one property-list file in the container's
// Library/Preferences, read once (again only when the container moves to another home)
// and written atomically (a temporary file renamed over it) after every change. Safe from
// any thread. A file that cannot be read as a dictionary is set aside (renamed with a
// ".corrupt" suffix) with a log line, and the defaults start empty.

#include "platform/core/Result.h"
#include "platform/files/PropertyList.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::files {

class UserDefaults {
public:
    // The app's defaults: Library/Preferences/com.nuvarelmobile.plist in the container.
    static UserDefaults& standard();
    // Defaults kept in the file at `path`.
    explicit UserDefaults(std::string path);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::string path() const;

    std::optional<PropertyValue> object(std::string_view key);
    std::optional<std::string> string(std::string_view key);
    // Numbers read as each other (a double truncated toward zero, a boolean as 0 or 1).
    std::optional<int64_t> integer(std::string_view key);
    std::optional<double> number(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::string> data(std::string_view key);
    std::optional<PropertyValue::Date> date(std::string_view key);
    PropertyValue::Map dictionaryRepresentation();

    // Changes the value in memory at once and writes the file; the write's error, if any
    // (the value stays set in memory and the next change writes it again). A text holding
    // NUL or invalid UTF-8, as value, key or inside a list or dictionary, is refused
    // (EINVAL) and changes nothing.
    core::Status set(std::string key, PropertyValue value);
    core::Status remove(std::string_view key);

private:
    explicit UserDefaults(std::function<std::string()> pathProvider);
    void loadIfNeeded();
    core::Status write();

    std::function<std::string()> m_pathProvider;
    std::mutex m_mutex;
    bool m_loaded { false };
    std::string m_loadedPath;
    PropertyValue::Map m_values;
};

}
