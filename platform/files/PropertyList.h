#pragma once

// Property lists: the values they hold and the one codec (over libplist 2.2) that the user
// defaults and the script's Plist module share.
//
// Reading takes either form, XML or binary. A file is read only when it is a regular file
// of at most 64 MiB, and its bytes only when their nesting stays within maximumDepth, a
// binary file's references make no cycle, and the tree they expand to stays within
// maximumValues and maximumTextBytes: the library recurses once per level, so a crafted
// file a few hundred KiB deep would overflow the stack, and it reads an object referred to
// twice twice, so a few hundred bytes of shared lists would take all memory. What is over
// these limits is not a property list this reader reads. A binary dictionary key
// holding NUL is refused too (the library asserts on it). Texts read end at NUL and have
// bytes that are not UTF-8 replaced by U+FFFD, so whatever is read can be written again.
// Writing is in either form; an XML text escapes carriage returns (XML readers turn a raw
// one into a line feed) and refuses characters XML 1.0 forbids. A file is written
// atomically: a temporary file in the same folder, flushed, renamed over the old one; what
// the reader would refuse (a value over its limits, more than 64 MiB) is not written.

#include "platform/core/Result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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
    // Seconds since 1970-01-01 UTC, kept to the microsecond (the binary form's resolution;
    // the XML form keeps whole seconds).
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
    List* asList() { return std::get_if<List>(&m_data); }
    Map* asMap() { return std::get_if<Map>(&m_data); }

    bool operator==(const PropertyValue&) const = default;

private:
    std::variant<bool, int64_t, double, std::string, Data, Date, List, Map> m_data;
};

class PropertyList {
public:
    enum class Format { XML, Binary };

    // Lists and dictionaries nested deeper than this are neither read nor written.
    static constexpr int maximumDepth = 512;
    static constexpr off_t maximumFileSize = off_t(64) << 20;
    // The tree a file expands to: its values and dictionary keys, and the bytes of its texts
    // and data as the binary form holds them, each counted every time it is referred to.
    static constexpr uint64_t maximumValues = uint64_t(1) << 22;
    static constexpr uint64_t maximumTextBytes = uint64_t(64) << 20;
    // The dates libplist 2.2 can hold: whole seconds from 2001-01-01 in 32 bits.
    static constexpr double earliestDate = -1169176448.0;  // 1932-12-13T20:45:52Z
    static constexpr double latestDate = 3125790847.0;     // 2069-01-19T03:14:07Z

    // Any value in either form; an error for bytes that are not a property list.
    static core::Result<PropertyValue> decode(std::string_view bytes);
    // Fails (EINVAL) for a value the chosen form cannot hold unchanged: a text with NUL,
    // invalid UTF-8 or (XML) a character XML 1.0 forbids, a date out of range, nesting
    // deeper than maximumDepth, more than maximumValues or maximumTextBytes.
    static core::Result<std::string> encode(const PropertyValue&, Format);
    // Why `value` cannot be stored in `format`, if it cannot.
    static std::optional<std::string> unstorableReason(const PropertyValue& value, Format);

    // The file's bytes; none when nothing exists at the path. An error for a file that
    // cannot be read, is not a regular file or is larger than maximumFileSize.
    static core::Result<std::optional<std::string>> readFile(const std::string& path);
    // The dictionary at the top of the file; an error when there is no such file or it
    // holds anything else.
    static core::Result<PropertyValue::Map> readDictionary(const std::string& path);

    // Replaces the file at `path` with `bytes` (FileManager::writeAtomically); the old file
    // stays whole on failure, and more than maximumFileSize bytes fail (EFBIG). `mode` is the
    // new file's permission bits.
    static core::Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600);
    static core::Status write(const std::string& path, const PropertyValue&, Format, mode_t mode = 0600);
};

}
