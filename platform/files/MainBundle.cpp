#include "platform/files/MainBundle.h"

#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <plist/plist.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::files {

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
    bool isDirectory = false;
    if (!FileManager::fileExists(path, isDirectory))
        return std::nullopt;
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
    std::ifstream in(m_path + "/Info.plist", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::string> result;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, key.c_str());
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value) {
                result = std::string(value);
                free(value);
            }
        }
    }
    plist_free(root);
    return result;
}

namespace {

bool keptInFileURL(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}

std::string fileURLWithPath(const std::string& absolutePath)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : absolutePath) {
        if (keptInFileURL(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += digits[c >> 4];
            url += digits[c & 15];
        }
    }
    return url;
}

std::optional<std::string> pathFromFileURL(const std::string& url)
{
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return std::nullopt;
    }
    std::string_view rest = std::string_view(url).substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    rest = rest.substr(slash);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int high = hexValue(rest[i + 1]);
            int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            char c = static_cast<char>(high * 16 + low);
            if (c == '\0')
                return std::nullopt;
            path += c;
            i += 2;
        } else if (rest[i] == '%') {
            return std::nullopt;
        } else {
            path += rest[i];
        }
    }
    return path;
}

std::string hardwareMachine()
{
    struct utsname names {};
    if (uname(&names) != 0)
        return {};
    return names.machine;
}

}
