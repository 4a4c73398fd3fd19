#include "platform/files/PropertyList.h"

#include "platform/core/Strings.h"
#include "platform/files/FileManager.h"

#include <plist/plist.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

// Property-list dates count from 2001-01-01 UTC.
constexpr double referenceDateSince1970 = 978307200.0;

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

core::Error posixError(int code, const std::string& what)
{
    return core::Error("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

core::Error invalid(std::string description) { return core::Error("NSPOSIXErrorDomain", EINVAL, std::move(description)); }

// --- Nesting limits, checked on the raw bytes before libplist sees them ---

bool startsWith(std::string_view bytes, size_t at, std::string_view prefix) { return bytes.substr(at, prefix.size()) == prefix; }

bool endsTagName(std::string_view bytes, size_t at)
{
    if (at >= bytes.size())
        return false;
    char c = bytes[at];
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Counts open <array> and <dict> elements as an XML reader would see them, and the values
// and keys of the whole tree; comments, CDATA sections and declarations hide nothing from
// the counts.
bool xmlTreeWithinLimits(std::string_view bytes)
{
    int depth = 0;
    uint64_t values = 0;
    size_t at = bytes.find('<');
    while (at != std::string_view::npos) {
        auto skipPast = [&](std::string_view end) {
            size_t found = bytes.find(end, at + 1);
            return found == std::string_view::npos ? bytes.size() : found + end.size();
        };
        size_t next = at + 1;
        if (startsWith(bytes, at, "<!--")) {
            next = skipPast("-->");
        } else if (startsWith(bytes, at, "<![CDATA[")) {
            next = skipPast("]]>");
        } else if (startsWith(bytes, at, "<!") || startsWith(bytes, at, "<?")) {
            next = skipPast(">");
        } else if ((startsWith(bytes, at, "</array") && endsTagName(bytes, at + 7)) || (startsWith(bytes, at, "</dict") && endsTagName(bytes, at + 6))) {
            depth = std::max(0, depth - 1);
        } else if ((startsWith(bytes, at, "<array") && endsTagName(bytes, at + 6)) || (startsWith(bytes, at, "<dict") && endsTagName(bytes, at + 5))) {
            size_t end = bytes.find('>', at);
            bool selfClosing = end != std::string_view::npos && bytes[end - 1] == '/';
            if (!selfClosing && ++depth > PropertyList::maximumDepth)
                return false;
            if (++values > PropertyList::maximumValues)
                return false;
        } else if (at + 1 < bytes.size() && std::isalpha(static_cast<unsigned char>(bytes[at + 1])) && !startsWith(bytes, at, "<plist")) {
            if (++values > PropertyList::maximumValues)
                return false;
        }
        if (next >= bytes.size())
            break;
        at = bytes.find('<', next);
    }
    return true;
}

uint64_t readBigEndian(std::string_view bytes, size_t at, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// Walks the object graph of a binary property list (references, not contents) and checks
// that containers nest at most maximumDepth deep, with no cycles, and that the tree the
// references expand to stays within maximumValues values and maximumTextBytes of texts and
// data: an object referred to twice is read twice, so a few hundred bytes of lists that
// each hold the next one twice would otherwise expand to billions of values. Bytes that do
// not make a well-formed graph are refused too.
bool binaryGraphWithinLimits(std::string_view bytes)
{
    constexpr size_t headerSize = 8;
    constexpr size_t trailerSize = 32;
    if (bytes.size() < headerSize + trailerSize)
        return false;
    size_t trailer = bytes.size() - trailerSize;
    size_t offsetSize = static_cast<uint8_t>(bytes[trailer + 6]);
    size_t referenceSize = static_cast<uint8_t>(bytes[trailer + 7]);
    uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    uint64_t topObject = readBigEndian(bytes, trailer + 16, 8);
    uint64_t tableOffset = readBigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8)
        return false;
    if (objectCount == 0 || topObject >= objectCount || tableOffset < headerSize || tableOffset > trailer)
        return false;
    if (objectCount > (trailer - tableOffset) / offsetSize)
        return false;
    // Every object a writer puts in the table is reached at least once.
    if (objectCount > PropertyList::maximumValues)
        return false;

    auto objectOffset = [&](uint64_t index) -> std::optional<size_t> {
        uint64_t offset = readBigEndian(bytes, tableOffset + index * offsetSize, offsetSize);
        if (offset < headerSize || offset >= tableOffset)
            return std::nullopt;
        return static_cast<size_t>(offset);
    };
    // A container's references: where they start and how many.
    struct References {
        bool container { false };
        size_t start { 0 };
        uint64_t count { 0 };
    };
    auto referencesOf = [&](uint64_t index, bool& malformed) -> References {
        auto offset = objectOffset(index);
        if (!offset) {
            malformed = true;
            return {};
        }
        uint8_t marker = static_cast<uint8_t>(bytes[*offset]);
        uint8_t type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD)
            return {};
        uint64_t count = marker & 0x0F;
        size_t start = *offset + 1;
        if (count == 0x0F) {
            if (start >= tableOffset) {
                malformed = true;
                return {};
            }
            uint8_t intMarker = static_cast<uint8_t>(bytes[start]);
            size_t intSize = size_t(1) << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || intSize > 8 || start + 1 + intSize > tableOffset) {
                malformed = true;
                return {};
            }
            count = readBigEndian(bytes, start + 1, intSize);
            start += 1 + intSize;
        }
        uint64_t references = type == 0xD ? count * 2 : count;
        if (count > tableOffset || references > (tableOffset - start) / referenceSize) {
            malformed = true;
            return {};
        }
        return { true, start, references };
    };

    // libplist asserts on a dictionary key holding NUL: such keys are refused here.
    auto countAt = [&](size_t at, uint8_t marker, size_t& start) -> std::optional<uint64_t> {
        uint64_t count = marker & 0x0F;
        start = at + 1;
        if (count != 0x0F)
            return count;
        if (start >= tableOffset)
            return std::nullopt;
        uint8_t intMarker = static_cast<uint8_t>(bytes[start]);
        size_t intSize = size_t(1) << (intMarker & 0x0F);
        if ((intMarker >> 4) != 0x1 || intSize > 8 || start + 1 + intSize > tableOffset)
            return std::nullopt;
        count = readBigEndian(bytes, start + 1, intSize);
        start += 1 + intSize;
        return count;
    };
    std::vector<bool> keyChecked(objectCount, false);
    auto keyIsSound = [&](uint64_t index) {
        if (index >= objectCount)
            return false;
        if (keyChecked[index])
            return true;
        keyChecked[index] = true;
        auto offset = objectOffset(index);
        if (!offset)
            return false;
        uint8_t marker = static_cast<uint8_t>(bytes[*offset]);
        uint8_t type = marker >> 4;
        if (type != 0x5 && type != 0x6)
            return true;
        size_t start = 0;
        auto count = countAt(*offset, marker, start);
        size_t unit = type == 0x6 ? 2 : 1;
        if (!count || *count > (tableOffset - start) / unit)
            return false;
        for (uint64_t i = 0; i < *count; ++i) {
            if (bytes[start + i * unit] == 0 && (unit == 1 || bytes[start + i * unit + 1] == 0))
                return false;
        }
        return true;
    };

    // The bytes a text or data object holds in the file; none for other leaves.
    auto payloadBytes = [&](uint64_t index) -> uint64_t {
        uint8_t marker = static_cast<uint8_t>(bytes[*objectOffset(index)]);
        uint8_t type = marker >> 4;
        if (type != 0x4 && type != 0x5 && type != 0x6)
            return 0;
        size_t start = 0;
        auto count = countAt(*objectOffset(index), marker, start);
        if (!count)
            return 0;
        // (A length past the end saturates: the budget refuses it, as libplist would.)
        return *count > PropertyList::maximumTextBytes ? PropertyList::maximumTextBytes + 1 : *count * (type == 0x6 ? 2 : 1);
    };

    // Depth-first over containers only, each finished once: its height and the size of
    // the tree it expands to are then known.
    enum class State : uint8_t { Unseen, Open, Done };
    std::vector<State> state(objectCount, State::Unseen);
    std::vector<uint16_t> height(objectCount, 0);
    // Values (keys included) and text bytes of each object's expanded tree, within budget.
    std::vector<uint32_t> values(objectCount, 0);
    std::vector<uint32_t> textBytes(objectCount, 0);
    struct Frame {
        uint64_t index;
        References references;
        uint64_t next { 0 };
        uint16_t tallestChild { 0 };
        uint64_t values { 1 };
        uint64_t textBytes { 0 };
    };
    std::vector<Frame> stack;
    // Adds a finished object's tree to the container being walked; false past a budget.
    auto addToTop = [&](uint64_t child) {
        Frame& frame = stack.back();
        frame.values += values[child];
        frame.textBytes += textBytes[child];
        return frame.values <= PropertyList::maximumValues && frame.textBytes <= PropertyList::maximumTextBytes;
    };
    auto open = [&](uint64_t index) {
        bool malformed = false;
        auto references = referencesOf(index, malformed);
        if (malformed)
            return false;
        if (!references.container) {
            state[index] = State::Done;
            values[index] = 1;
            uint64_t payload = payloadBytes(index);
            if (payload > PropertyList::maximumTextBytes)
                return false;
            textBytes[index] = static_cast<uint32_t>(payload);
            return true;
        }
        if (static_cast<uint8_t>(bytes[*objectOffset(index)]) >> 4 == 0xD) {
            for (uint64_t i = 0; i < references.count / 2; ++i) {
                if (!keyIsSound(readBigEndian(bytes, references.start + i * referenceSize, referenceSize)))
                    return false;
            }
        }
        state[index] = State::Open;
        stack.push_back({ index, references });
        return stack.size() <= size_t(PropertyList::maximumDepth);
    };
    if (!open(topObject))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.references.count) {
            uint64_t finished = frame.index;
            height[finished] = static_cast<uint16_t>(frame.tallestChild + 1);
            values[finished] = static_cast<uint32_t>(frame.values);
            textBytes[finished] = static_cast<uint32_t>(frame.textBytes);
            state[finished] = State::Done;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().tallestChild = std::max(stack.back().tallestChild, height[finished]);
                if (!addToTop(finished))
                    return false;
            }
            continue;
        }
        uint64_t child = readBigEndian(bytes, frame.references.start + frame.next * referenceSize, referenceSize);
        ++frame.next;
        if (child >= objectCount || state[child] == State::Open)
            return false;
        if (state[child] == State::Done) {
            if (stack.size() + height[child] > size_t(PropertyList::maximumDepth))
                return false;
            frame.tallestChild = std::max(frame.tallestChild, height[child]);
            if (!addToTop(child))
                return false;
            continue;
        }
        if (!open(child))
            return false;
        // A leaf is finished at once; a container was pushed and is added when it ends.
        if (state[child] == State::Done && !addToTop(child))
            return false;
    }
    return true;
}

// --- Conversions between libplist nodes and values ---

// libplist 2.2 hands a date back as its seconds truncated toward zero and the magnitude
// of the fraction truncated to microseconds: a date before 2001 would come back up to a
// second late, and one written and read again could lose a microsecond each time. The
// date is the whole number of microseconds whose node holds the same time: exactly the
// same, else (a time written by another tool) the one that reads back the same.
double dateSince2001(plist_t node)
{
    int32_t sec = 0;
    int32_t usec = 0;
    plist_get_date_val(node, &sec, &usec);
    int64_t base = int64_t(sec) * 1000000;
    // Within a second of 2001 the sign is lost: both are tried.
    const int64_t estimates[2] = { sec >= 0 ? base + usec : base - usec, sec == 0 ? base - usec : base + usec };
    for (bool exactly : { true, false }) {
        for (int64_t estimate : estimates) {
            for (int64_t micros : { estimate, estimate + 1, estimate - 1 }) {
                int64_t whole = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
                if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max())
                    continue;
                PlistPtr probe(plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(micros - whole * 1000000)));
                bool same = false;
                if (exactly) {
                    same = plist_compare_node_value(node, probe.get());
                } else {
                    int32_t probeSec = 0;
                    int32_t probeUsec = 0;
                    plist_get_date_val(probe.get(), &probeSec, &probeUsec);
                    same = probeSec == sec && probeUsec == usec;
                }
                if (same)
                    return double(micros) / 1e6;
            }
        }
    }
    return double(estimates[0]) / 1e6;
}

std::optional<PropertyValue> fromPlist(plist_t node, int depth)
{
    if (!node)
        return std::nullopt;
    auto type = plist_get_node_type(node);
    if ((type == PLIST_ARRAY || type == PLIST_DICT) && depth > PropertyList::maximumDepth)
        return std::nullopt;
    switch (type) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PropertyValue(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Negative integers are kept as their two's complement.
        return PropertyValue(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PropertyValue(d);
    }
    case PLIST_STRING: {
        // (Not plist_get_string_val: it asserts on a text holding NUL.)
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        std::string text(s ? s : "", s ? length : 0);
        // Read as a C string, as other readers of the file do; bytes that are not UTF-8
        // become replacement characters, so that what is read can be written again.
        if (auto nul = text.find('\0'); nul != std::string::npos)
            text.resize(nul);
        if (!core::isValidUTF8(text))
            text = core::toValidUTF8(text);
        return PropertyValue(std::move(text));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        std::string data(bytes ? bytes : "", bytes ? length : 0);
        std::free(bytes);
        return PropertyValue(PropertyValue::Data { std::move(data) });
    }
    case PLIST_DATE:
        return PropertyValue(PropertyValue::Date { referenceDateSince1970 + dateSince2001(node) });
    case PLIST_ARRAY: {
        PropertyValue::List list;
        uint32_t count = plist_array_get_size(node);
        list.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            list.push_back(std::move(*item));
        }
        return PropertyValue(std::move(list));
    }
    case PLIST_DICT: {
        PropertyValue::Map map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            auto item = fromPlist(value, depth + 1);
            std::string name = key ? key : "";
            std::free(key);
            if (!core::isValidUTF8(name))
                name = core::toValidUTF8(name);
            if (!item) {
                std::free(it);
                return std::nullopt;
            }
            map.insert_or_assign(std::move(name), std::move(*item));
        }
        std::free(it);
        return PropertyValue(std::move(map));
    }
    default:
        return std::nullopt;
    }
}

plist_t toPlist(const PropertyValue& value, PropertyList::Format format)
{
    if (auto b = value.asBool())
        return plist_new_bool(*b ? 1 : 0);
    if (auto i = value.asInteger())
        return plist_new_uint(static_cast<uint64_t>(*i));
    if (auto d = value.asDouble())
        return plist_new_real(*d);
    if (auto s = value.asString())
        return plist_new_string(s->c_str());
    if (auto data = value.asData())
        return plist_new_data(data->bytes.data(), data->bytes.size());
    if (auto date = value.asDate()) {
        double since = date->secondsSince1970 - referenceDateSince1970;
        double whole = std::floor(since);
        auto usec = static_cast<int32_t>(std::llround((since - whole) * 1e6));
        if (usec >= 1000000) {
            whole += 1;
            usec -= 1000000;
        }
        // The XML form writes whole seconds, truncated toward 2001: whole seconds are exact.
        if (format == PropertyList::Format::XML)
            usec = 0;
        return plist_new_date(static_cast<int32_t>(whole), usec);
    }
    if (auto list = value.asList()) {
        plist_t array = plist_new_array();
        for (const auto& item : *list)
            plist_array_append_item(array, toPlist(item, format));
        return array;
    }
    plist_t dict = plist_new_dict();
    for (const auto& [key, item] : *value.asMap())
        plist_dict_set_item(dict, key.c_str(), toPlist(item, format));
    return dict;
}

// The first character XML 1.0 does not allow (C0 controls but tab, line feed and carriage
// return; U+FFFE and U+FFFF) in valid UTF-8.
bool hasCharacterXMLForbids(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0xBF && (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xBE)
            return true;
    }
    return false;
}

std::optional<std::string> textProblem(std::string_view text, PropertyList::Format format)
{
    if (text.find('\0') != std::string_view::npos)
        return "a text holds NUL";
    if (!core::isValidUTF8(text))
        return "a text is not UTF-8";
    if (format == PropertyList::Format::XML && hasCharacterXMLForbids(text))
        return "a text holds a character XML 1.0 does not allow";
    return std::nullopt;
}

// What a tree holds, as the reader counts it: values and keys, and the bytes of texts (as
// the binary form stores them) and data.
struct Tally {
    uint64_t values { 0 };
    uint64_t textBytes { 0 };

    std::optional<std::string> add(std::string_view text, bool isText)
    {
        uint64_t size = text.size();
        // The binary form keeps a text that is not ASCII in UTF-16: two bytes a unit.
        if (isText && !core::isASCII(text)) {
            size = 0;
            for (unsigned char c : text)
                size += (c & 0xC0) != 0x80 ? 2 : 0;
            for (unsigned char c : text)
                size += c >= 0xF0 ? 2 : 0;
        }
        ++values;
        textBytes += size;
        if (values > PropertyList::maximumValues)
            return "more values than a property list is read with";
        if (textBytes > PropertyList::maximumTextBytes)
            return "more bytes of texts and data than a property list is read with";
        return std::nullopt;
    }
};

std::optional<std::string> problem(const PropertyValue& value, PropertyList::Format format, int depth, Tally& tally)
{
    if (auto s = value.asString()) {
        if (auto why = textProblem(*s, format))
            return why;
        return tally.add(*s, true);
    }
    if (auto data = value.asData())
        return tally.add(data->bytes, false);
    if (auto why = tally.add({}, false))
        return why;
    if (auto date = value.asDate()) {
        double seconds = date->secondsSince1970;
        if (!(seconds >= PropertyList::earliestDate && seconds <= PropertyList::latestDate))
            return "a date lies outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z";
        return std::nullopt;
    }
    if (value.asList() || value.asMap()) {
        if (depth > PropertyList::maximumDepth)
            return "lists and dictionaries nest too deep";
    }
    if (auto list = value.asList()) {
        for (const auto& item : *list) {
            if (auto why = problem(item, format, depth + 1, tally))
                return why;
        }
    }
    if (auto map = value.asMap()) {
        for (const auto& [key, item] : *map) {
            if (auto why = textProblem(key, format))
                return why;
            if (auto why = tally.add(key, true))
                return why;
            if (auto why = problem(item, format, depth + 1, tally))
                return why;
        }
    }
    return std::nullopt;
}

// XML readers turn a raw carriage return into a line feed; a character reference keeps it.
std::string escapeCarriageReturns(const char* xml, size_t length)
{
    std::string_view text(xml, length);
    std::string out;
    out.reserve(length);
    size_t start = 0;
    for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', start)) {
        out.append(text, start, at - start);
        out += "&#13;";
        start = at + 1;
    }
    out.append(text, start);
    return out;
}

}

core::Result<PropertyValue> PropertyList::decode(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > static_cast<size_t>(maximumFileSize))
        return invalid("not a property list: empty or too large");
    bool binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
    if (!(binary ? binaryGraphWithinLimits(bytes) : xmlTreeWithinLimits(bytes)))
        return invalid("not a property list: malformed, nested too deep or too large once expanded");
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owner(root);
    if (!root)
        return invalid("not a property list");
    auto value = fromPlist(root, 1);
    if (!value)
        return invalid("not a property list: a value of a kind this reader does not keep");
    return std::move(*value);
}

std::optional<std::string> PropertyList::unstorableReason(const PropertyValue& value, Format format)
{
    Tally tally;
    return problem(value, format, 1, tally);
}

core::Result<std::string> PropertyList::encode(const PropertyValue& value, Format format)
{
    if (auto why = unstorableReason(value, format))
        return invalid(*why);
    PlistPtr root(toPlist(value, format));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
        if (!bytes)
            return invalid("cannot encode the property list");
        std::string out(bytes, length);
        plist_to_bin_free(bytes);
        return out;
    }
    plist_to_xml(root.get(), &bytes, &length);
    if (!bytes)
        return invalid("cannot encode the property list");
    std::string out = escapeCarriageReturns(bytes, length);
    plist_to_xml_free(bytes);
    return out;
}

core::Result<std::optional<std::string>> PropertyList::readFile(const std::string& path)
{
    auto bytes = FileManager::readContents(path, static_cast<uint64_t>(maximumFileSize));
    if (!bytes) {
        const auto& error = bytes.error();
        if (error.domain == posixErrorDomain && (error.code == ENOENT || error.code == ENOTDIR))
            return std::optional<std::string>();
        if (isTooLarge(error) || isNotRegularFile(error) || (error.domain == posixErrorDomain && error.code == EISDIR))
            return invalid(path + " is not a regular file of at most 64 MiB");
        return posixError(error.code, "cannot read " + path);
    }
    return std::optional<std::string>(std::move(*bytes));
}

core::Result<PropertyValue::Map> PropertyList::readDictionary(const std::string& path)
{
    auto bytes = readFile(path);
    if (!bytes.ok())
        return bytes.error();
    if (!bytes->has_value())
        return core::Error("NSPOSIXErrorDomain", ENOENT, path + ": no such file");
    auto value = decode(**bytes);
    if (!value.ok())
        return core::Error(value.error().domain, value.error().code, path + ": " + value.error().description);
    if (!value->asMap())
        return invalid(path + " does not hold a dictionary");
    return std::move(*value->asMap());
}

core::Status PropertyList::writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    // A file the reader would refuse is never put in place of one it reads.
    if (bytes.size() > static_cast<size_t>(maximumFileSize))
        return posixError(EFBIG, "cannot write " + path + ": more than 64 MiB");
    auto status = FileManager::writeAtomically(path, bytes, mode);
    if (!status) {
        const auto& error = status.error();
        return core::Error(error.domain, error.code, "cannot replace " + path + ": " + error.description);
    }
    return {};
}

core::Status PropertyList::write(const std::string& path, const PropertyValue& value, Format format, mode_t mode)
{
    auto bytes = encode(value, format);
    if (!bytes.ok())
        return bytes.error();
    return writeFileAtomically(path, *bytes, mode);
}

}
