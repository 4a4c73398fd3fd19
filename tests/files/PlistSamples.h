#pragma once

// Property-list values and raw files for the codec's and the Plist module's tests: a
// dictionary with every kind of value, files nested deeper than any reader should go, and
// small files whose shared objects expand to far more than they hold.

#include "platform/files/PropertyList.h"

#include <cstdint>
#include <limits>
#include <string>

namespace test_support {

using platform::files::PropertyValue;

inline PropertyValue::Map everyKindOfValue()
{
    using namespace std::string_literals;
    using Map = PropertyValue::Map;
    using List = PropertyValue::List;
    return Map {
        { "text", PropertyValue("Zeitung — ümlaut ✓ <&> \"quoted\"") },
        { "lines", PropertyValue("one\r\ntwo\rthree\n\tfour") },
        { "empty text", PropertyValue("") },
        { "integer", PropertyValue(int64_t(42)) },
        { "zero", PropertyValue(int64_t(0)) },
        { "negative", PropertyValue(int64_t(-7)) },
        { "smallest", PropertyValue(std::numeric_limits<int64_t>::min()) },
        { "largest", PropertyValue(std::numeric_limits<int64_t>::max()) },
        { "real", PropertyValue(0.1) },
        { "big real", PropertyValue(1e300) },
        { "yes", PropertyValue(true) },
        { "no", PropertyValue(false) },
        { "data", PropertyValue(PropertyValue::Data { "\0\x01\xFFraw"s }) },
        { "empty data", PropertyValue(PropertyValue::Data {}) },
        { "date", PropertyValue(PropertyValue::Date { 1765584000.0 }) },
        { "earliest date", PropertyValue(PropertyValue::Date { platform::files::PropertyList::earliestDate }) },
        { "latest date", PropertyValue(PropertyValue::Date { platform::files::PropertyList::latestDate }) },
        { "list", PropertyValue(List { PropertyValue("a"), PropertyValue(int64_t(1)), PropertyValue(List {}), PropertyValue(Map {}) }) },
        { "dictionary", PropertyValue(Map { { "md5", PropertyValue("d41d8cd98f00b204e9800998ecf8427e") }, { "nested", PropertyValue(Map { { "deep", PropertyValue(List { PropertyValue(true) }) } }) } }) },
        { "", PropertyValue("the empty key") },
    };
}

// <dict><key>a</key> then `depth` arrays, one in another.
inline std::string deeplyNestedXML(size_t depth)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key>";
    for (size_t i = 0; i < depth; ++i)
        xml += "<array>";
    for (size_t i = 0; i < depth; ++i)
        xml += "</array>";
    return xml + "</dict></plist>\n";
}

// A binary list of `depth` arrays, one in another; `cycle` makes the innermost hold the outermost.
inline std::string deeplyNestedBinary(uint32_t depth, bool cycle = false)
{
    auto bigEndian = [](std::string& out, uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(out.size());
        if (i + 1 < depth || cycle) {
            out += static_cast<char>(0xA1);
            bigEndian(out, i + 1 < depth ? i + 1 : 0, 4);
        } else {
            out += static_cast<char>(0xA0);
        }
    }
    uint64_t table = out.size();
    for (auto offset : offsets)
        bigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(4);
    bigEndian(out, depth, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

// A binary property list of the given objects (object 0 at the top), each already encoded
// with one-byte references; offsets take four bytes.
inline std::string binaryPlist(const std::vector<std::string>& objects)
{
    auto bigEndian = [](std::string& out, uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    uint64_t table = out.size();
    for (auto offset : offsets)
        bigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(1);
    bigEndian(out, objects.size(), 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

// The marker of a text (0x5) or data (0x4) object of `size` bytes, with its length.
inline std::string binaryObjectHeader(uint8_t type, uint64_t size)
{
    std::string out;
    if (size < 15)
        return std::string(1, static_cast<char>((type << 4) | size));
    out += static_cast<char>((type << 4) | 0x0F);
    out += static_cast<char>(0x13);
    for (int i = 7; i >= 0; --i)
        out += static_cast<char>((size >> (8 * i)) & 0xFF);
    return out;
}

// {"a": list} where each of `levels` lists holds the next one twice and the innermost holds
// `leaf` (an encoded object) twice: a few hundred bytes that expand to 2^levels leaves.
inline std::string sharedListsBinary(int levels, const std::string& leaf)
{
    std::vector<std::string> objects;
    objects.push_back("\xD1\x01\x02");
    objects.push_back("\x51" "a");
    for (int i = 0; i < levels; ++i) {
        char next = static_cast<char>(3 + i);
        objects.push_back(std::string("\xA2") + next + next);
    }
    objects.push_back(leaf);
    return binaryPlist(objects);
}

}
