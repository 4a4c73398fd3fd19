/*
 * Finds and reads the engagement bundle's files, preferring the installed download in the SDK
 * folder and falling back to the built-in copies in the main bundle. It also parses the archive
 * MD5 out of response headers and the version out of the script text. Locations travel as file URL
 * text: readURL turns one into a path, and readUTF8File reads that path whole, reporting errors in
 * NSCocoaErrorDomain. applicationSupportSdkDirectory repairs an interrupted install once per
 * folder before any lookup uses it. The loader page URL is kept behind its own mutex once found,
 * until resetStoredIndexUrlForTesting clears it.
 */
#include "engagement/QoSDKHelper.h"

#include "engagement/QoLogger.h"
#include "engagement/QoSDKUserDefaultsHelper.h"
#include "platform/archive/ZipArchive.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <cerrno>
#include <mutex>
#include <set>

namespace nv {

using platform::core::Error;
using platform::core::Result;
using platform::files::Bundle;
using platform::files::FileManager;

namespace {

constexpr const char* kLoaderName = "zorv_index";
constexpr const char* kLoaderExtension = "html";
constexpr const char* kResourceBundleName = "QoSDKResources";

std::mutex& indexUrlMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Holds the loader page URL once a search has found it; read and written only under indexUrlMutex.
std::optional<std::string>& storedIndexUrl()
{
    static std::optional<std::string> value;
    return value;
}

// Example: "/sdk/" has start 1 and end 3, giving "sdk", and "///" gives an empty string, which
// findOrCreateDirectory reads as no component. Inner slashes stay, so "/a/b/" gives "a/b".
std::string trimSlashes(const std::string& component)
{
    size_t start = component.find_first_not_of('/');
    if (start == std::string::npos)
        return {};
    size_t end = component.find_last_not_of('/');
    return component.substr(start, end - start + 1);
}

// A path of a file URL when a regular file is there.
std::optional<std::string> existingFile(const std::optional<std::string>& url)
{
    // A URL that is absent, is not a file URL or names no regular file gives none.
    if (!url)
        return std::nullopt;
    auto path = platform::files::pathFromFileURL(*url);
    if (!path || !FileManager::regularFileAttributes(*path).ok())
        return std::nullopt;
    return path;
}

// Codes 260 and 262 cover a missing URL and a URL that is not a file URL; a file URL is read by
// readUTF8File, which has its own codes.
Result<std::string> readURL(const std::optional<std::string>& url)
{
    if (!url)
        return Error("NSCocoaErrorDomain", 260, "The file couldn’t be opened because there is no such file.");
    auto path = platform::files::pathFromFileURL(*url);
    if (!path)
        return Error("NSCocoaErrorDomain", 262, "The file couldn’t be opened because the URL \"" + *url + "\" is not a file URL.");
    return QoSDKHelper::readUTF8File(*path);
}

}

// The domain argument is ignored, since User is its only value.
Result<std::optional<std::string>> QoSDKHelper::findOrCreateDirectory(SearchPathDirectory directory, SearchPathDomain,
    const std::string& appendPathComponent)
{
    std::string base;
    switch (directory) {
    case SearchPathDirectory::ApplicationSupport:
        base = platform::files::Container::applicationSupportDir();
        break;
    case SearchPathDirectory::Caches:
        base = platform::files::Container::cachesDir();
        break;
    case SearchPathDirectory::Documents:
        base = platform::files::Container::documentsDir();
        break;
    }
    // A relative base counts as no directory, like an empty one, so nothing is created under the
    // working directory.
    if (base.empty() || base.front() != '/')
        return std::optional<std::string>();
    const std::string component = trimSlashes(appendPathComponent);
    const std::string path = component.empty() ? base : base + "/" + component;
    // The directory is made on every call, including the many lookups that go through
    // applicationSupportSdkDirectory.
    if (auto made = FileManager::createDirectory(path, true); !made)
        return made.error();
    return std::optional<std::string>(path);
}

std::optional<std::string> QoSDKHelper::applicationSupportSdkDirectory()
{
    // A crash in the middle of an install is put right before anyone looks inside, once
    // per folder and process.
    static std::mutex mutex;
    static std::set<std::string> repaired;
    // Built by hand to match the path that findOrCreateDirectory makes from "/sdk/", so the repair
    // sees the folder before it is created or read.
    const std::string expected = platform::files::Container::applicationSupportDir() + "/sdk";
    {
        std::lock_guard lock(mutex);
        // insert reports true only the first time a path is seen. The repair runs while the lock
        // is held, so a second thread waits for it instead of reading a half-repaired folder.
        if (repaired.insert(expected).second)
            platform::archive::ZipArchive::repairInterruptedInstall(expected);
    }
    auto found = findOrCreateDirectory(SearchPathDirectory::ApplicationSupport, SearchPathDomain::User, "/sdk/");
    if (!found) {
        platform::core::systemLog("Unable to find or create application support SDK directory:\n%@", found.error().description);
        return std::nullopt;
    }
    return *found;
}

// Example: the value "uid:501/md5:AB12cd/mode:33188" is split on "/". Only "md5:AB12cd" contains
// "md5", and it splits into two pieces, giving "ab12cd". A part with more or fewer than one colon
// is skipped, and when several parts qualify, the last one wins. Among the headers, the first in
// map order whose lower-cased name matches is used.
std::optional<std::string> QoSDKHelper::getMD5ValueFromHeaders(const std::map<std::string, std::string>& headerFields)
{
    const std::string* value = nullptr;
    for (const auto& [name, fieldValue] : headerFields) {
        if (platform::core::toLower(name) == "x-amz-meta-s3cmd-attrs") {
            value = &fieldValue;
            break;
        }
    }
    if (!value)
        return std::nullopt;
    std::optional<std::string> md5;
    for (const auto& part : platform::core::split(*value, '/')) {
        if (platform::core::toLower(part).find("md5") == std::string::npos)
            continue;
        auto pieces = platform::core::split(part, ':');
        if (pieces.size() == 2)
            md5 = platform::core::toLower(pieces[1]);
    }
    return md5;
}

// The order is: no saved URL gives the built-in copy; a saved file that still exists gives the
// saved URL as stored; otherwise the script in the SDK folder; otherwise the built-in copy, or
// none if that is missing too.
std::optional<std::string> QoSDKHelper::getSdkJsUrl()
{
    auto saved = QoSDKUserDefaultsHelper::getSavedSdkJsURL();
    if (!saved)
        return getSdkJsUrlForIncludedFile();
    if (existingFile(saved))
        return saved;
    if (auto folder = applicationSupportSdkDirectory()) {
        const std::string path = *folder + "/" + kQoSdkScriptFileName;
        if (FileManager::regularFileAttributes(path).ok())
            return platform::files::fileURLWithPath(path);
    }
    return getSdkJsUrlForIncludedFile();
}

std::optional<std::string> QoSDKHelper::getSdkJsUrlForIncludedFile()
{
    return Bundle::mainBundle().URLForResource("nuvarel-qo-sdk.min", "js");
}

std::optional<std::string> QoSDKHelper::getSdkJsAsString()
{
    auto text = readURL(getSdkJsUrl());
    if (!text) {
        QoLogger::logFrom("+[QoSDKHelper getSdkJsAsString]", "Error retrieving JS as string: %@", text.error().description);
        return std::nullopt;
    }
    // The version scan covers the whole script, so it runs only when debug logging is on.
    if (QoLogger::debugEnabled())
        logDownloadedSdkVersion(*text);
    return std::move(*text);
}

// Only a found URL is kept, so a search that finds nothing is repeated on the next call. The lock
// is held across the search, so a concurrent caller waits and then reuses the result.
std::optional<std::string> QoSDKHelper::getSdkJsIndexHtmlUrl()
{
    std::lock_guard lock(indexUrlMutex());
    auto& stored = storedIndexUrl();
    if (stored)
        return stored;
    std::optional<std::string> found;
    // getQoSdkBundle gives none here, so the search starts with the main bundle's resource bundle
    // and then looks for the loader page at the main bundle's top level.
    if (auto framework = getQoSdkBundle()) {
        found = getIndexUrlFromBundle(*framework);
        if (!found)
            found = getIndexUrlFromResourcesInBundle(*framework);
    }
    if (!found)
        found = getIndexUrlFromResourcesInBundle(Bundle::mainBundle());
    if (!found)
        found = Bundle::mainBundle().URLForResource(kLoaderName, kLoaderExtension);
    stored = found;
    return found;
}

std::optional<Bundle> QoSDKHelper::getQoSdkBundle() { return std::nullopt; }

std::optional<std::string> QoSDKHelper::getIndexUrlFromBundle(const Bundle& bundle)
{
    // A directory, or anything else that is not a regular file at that path, gives none.
    auto path = bundle.pathForResource(kLoaderName, kLoaderExtension);
    if (!path || !FileManager::regularFileAttributes(*path).ok())
        return std::nullopt;
    return platform::files::fileURLWithPath(*path);
}

std::optional<std::string> QoSDKHelper::getIndexUrlFromResourcesInBundle(const Bundle& bundle)
{
    auto path = bundle.pathForResource(kResourceBundleName, "bundle");
    if (!path)
        return std::nullopt;
    auto resources = Bundle::bundleWithPath(*path);
    if (!resources)
        return std::nullopt;
    return getIndexUrlFromBundle(*resources);
}

std::optional<std::string> QoSDKHelper::getSdkJsIndexHtmlAsString()
{
    auto url = getSdkJsIndexHtmlUrl();
    // The location is logged even when it is none. A read error then returns none without a log
    // line of its own.
    QoLogger::logFrom("+[QoSDKHelper getSdkJsIndexHtmlAsString]", "Reading %@ from location: %@",
        std::string(kLoaderName) + "." + kLoaderExtension, url);
    auto text = readURL(url);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> QoSDKHelper::getSdkSurveyIndexHtmlUrl()
{
    // The installed survey page takes precedence over the built-in one in the main bundle's
    // "survey" subdirectory.
    if (auto folder = applicationSupportSdkDirectory()) {
        const std::string path = *folder + "/" + kQoSdkSurveyPagePath;
        if (FileManager::regularFileAttributes(path).ok())
            return platform::files::fileURLWithPath(path);
    }
    return getSdkSurveyIndexHtmlUrlForIncludedFile();
}

std::optional<std::string> QoSDKHelper::getSdkSurveyIndexHtmlUrlForIncludedFile()
{
    return Bundle::mainBundle().URLForResource("index", "html", "survey");
}

std::optional<std::string> QoSDKHelper::getSdkSurveyIndexHtmlAsString()
{
    return getSdkSurveyIndexHtmlAsString(getSdkSurveyIndexHtmlUrl());
}

std::optional<std::string> QoSDKHelper::getSdkSurveyIndexHtmlAsString(const std::optional<std::string>& url)
{
    auto text = readURL(url);
    if (!text) {
        QoLogger::logFrom("+[QoSDKHelper getSdkSurveyIndexHtmlAsString]", "Error retrieving Survey %@ as string: %@",
            "index.html", text.error().description);
        return std::nullopt;
    }
    return std::move(*text);
}

void QoSDKHelper::logDownloadedSdkVersion(std::string_view scriptText)
{
    QoLogger::logFrom("+[QoSDKHelper logDownloadedSdkVersion:]", "SDK version: %@", getQoSDKVersionFromString(scriptText));
}

std::optional<std::string> QoSDKHelper::getQoSDKVersionFromString(std::string_view text)
{
    // A linear scan: a regular expression over a 2 MB one-line script overflows the stack.
    // As the pattern's "." would, the captured run stops at no line break: an occurrence
    // whose closing quote lies past one is skipped.
    constexpr std::string_view prefix = "sdk_version:\"";
    // Gives nonzero when a line break starts at i: one of the one-byte breaks, or one of the
    // listed two- or three-byte UTF-8 sequences, each checked only when all of its bytes lie
    // inside the text.
    auto isLineBreakAt = [&](size_t i) -> size_t {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C)
            return 1;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            return 2;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return 3;
        return 0;
    };
    // ASCII lower-casing keeps every byte's place, so positions found in the copy hold in the text.
    const std::string lowered = platform::core::toLower(text);
    size_t i = 0;
    // Example: for x={SDK_VERSION:"1.2.3"} the prefix matches at 3 and start is 16. The closing
    // quote is found at 21, so "1.2.3" is returned. If a line break or the end of the text comes
    // first, the search resumes one byte past this match.
    while ((i = lowered.find(prefix, i)) != std::string::npos) {
        const size_t start = i + prefix.size();
        size_t j = start;
        while (j < text.size() && text[j] != '"' && !isLineBreakAt(j))
            ++j;
        if (j < text.size() && text[j] == '"')
            return std::string(text.substr(start, j - start));
        ++i;
    }
    return std::nullopt;
}

// Codes are 260 when the file does not exist (ENOENT), 256 for other open or read errors, and 261
// for bytes that are not valid UTF-8. The whole file is read before the UTF-8 check.
Result<std::string> QoSDKHelper::readUTF8File(const std::string& path)
{
    auto fd = FileManager::openForReading(path);
    if (!fd) {
        const auto& error = fd.error();
        const bool missing = error.code == ENOENT;
        return Error("NSCocoaErrorDomain", missing ? 260 : 256,
            std::string(missing ? "The file “" : "The file “") + FileManager::lastPathComponent(path)
                + (missing ? "” couldn’t be opened because there is no such file." : "” couldn’t be opened: " + error.description));
    }
    auto contents = FileManager::readContents(fd->get());
    if (!contents)
        return Error("NSCocoaErrorDomain", 256, "The file “" + FileManager::lastPathComponent(path) + "” couldn’t be read: " + contents.error().description);
    std::string text = std::move(*contents);
    if (!platform::core::isValidUTF8(text))
        return Error("NSCocoaErrorDomain", 261,
            "The file “" + FileManager::lastPathComponent(path) + "” couldn’t be opened using text encoding Unicode (UTF-8).");
    return text;
}

// The next getSdkJsIndexHtmlUrl call searches the bundles again.
void QoSDKHelper::resetStoredIndexUrlForTesting()
{
    std::lock_guard lock(indexUrlMutex());
    storedIndexUrl().reset();
}

}
