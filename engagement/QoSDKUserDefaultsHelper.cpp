/*
 * Reads and writes the saved bundle MD5 and the installed script's URL in the standard user
 * defaults. The downloader compares the MD5 to decide whether to download, and the helper reads
 * the URL to find the installed script. The results of writes are ignored.
 */
#include "engagement/QoSDKUserDefaultsHelper.h"

#include "platform/files/UserDefaults.h"

namespace nv {

using platform::files::UserDefaults;

std::optional<std::string> QoSDKUserDefaultsHelper::getSavedMD5Value()
{
    return UserDefaults::standard().string(kQoSDKSavedMD5Key);
}

void QoSDKUserDefaultsHelper::saveNewMD5Value(const std::optional<std::string>& md5)
{
    if (md5)
        (void)UserDefaults::standard().set(kQoSDKSavedMD5Key, *md5);
    else
        (void)UserDefaults::standard().remove(kQoSDKSavedMD5Key);
}

std::optional<std::string> QoSDKUserDefaultsHelper::getSavedSdkJsURL()
{
    return UserDefaults::standard().string(kQoSDKSavedSdkJsUrlKey);
}

void QoSDKUserDefaultsHelper::saveSdkJsUrl(const std::string& absoluteURL)
{
    (void)UserDefaults::standard().set(kQoSDKSavedSdkJsUrlKey, absoluteURL);
}

}
