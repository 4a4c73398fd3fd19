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

// "/", ".." and NUL would let a temporary name leave its folder.
bool isPlainNamePart(const std::string& part)
{
    return part.find('/') == std::string::npos && part.find("..") == std::string::npos && part.find('\0') == std::string::npos;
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
    if (!isPlainNamePart(name) || (extension && !isPlainNamePart(*extension)))
        return std::nullopt;
    auto path = getDocumentDir() + "/Haulix_tmp/HaulixTmp_" + name;
    if (extension)
        path += "." + *extension;
    return path;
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
