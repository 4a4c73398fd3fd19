#pragma once

// The two values the engagement bundle download keeps in the app's standard user defaults.

#include <optional>
#include <string>

namespace nv {

inline constexpr const char* kQoSDKSavedMD5Key = "ZORV_SDK_UD_MD5_VALUE_V2";
inline constexpr const char* kQoSDKSavedSdkJsUrlKey = "ZORV_SDK_UD_SDK_URL";

class QoSDKUserDefaultsHelper {
public:
    static std::optional<std::string> getSavedMD5Value();
    // None removes the key.
    static void saveNewMD5Value(const std::optional<std::string>& md5);
    // The stored file URL text; none when absent.
    static std::optional<std::string> getSavedSdkJsURL();
    static void saveSdkJsUrl(const std::string& absoluteURL);
};

}
