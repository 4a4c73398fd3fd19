#pragma once

// The app's container: a home folder laid out as the phone's sandbox, and the bundle
// resource folder (the folder of the app executable).
//
//   HOME/Documents
//   HOME/Library/Caches
//   HOME/Library/Application Support
//   HOME/Library/Preferences
//   HOME/tmp
//   HOME/AppGroups/GROUP        for the groups listed in RESOURCES/app-groups.txt
//   HOME/PhotoLibrary           the photo-library stand-in's files
//
// The app sets the container up once at launch (`--home DIR`); tests point it at a
// temporary folder. Reads are safe from any thread.

#include "platform/core/Result.h"

#include <optional>
#include <string>

namespace platform::files {

class Container {
public:
    // Makes HOME (0700, absolute) and its folders; `resourceDir` is the bundle resource folder.
    static core::Status setUp(const std::string& home, const std::string& resourceDir);
    // $XDG_DATA_HOME/nuvarel, else ~/.local/share/nuvarel.
    static std::string defaultHome();

    static std::string home();
    static std::string resourceDir();
    static std::string documentsDir();
    static std::string cachesDir();
    static std::string applicationSupportDir();
    static std::string preferencesDir();
    static std::string tmpDir();
    static std::string photoLibraryDir();
    // The shared container of an app group listed in app-groups.txt, made when first asked;
    // none for any other group.
    static std::optional<std::string> appGroupDir(const std::string& group);
};

}
