#pragma once

// How the module turns the script's names for files into something to read, and the
// folders it reports. Stateless; safe from any thread.

#include "platform/core/Result.h"
#include "platform/files/PhotoLibrary.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nv {

class HaulixFS {
public:
    static constexpr const char* kFilePrefix = "Haulix-file://";
    static constexpr const char* kBundleAssetsPrefix = "bundle-assets://";
    static constexpr const char* kAssetsLibraryPrefix = "assets-library://";

    using Asset = std::shared_ptr<platform::files::PhotoAsset>;
    using Resolution = std::function<void(std::optional<std::string> path, Asset asset)>;

    // "bundle-assets://NAME" (every occurrence of the prefix removed): the resource inside the
    // bundle resource folder, none when missing or leaving the folder; any other path as given.
    static std::optional<std::string> getPathOfAsset(const std::string& path);
    // Exactly one call of `completion`: at once on this thread, or (photo-library assets)
    // later on the main thread.
    static void getPathFromUri(const std::string& path, Resolution completion);

    static std::string getMainBundleDir();
    static std::string getDocumentDir();
    static std::string getCacheDir();
    static std::string getTempPath();
    // Documents + "/Haulix_tmp/HaulixTmp_" + name (+ "." + extension when given); a "/" makes
    // a subfolder. None when the name or extension holds NUL or a ".." component, or when a
    // link on the way leads out of "Haulix_tmp".
    static std::optional<std::string> getTempPath(const std::string& name, const std::optional<std::string>& extension);
    static std::optional<std::string> getPathForAppGroup(const std::string& group);

    static platform::core::Status createDirectories(const std::string& path);
};

}
