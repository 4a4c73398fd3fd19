#include "filetransfer/HaulixFS.h"

#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <filesystem>
#include <system_error>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;

namespace {

std::string removeEvery(std::string text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
    return text;
}

// A resource name stays inside the resource folder: relative, no "..", no NUL.
bool isResourceName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    for (const auto& component : core::split(name, '/')) {
        if (component == "..")
            return false;
    }
    return true;
}

bool holdsParentComponent(const std::string& text)
{
    for (const auto& component : core::split(text, '/')) {
        if (component == "..")
            return true;
    }
    return false;
}

// A temporary name may hold dots anywhere and "/" (a subfolder of the temporary folder, made
// when the transfer writes); NUL and ".." as a path component are refused.
bool isTemporaryNamePart(const std::string& part)
{
    return part.find('\0') == std::string::npos && !holdsParentComponent(part);
}

// Links already inside the temporary folder must not lead out of it: every link on the way
// from `root` down to `path` resolves inside `root` (a dangling one counts as outside). What
// does not exist yet is made as plain folders and files when the transfer writes.
bool staysInside(const std::filesystem::path& root, const std::filesystem::path& relative)
{
    std::error_code error;
    auto realRoot = std::filesystem::weakly_canonical(root, error);
    if (error)
        return false;
    auto at = root;
    for (const auto& component : relative) {
        at /= component;
        auto status = std::filesystem::symlink_status(at, error);
        if (error || !std::filesystem::exists(status))
            return true;
        if (!std::filesystem::is_symlink(status))
            continue;
        auto target = std::filesystem::canonical(at, error);
        if (error)
            return false;
        auto inside = target.lexically_relative(realRoot);
        if (inside.empty() || *inside.begin() == "..")
            return false;
    }
    return true;
}

}

std::optional<std::string> HaulixFS::getPathOfAsset(const std::string& path)
{
    if (!core::hasPrefix(path, kBundleAssetsPrefix))
        return path;
    auto name = removeEvery(path, kBundleAssetsPrefix);
    if (!isResourceName(name))
        return std::nullopt;
    auto resource = getMainBundleDir() + "/" + name;
    // A link inside the folder must not lead out of it either.
    std::error_code error;
    auto real = std::filesystem::canonical(resource, error);
    auto root = std::filesystem::canonical(getMainBundleDir(), error);
    if (error || real.empty())
        return std::nullopt;
    auto relative = real.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return resource;
}

void HaulixFS::getPathFromUri(const std::string& path, Resolution completion)
{
    if (core::hasPrefix(path, kAssetsLibraryPrefix)) {
        files::PhotoLibrary::assetForURL(
            path, [completion](std::shared_ptr<files::PhotoAsset> asset) { completion(std::nullopt, std::move(asset)); },
            [completion](core::Error) { completion(std::nullopt, nullptr); });
        return;
    }
    completion(getPathOfAsset(path), nullptr);
}

std::string HaulixFS::getMainBundleDir() { return files::Container::resourceDir(); }
std::string HaulixFS::getDocumentDir() { return files::Container::documentsDir(); }
std::string HaulixFS::getCacheDir() { return files::Container::cachesDir(); }
std::string HaulixFS::getTempPath() { return files::Container::tmpDir(); }

std::optional<std::string> HaulixFS::getTempPath(const std::string& name, const std::optional<std::string>& extension)
{
    if (!isTemporaryNamePart(name) || (extension && !isTemporaryNamePart(*extension)))
        return std::nullopt;
    auto file = "HaulixTmp_" + name;
    if (extension)
        file += "." + *extension;
    // The name and extension together ("a/." and "." give "a/..") may not climb either.
    if (holdsParentComponent(file))
        return std::nullopt;
    auto folder = getDocumentDir() + "/Haulix_tmp";
    if (!staysInside(folder, file))
        return std::nullopt;
    return folder + "/" + file;
}

std::optional<std::string> HaulixFS::getPathForAppGroup(const std::string& group)
{
    return files::Container::appGroupDir(group);
}

core::Status HaulixFS::createDirectories(const std::string& path)
{
    return files::FileManager::createDirectory(path, true);
}

}
