#pragma once

// Where the engagement bundle's files are read from: the SDK folder ("sdk" in Application
// Support, holding the installed download) and the built-in copies in the main bundle
// (build/bin/nuvarel-qo-sdk.min.js, build/bin/survey/index.html and the loader page
// build/bin/QoSDKResources.bundle/zorv_index.html). Locations are file URLs as text
// ("file:///.../Application%20Support/sdk/nuvarel-qo-sdk.min.js"); platform::files::
// pathFromFileURL turns one back into a path. Safe from any thread.

#include "platform/core/Result.h"
#include "platform/files/MainBundle.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

inline constexpr const char* kQoSdkScriptFileName = "nuvarel-qo-sdk.min.js";
inline constexpr const char* kQoSdkArchiveFileName = "sdk.zip";
inline constexpr const char* kQoSdkSurveyPagePath = "survey/index.html";

enum class SearchPathDirectory { ApplicationSupport, Caches, Documents };
enum class SearchPathDomain { User };

class QoSDKHelper {
public:
    // The directory of that kind with `appendPathComponent` appended, made with its parents.
    // Its path; the platform's error; or none without error when there is no such directory.
    static platform::core::Result<std::optional<std::string>> findOrCreateDirectory(SearchPathDirectory, SearchPathDomain,
        const std::string& appendPathComponent);
    // The SDK folder, made when missing; none (after a system-log line) when that fails.
    static std::optional<std::string> applicationSupportSdkDirectory();

    // The MD5 of "x-amz-meta-s3cmd-attrs" (name ignoring case), lower case; see the .cpp.
    static std::optional<std::string> getMD5ValueFromHeaders(const std::map<std::string, std::string>& headerFields);

    static std::optional<std::string> getSdkJsUrl();
    static std::optional<std::string> getSdkJsUrlForIncludedFile();
    static std::optional<std::string> getSdkJsAsString();

    // The loader page, searched once per process (never in the SDK folder).
    static std::optional<std::string> getSdkJsIndexHtmlUrl();
    // This platform loads no framework bundles: always none.
    static std::optional<platform::files::Bundle> getQoSdkBundle();
    static std::optional<std::string> getIndexUrlFromBundle(const platform::files::Bundle&);
    static std::optional<std::string> getIndexUrlFromResourcesInBundle(const platform::files::Bundle&);
    static std::optional<std::string> getSdkJsIndexHtmlAsString();

    static std::optional<std::string> getSdkSurveyIndexHtmlUrl();
    static std::optional<std::string> getSdkSurveyIndexHtmlUrlForIncludedFile();
    static std::optional<std::string> getSdkSurveyIndexHtmlAsString();
    // The survey page at a given location (the survey screen falls back to the built-in one).
    static std::optional<std::string> getSdkSurveyIndexHtmlAsString(const std::optional<std::string>& url);

    static void logDownloadedSdkVersion(std::string_view scriptText);
    // The first `SDK_VERSION:"..."` (ignoring case) of the text: what stands between the quotes.
    static std::optional<std::string> getQoSDKVersionFromString(std::string_view scriptText);

    // A whole file as UTF-8 text; an error for a missing file or invalid UTF-8.
    static platform::core::Result<std::string> readUTF8File(const std::string& path);

    // Tests: forget the stored loader-page location.
    static void resetStoredIndexUrlForTesting();
};

}
