/*
 * Resolves resources inside a bundle folder, reads text values from its Info.plist through
 * libplist, and converts between paths and file URLs. A Bundle holds only its folder path, so each
 * lookup checks the file system and each Info.plist query reads and parses the file again.
 */
#include "platform/files/MainBundle.h"

#include "platform/files/Container.h"
#include "platform/files/FileManager.h"
#include "platform/core/Strings.h"

#include <plist/plist.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>

namespace platform::files {

// The resource folder is fetched at each call, so a later change to it affects the next
// mainBundle.
Bundle Bundle::mainBundle() { return Bundle(Container::resourceDir()); }

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path)
{
    if (path.empty() || !FileManager::isDirectory(path))
        return std::nullopt;
    return Bundle(path);
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& extension,
    const std::string& subdirectory) const
{
    if (name.empty())
        return std::nullopt;
    std::string path = m_path;
    if (!subdirectory.empty())
        path += "/" + subdirectory;
    path += "/" + name;
    if (!extension.empty())
        path += "." + extension;
    // fileExists follows links, so a link to a folder counts as a folder here.
    bool isDirectory = false;
    if (!FileManager::fileExists(path, isDirectory))
        return std::nullopt;
    // A folder is returned only for "bundle" resources: name "Assets", extension "bundle" gives
    // PATH/Assets.bundle, while "Assets" with no extension is refused when it is a folder.
    if (isDirectory && extension != "bundle")
        return std::nullopt;
    return path;
}

std::optional<std::string> Bundle::URLForResource(const std::string& name, const std::string& extension,
    const std::string& subdirectory) const
{
    auto path = pathForResource(name, extension, subdirectory);
    if (!path)
        return std::nullopt;
    return fileURLWithPath(*path);
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(const std::string& key) const
{
    // The file is read whole, with no size limit, at every call.
    auto contents = FileManager::readContents(m_path + "/Info.plist");
    if (!contents)
        return std::nullopt;
    const std::string& text = *contents;
    plist_t root = nullptr;
    // A parse failure leaves root null; the size is narrowed to uint32_t for the library call.
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::string> result;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, key.c_str());
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            // The library hands back its own copy of the string, released with free once copied
            // into result.
            plist_get_string_val(node, &value);
            if (value) {
                result = std::string(value);
                free(value);
            }
        }
    }
    // Freeing the root also frees node, which belongs to the tree.
    plist_free(root);
    return result;
}

// File URLs are written and read as everywhere else in the app.
std::string fileURLWithPath(const std::string& absolutePath)
{
    return core::fileURLFromPath(absolutePath);
}

std::optional<std::string> pathFromFileURL(const std::string& url)
{
    return core::pathFromFileURL(url);
}

std::string hardwareMachine()
{
    struct utsname names {};
    // An empty string when uname fails.
    if (uname(&names) != 0)
        return {};
    return names.machine;
}

}
