#pragma once

// Bundles: read-only resource folders. The main bundle is the app's own folder (the
// container's resource folder, build/bin), with an Info.plist generated at build time
// (CFBundleName "Nuvarel", CFBundleVersion the project's version). Any folder can be opened
// as a bundle (a "NAME.bundle" resource folder inside another one, for example). Safe from
// any thread.

#include <optional>
#include <string>

namespace platform::files {

class Bundle {
public:
    // Container::resourceDir() as it is at the call.
    static Bundle mainBundle();
    // The folder at `path` as a bundle; none when it is not a folder.
    static std::optional<Bundle> bundleWithPath(const std::string& path);

    const std::string& bundlePath() const { return m_path; }

    // The path of NAME.EXT (NAME alone when `extension` is empty) in the bundle or in its
    // `subdirectory`, when a regular file (or a folder, for "bundle" resources) is there.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& extension,
        const std::string& subdirectory = {}) const;
    // The same as a file URL (fileURLWithPath).
    std::optional<std::string> URLForResource(const std::string& name, const std::string& extension,
        const std::string& subdirectory = {}) const;

    // A text value of the bundle's Info.plist (read at each call); none when the file, the key
    // or a text value is missing.
    std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;

private:
    explicit Bundle(std::string path) : m_path(std::move(path)) { }
    std::string m_path;
};

// "file://" and the absolute path with every byte outside the unreserved characters,
// "/", "!$&'()*+,;=:@" percent-encoded ("/a b/ü" gives "file:///a%20b/%C3%BC").
std::string fileURLWithPath(const std::string& absolutePath);
// The path of a "file://" URL (host empty or "localhost"), percent-decoded; none for other
// URLs, a relative path or an encoded NUL.
std::optional<std::string> pathFromFileURL(const std::string& url);

// The "hw.machine" value: uname(2)'s machine ("x86_64", "aarch64").
std::string hardwareMachine();

}
