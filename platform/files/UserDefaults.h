#pragma once

// The platform's standard user defaults: one property-list file in the container's
// Library/Preferences, read once (again only when the container moves to another home)
// and written atomically (a temporary file renamed over it) after every change. Safe from
// any thread. A file that cannot be read as a dictionary is set aside (renamed with a
// ".corrupt" suffix) with a log line, and the defaults start empty.

#include "platform/core/Result.h"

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

// One value a property list can hold.
class PropertyValue {
public:
    struct Data {
        std::string bytes;
        bool operator==(const Data&) const = default;
    };
    // Seconds since 1970-01-01 UTC, kept to the microsecond (the file's resolution).
    struct Date {
        double secondsSince1970 { 0 };
        bool operator==(const Date&) const = default;
    };
    using List = std::vector<PropertyValue>;
    using Map = std::map<std::string, PropertyValue, std::less<>>;

    PropertyValue(bool b) : m_data(b) { }
    PropertyValue(int i) : m_data(static_cast<int64_t>(i)) { }
    PropertyValue(int64_t i) : m_data(i) { }
    PropertyValue(double d) : m_data(d) { }
    PropertyValue(const char* s) : m_data(std::string(s)) { }
    PropertyValue(std::string s) : m_data(std::move(s)) { }
    PropertyValue(Data d) : m_data(std::move(d)) { }
    PropertyValue(Date d) : m_data(d) { }
    PropertyValue(List l) : m_data(std::move(l)) { }
    PropertyValue(Map m) : m_data(std::move(m)) { }

    const bool* asBool() const { return std::get_if<bool>(&m_data); }
    const int64_t* asInteger() const { return std::get_if<int64_t>(&m_data); }
    const double* asDouble() const { return std::get_if<double>(&m_data); }
    const std::string* asString() const { return std::get_if<std::string>(&m_data); }
    const Data* asData() const { return std::get_if<Data>(&m_data); }
    const Date* asDate() const { return std::get_if<Date>(&m_data); }
    const List* asList() const { return std::get_if<List>(&m_data); }
    const Map* asMap() const { return std::get_if<Map>(&m_data); }

    bool operator==(const PropertyValue&) const = default;

private:
    std::variant<bool, int64_t, double, std::string, Data, Date, List, Map> m_data;
};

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
