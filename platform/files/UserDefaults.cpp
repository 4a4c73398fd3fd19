/*
 * Keeps property values in a map backed by one property-list file, whose path a provider function
 * gives on each access. Every public accessor locks the mutex and calls loadIfNeeded, which
 * rereads the file only when that path changes. set and remove then call write, which saves the
 * whole map in binary form. The typed getters go through object and convert its result.
 */
#include "platform/files/UserDefaults.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"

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

core::Error posixError(int code, const std::string& what)
{
    return core::Error("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

}

UserDefaults& UserDefaults::standard()
{
    // Built on the first call, only once even if threads race to it, and never deleted. The
    // provider gives an empty path until the container has a home, which keeps the store empty and
    // unwritable.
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
    // Reloads only when the path changes: if the container moves home, the provider returns a new
    // path and the values in memory are dropped for that file's.
    if (m_loaded && path == m_loadedPath)
        return;
    // Marked loaded before reading, so a missing or unreadable file is not retried on every call,
    // only after the path changes.
    m_loaded = true;
    m_loadedPath = path;
    m_values.clear();
    if (path.empty())
        return;
    auto bytes = PropertyList::readFile(path);
    if (!bytes.ok()) {
        // A read error is logged and then reaches the set-aside below, like a file that does not
        // decode or whose top level is not a dictionary. A file that does not exist just leaves
        // the values empty.
        core::systemLog("UserDefaults: %@; setting it aside", bytes.error().description);
    } else if (!bytes->has_value()) {
        return;
    } else if (auto value = PropertyList::decode(**bytes); value.ok() && value->asMap()) {
        m_values = std::move(*value->asMap());
        return;
    }
    // Kept for whoever wants to look at it; the defaults start over.
    std::string aside = path + ".corrupt";
    // Either way the values stay empty, and the next change writes a new file at the path.
    if (::rename(path.c_str(), aside.c_str()) == 0)
        core::systemLog("UserDefaults: %@ is not a property list of defaults; set aside as %@", path, aside);
    else
        core::systemLog("UserDefaults: %@ is not a property list of defaults and cannot be set aside: %@", path, std::strerror(errno));
}

core::Status UserDefaults::write()
{
    // Uses the path of the last load rather than a fresh provider call, so values go back to the
    // file they were loaded from.
    if (m_loadedPath.empty())
        return core::Error("NSCocoaErrorDomain", 0, "the defaults have no file: the container is not set up");
    auto slash = m_loadedPath.rfind('/');
    // For /a/b/prefs.plist the folder is /a/b; a path with no slash uses the current directory.
    std::string folder = slash == std::string::npos ? "." : m_loadedPath.substr(0, slash);
    // Only the last folder is made, owner-only; an existing one is fine, and a missing parent
    // fails with that errno.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        auto error = posixError(errno, "cannot make " + folder);
        core::systemLog("UserDefaults: %@", error.description);
        return error;
    }
    auto status = PropertyList::write(m_loadedPath, PropertyValue(m_values), PropertyList::Format::Binary);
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
        // NaN reads as 0, doubles at or beyond the int64 range clamp to its ends, and others
        // truncate toward zero, so -2.7 gives -2.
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
    // Any non-zero number, NaN included, reads as true.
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
    // Checked on a one-entry map before the lock is taken, so a refusal leaves both memory and
    // file untouched.
    if (auto why = PropertyList::unstorableReason(PropertyValue(PropertyValue::Map { { key, value } }), PropertyList::Format::Binary))
        return core::Error("NSPOSIXErrorDomain", EINVAL, *why);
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
    // A missing key is a success without a write.
    if (it == m_values.end())
        return {};
    m_values.erase(it);
    return write();
}

}
