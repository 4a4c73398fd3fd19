#include "platform/files/UserDefaults.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"

#include <plist/plist.h>

#include <algorithm>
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
// The largest file read as defaults; a bigger one is not defaults and is set aside.
constexpr off_t maximumFileSize = 64 << 20;

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<PropertyValue> fromPlist(plist_t node, int depth)
{
    if (!node || depth > 512)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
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
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string text = s ? s : "";
        std::free(s);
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
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return PropertyValue(PropertyValue::Date { referenceDateSince1970 + sec + usec / 1e6 });
    }
    case PLIST_ARRAY: {
        PropertyValue::List list;
        uint32_t count = plist_array_get_size(node);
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

plist_t toPlist(const PropertyValue& value)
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
        auto usec = static_cast<int64_t>(std::llround((since - whole) * 1e6));
        if (usec >= 1000000) {
            whole += 1;
            usec -= 1000000;
        }
        whole = std::clamp(whole, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
    }
    if (auto list = value.asList()) {
        plist_t array = plist_new_array();
        for (const auto& item : *list)
            plist_array_append_item(array, toPlist(item));
        return array;
    }
    plist_t dict = plist_new_dict();
    for (const auto& [key, item] : *value.asMap())
        plist_dict_set_item(dict, key.c_str(), toPlist(item));
    return dict;
}

// Texts must survive the file: no NUL (C strings end there) and valid UTF-8.
bool storable(const PropertyValue& value, int depth)
{
    if (depth > 512)
        return false;
    if (auto s = value.asString())
        return s->find('\0') == std::string::npos && core::isValidUTF8(*s);
    if (auto list = value.asList()) {
        for (const auto& item : *list) {
            if (!storable(item, depth + 1))
                return false;
        }
    }
    if (auto map = value.asMap()) {
        for (const auto& [key, item] : *map) {
            if (!storable(PropertyValue(key), depth + 1) || !storable(item, depth + 1))
                return false;
        }
    }
    return true;
}

core::Error posixError(int code, const std::string& what)
{
    return core::Error("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

// The file's bytes, none when it does not exist; an error when it cannot be read.
core::Result<std::optional<std::string>> readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return posixError(errno, "cannot open " + path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maximumFileSize) {
        ::close(fd);
        return core::Error("NSPOSIXErrorDomain", EINVAL, path + " is not a preferences file");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return posixError(code, "cannot read " + path);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > static_cast<size_t>(maximumFileSize))
            break;
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

std::optional<PropertyValue::Map> parse(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > static_cast<size_t>(maximumFileSize))
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    auto value = fromPlist(root, 0);
    if (!value || !value->asMap())
        return std::nullopt;
    return *value->asMap();
}

core::Status writeAtomically(const std::string& path, const std::string& bytes)
{
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return posixError(errno, "cannot make " + folder);
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return posixError(errno, "cannot create a file next to " + path);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return posixError(code, "cannot write " + temporary);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return posixError(code, "cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return posixError(code, "cannot replace " + path);
    }
    return {};
}

}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults* defaults = new UserDefaults(std::function<std::string()>([] {
        // Nothing is stored before the container has a home.
        return Container::home().empty() ? std::string() : Container::preferencesDir() + "/com.nuvarelmobile.plist";
    }));
    return *defaults;
}

UserDefaults::UserDefaults(std::string path) : UserDefaults(std::function<std::string()>([path] { return path; })) { }

UserDefaults::UserDefaults(std::function<std::string()> pathProvider) : m_pathProvider(std::move(pathProvider)) { }

std::string UserDefaults::path() const { return m_pathProvider(); }

void UserDefaults::loadIfNeeded()
{
    std::string path = m_pathProvider();
    if (m_loaded && path == m_loadedPath)
        return;
    m_loaded = true;
    m_loadedPath = path;
    m_values.clear();
    if (path.empty())
        return;
    auto bytes = readFile(path);
    if (!bytes.ok()) {
        core::systemLog("UserDefaults: %@; setting it aside", bytes.error().description);
    } else if (!bytes->has_value()) {
        return;
    } else if (auto values = parse(**bytes)) {
        m_values = std::move(*values);
        return;
    }
    // Kept for whoever wants to look at it; the defaults start over.
    std::string aside = path + ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) == 0)
        core::systemLog("UserDefaults: %@ is not a property list of defaults; set aside as %@", path, aside);
    else
        core::systemLog("UserDefaults: %@ is not a property list of defaults and cannot be set aside: %@", path, std::strerror(errno));
}

core::Status UserDefaults::write()
{
    if (m_loadedPath.empty())
        return core::Error("NSCocoaErrorDomain", 0, "the defaults have no file: the container is not set up");
    PlistPtr root(toPlist(PropertyValue(m_values)));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    if (!bytes)
        return core::Error("NSCocoaErrorDomain", 0, "cannot encode the defaults");
    std::string data(bytes, length);
    plist_to_bin_free(bytes);
    auto status = writeAtomically(m_loadedPath, data);
    if (!status)
        core::systemLog("UserDefaults: %@", status.error().description);
    return status;
}

std::optional<PropertyValue> UserDefaults::object(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> UserDefaults::string(std::string_view key)
{
    auto value = object(key);
    if (value && value->asString())
        return *value->asString();
    return std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key)
{
    auto value = object(key);
    if (!value)
        return std::nullopt;
    if (auto d = value->asDouble())
        return *d;
    if (auto i = value->asInteger())
        return static_cast<double>(*i);
    if (auto b = value->asBool())
        return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integer(std::string_view key)
{
    auto value = object(key);
    if (!value)
        return std::nullopt;
    if (auto i = value->asInteger())
        return *i;
    if (auto b = value->asBool())
        return *b ? 1 : 0;
    if (auto d = value->asDouble()) {
        if (std::isnan(*d))
            return 0;
        if (*d >= 9223372036854775807.0)
            return std::numeric_limits<int64_t>::max();
        if (*d <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key)
{
    auto value = object(key);
    if (!value)
        return std::nullopt;
    if (auto b = value->asBool())
        return *b;
    if (auto i = value->asInteger())
        return *i != 0;
    if (auto d = value->asDouble())
        return *d != 0;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::data(std::string_view key)
{
    auto value = object(key);
    if (value && value->asData())
        return value->asData()->bytes;
    return std::nullopt;
}

std::optional<PropertyValue::Date> UserDefaults::date(std::string_view key)
{
    auto value = object(key);
    if (value && value->asDate())
        return *value->asDate();
    return std::nullopt;
}

PropertyValue::Map UserDefaults::dictionaryRepresentation()
{
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    return m_values;
}

core::Status UserDefaults::set(std::string key, PropertyValue value)
{
    if (!storable(PropertyValue(key), 0) || !storable(value, 0))
        return core::Error("NSPOSIXErrorDomain", EINVAL, "a text holds NUL or is not UTF-8, or the value nests too deep");
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    m_values.insert_or_assign(std::move(key), std::move(value));
    return write();
}

core::Status UserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    auto it = m_values.find(key);
    if (it == m_values.end())
        return {};
    m_values.erase(it);
    return write();
}

}
