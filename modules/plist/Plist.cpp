/*
 * Serves the script's property-list calls: each method turns its optional arguments into a name,
 * key and value, checks them, and hands off to the shared read or update helper, or writes a new
 * empty file itself. Reads load the whole dictionary, convert one entry with toScript and resolve
 * {"Value": ...}. Updates convert a script value with fromScript, check that it can be stored as
 * XML, then rewrite the file with its old permission bits. Each failure rejects through one
 * Rejection entry, which supplies the code, message, domain and, unless it is null, the
 * description.
 */
#include "modules/plist/Plist.h"

#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/PropertyList.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace nv {

namespace core = platform::core;
namespace runtime = platform::runtime;
using platform::files::PropertyList;
using platform::files::PropertyValue;

namespace {

// One rejection: the script's code and message, then the native error's domain and description.
struct Rejection {
    const char* code;
    const char* message;
    const char* domain;
    const char* description;  // none: the system's description of the failure
};

// The number carried by the native error of every rejection made through reject below.
constexpr int errorCode = 100;

constexpr Rejection plistNotFound { "plist Doesn't exist", "Requested plist doesn't exist", "plist_not_found", "Requested plist doesn't exist" };
constexpr Rejection keyNotFound { "key Doesn't exist", "Requested value for key doesn't exist", "value_not_found", "Requested key doesn't exist" };
// ("exits" and the domain are the names scripts already match on.)
constexpr Rejection plistExists { "A plist already exits with the same name", "A plist already exits with the same name", "plist_not_found",
    "A plist already exits with the same name" };
constexpr Rejection invalidName { "plist Invalid name", "The plist name must be a single file name", "plist_invalid_name",
    "The plist name must be a single file name" };
constexpr Rejection writeFailed { "plist Write failed", "The plist could not be written", "plist_write_failed", nullptr };
constexpr Rejection notDictionary { "plist Not a dictionary", "Requested plist doesn't hold a dictionary", "plist_not_dictionary",
    "Requested plist doesn't hold a dictionary" };
constexpr Rejection valueInvalid { "value Invalid", "An update needs a non-empty key and a value a plist can hold", "value_invalid",
    "An update needs a non-empty key and a value a plist can hold" };

// systemDescription counts only for an entry whose description is null, here only writeFailed,
// which is passed the write's own error text.
void reject(const runtime::Promise& promise, const Rejection& rejection, std::string systemDescription = {})
{
    std::string description = rejection.description ? rejection.description : std::move(systemDescription);
    promise.reject(rejection.code, rejection.message, core::Error(rejection.domain, errorCode, std::move(description)));
}

// One more component of the bundle folder, nothing that leaves it.
bool isSingleFileName(const std::string& name)
{
    // Examples: "a.plist" passes; "", ".", "..", "sub/a.plist" and a name holding a NUL fail, so
    // the path stays directly inside the resource folder. "..a.plist" passes as an ordinary name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string bundlePath(const std::string& name) { return platform::files::Container::resourceDir() + "/" + name; }

bool fileExists(const std::string& path)
{
    struct stat st;
    // A path with an embedded NUL would be cut short by c_str and so name another file; it counts
    // as missing without asking the system.
    return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The new file's permission bits: the old file's, else read-write for the owner, readable by all.
mode_t modeFor(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return st.st_mode & 07777;
    return 0644;
}

std::string formatDate(double secondsSince1970)
{
    // Rounded to the microsecond, then floored to milliseconds and to seconds, so negative times
    // move toward earlier. Example: -0.0015 gives micros -1500, millis -2, seconds -1 and fraction
    // -2 - (-1000) = 998, so "1969-12-31T23:59:59.998Z"; 1.2345 gives 1234500, 1234, 1 and ".234".
    auto micros = static_cast<int64_t>(std::llround(secondsSince1970 * 1e6));
    int64_t millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    time_t whole = static_cast<time_t>(seconds);
    struct tm parts { };
    ::gmtime_r(&whole, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
        parts.tm_min, parts.tm_sec, static_cast<int>(millis - seconds * 1000));
    return text;
}

core::Value toScript(const PropertyValue& value)
{
    // Checked in this order; data becomes base64 text and a date the UTC text of formatDate, so
    // both reach the script as strings.
    if (auto b = value.asBool())
        return core::Value(*b);
    if (auto i = value.asInteger())
        return core::Value(static_cast<long long>(*i));
    if (auto d = value.asDouble())
        return core::Value(*d);
    if (auto s = value.asString())
        return core::Value(*s);
    if (auto data = value.asData())
        return core::Value(core::base64Encode(data->bytes));
    if (auto date = value.asDate())
        return core::Value(formatDate(date->secondsSince1970));
    if (auto list = value.asList()) {
        core::Value::List out;
        out.reserve(list->size());
        for (const auto& item : *list)
            out.push_back(toScript(item));
        return core::Value(std::move(out));
    }
    // Anything not matched above is read as a dictionary and converted entry by entry.
    core::Value::Map out;
    for (const auto& [key, item] : *value.asMap())
        out.emplace(key, toScript(item));
    return core::Value(std::move(out));
}

// The script's value as a property-list value; none for a null anywhere in it.
std::optional<PropertyValue> fromScript(const core::Value& value)
{
    // A null at any depth fails the whole value: [1, [2, null]] gives none, and update then
    // rejects with valueInvalid.
    switch (value.type()) {
    case core::Value::Type::Null:
        return std::nullopt;
    case core::Value::Type::Bool:
        return PropertyValue(*value.asBool());
    case core::Value::Type::Integer:
        return PropertyValue(*value.asInteger());
    case core::Value::Type::Double:
        return PropertyValue(*value.asDouble());
    case core::Value::Type::String:
        return PropertyValue(*value.asString());
    case core::Value::Type::List: {
        PropertyValue::List out;
        for (const auto& item : *value.asList()) {
            auto converted = fromScript(item);
            if (!converted)
                return std::nullopt;
            out.push_back(std::move(*converted));
        }
        return PropertyValue(std::move(out));
    }
    case core::Value::Type::Map: {
        PropertyValue::Map out;
        for (const auto& [key, item] : *value.asMap()) {
            auto converted = fromScript(item);
            if (!converted)
                return std::nullopt;
            out.emplace(key, std::move(*converted));
        }
        return PropertyValue(std::move(out));
    }
    }
    // Reached for a value type the switch does not list.
    return std::nullopt;
}

void read(const std::string& path, const std::string& key, const runtime::Promise& promise)
{
    // Checked first, so a missing file gets plistNotFound rather than keyNotFound.
    if (!fileExists(path))
        return reject(promise, plistNotFound);
    // A file that cannot be read as a dictionary holds no value.
    auto dictionary = PropertyList::readDictionary(path);
    if (!dictionary.ok())
        return reject(promise, keyNotFound);
    auto it = dictionary->find(key);
    if (it == dictionary->end())
        return reject(promise, keyNotFound);
    const PropertyValue& value = it->second;
    // An empty string or empty data is reported as a missing key, the same as an absent one.
    if ((value.asString() && value.asString()->empty()) || (value.asData() && value.asData()->bytes.empty()))
        return reject(promise, keyNotFound);
    // Example: an integer 5 under the key resolves {"Value": 5}.
    promise.resolve(core::Value::Map { { "Value", toScript(value) } });
}

void update(const std::optional<std::string>& name, const std::optional<std::string>& key, std::optional<PropertyValue> value, const runtime::Promise& promise)
{
    std::string fileName = name.value_or("");
    // Checks run in this order: a bad name is reported before a missing file, and both before a
    // bad key or value.
    if (!isSingleFileName(fileName))
        return reject(promise, invalidName);
    std::string path = bundlePath(fileName);
    if (!fileExists(path))
        return reject(promise, plistNotFound);
    std::string keyText = key.value_or("");
    if (keyText.empty() || !value)
        return reject(promise, valueInvalid);
    // The value is tested as a one-entry dictionary in XML form before the file is read, so an
    // unstorable value leaves the file untouched.
    PropertyValue entry(PropertyValue::Map { { keyText, *value } });
    if (PropertyList::unstorableReason(entry, PropertyList::Format::XML))
        return reject(promise, valueInvalid);
    auto dictionary = PropertyList::readDictionary(path);
    if (!dictionary.ok())
        return reject(promise, notDictionary);
    // insert_or_assign replaces an existing entry under the key and keeps every other entry as it
    // was read.
    dictionary->insert_or_assign(std::move(keyText), std::move(*value));
    // The whole dictionary is rewritten in XML with the permission bits modeFor takes from the
    // current file.
    auto status = PropertyList::write(path, PropertyValue(std::move(*dictionary)), PropertyList::Format::XML, modeFor(path));
    if (!status.ok())
        return reject(promise, writeFailed, status.error().description);
    // Resolves with the file's full path, as createPlist does.
    promise.resolve(core::Value::Map { { "plistPath", core::Value(path) } });
}

}

void Plist::define(runtime::ModuleDefinition<Plist>& d)
{
    // Each registered name begins with the name of the method it maps to; scripts call these full
    // names.
    d.method("getDataFromPlistPath:key:resolver:rejecter:", &Plist::getDataFromPlistPath);
    d.method("getDataFromPlist:key:resolver:rejecter:", &Plist::getDataFromPlist);
    d.method("createPlist:resolver:rejecter:", &Plist::createPlist);
    d.method("updatePlistWithString:key:value:resolver:rejecter:", &Plist::updatePlistWithString);
    d.method("updatePlistWithNumber:key:value:resolver:rejecter:", &Plist::updatePlistWithNumber);
    d.method("updatePlistWithBool:key:value:resolver:rejecter:", &Plist::updatePlistWithBool);
    d.method("updatePlistWithDate:key:value:resolver:rejecter:", &Plist::updatePlistWithDate);
    d.method("updatePlistWithArray:key:value:resolver:rejecter:", &Plist::updatePlistWithArray);
    d.method("updatePlistWithDictionary:key:value:resolver:rejecter:", &Plist::updatePlistWithDictionary);
    d.method("updatePlistWithData:key:value:resolver:rejecter:", &Plist::updatePlistWithData);
}

// The path is used as given, not checked as a single name; a missing path becomes "" and so counts
// as a missing file.
void Plist::getDataFromPlistPath(Text path, Text key, Promise promise) { read(path.value_or(""), key.value_or(""), promise); }

void Plist::getDataFromPlist(Text name, Text key, Promise promise)
{
    std::string fileName = name.value_or("");
    if (!isSingleFileName(fileName))
        return reject(promise, invalidName);
    read(bundlePath(fileName), key.value_or(""), promise);
}

void Plist::createPlist(Text name, Promise promise)
{
    std::string fileName = name.value_or("");
    if (!isSingleFileName(fileName))
        return reject(promise, invalidName);
    std::string path = bundlePath(fileName);
    // A file already present is refused with plistExists rather than replaced.
    if (fileExists(path))
        return reject(promise, plistExists);
    // The new file holds an empty dictionary in XML form, read-write for the owner and readable by
    // all.
    auto status = PropertyList::write(path, PropertyValue(PropertyValue::Map {}), PropertyList::Format::XML, 0644);
    if (!status.ok())
        return reject(promise, writeFailed, status.error().description);
    promise.resolve(core::Value::Map { { "plistPath", core::Value(path) } });
}

void Plist::updatePlistWithString(Text name, Text key, Text value, Promise promise)
{
    // A missing value is passed on as none, so update rejects it with valueInvalid after the name
    // and file checks.
    update(name, key, value ? std::optional<PropertyValue>(PropertyValue(*value)) : std::nullopt, promise);
}

void Plist::updatePlistWithNumber(Text name, Text key, int value, Promise promise) { update(name, key, PropertyValue(value), promise); }

void Plist::updatePlistWithBool(Text name, Text key, bool value, Promise promise) { update(name, key, PropertyValue(value), promise); }

void Plist::updatePlistWithDate(Text name, Text key, std::optional<core::WallTime> value, Promise promise)
{
    std::optional<PropertyValue> date;
    if (value) {
        // duration_cast truncates toward zero to whole microseconds, which then become fractional
        // seconds. Example: 1.5 seconds past the clock's epoch gives 1500000 microseconds and 1.5.
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(value->time_since_epoch()).count();
        date = PropertyValue(PropertyValue::Date { double(micros) / 1e6 });
    }
    update(name, key, std::move(date), promise);
}

void Plist::updatePlistWithArray(Text name, Text key, std::optional<core::Value::List> value, Promise promise)
{
    // Converted element by element; a null anywhere inside makes the update reject with
    // valueInvalid.
    update(name, key, value ? fromScript(core::Value(std::move(*value))) : std::nullopt, promise);
}

void Plist::updatePlistWithDictionary(Text name, Text key, std::optional<core::Value::Map> value, Promise promise)
{
    update(name, key, value ? fromScript(core::Value(std::move(*value))) : std::nullopt, promise);
}

void Plist::updatePlistWithData(Text name, Text key, std::optional<runtime::Data> value, Promise promise)
{
    // The bytes are moved into the stored value; a later read reports empty data under a key as a
    // missing key.
    update(name, key, value ? std::optional<PropertyValue>(PropertyValue(PropertyValue::Data { std::move(value->bytes) })) : std::nullopt, promise);
}

}

NV_EXPORT_MODULE(nv::Plist);
