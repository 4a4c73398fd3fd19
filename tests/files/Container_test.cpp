/*
 * Checks the private home that Container sets up, the default home it derives from XDG_DATA_HOME
 * or HOME, the app-group folders it makes on request, and the form of generated UUID strings.
 * Tests that build a TempHome expect Container to report that object's home and resources folders
 * back. Tests that move the working folder or change the environment put them back before
 * finishing.
 */
#include "platform/files/Container.h"
#include "platform/files/Uuid.h"
#include "tests/files/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using platform::files::Container;
namespace fs = std::filesystem;

TEST(Container, SetUpMakesThePrivateHomeAndItsFolders)
{
    test_support::TempHome temp;
    fs::path home = temp.home();
    EXPECT_EQ(Container::home(), home.string());
    struct stat st;
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    // The home must be readable only by its owner: mode 0700 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* sub : { "Documents", "Library/Caches", "Library/Application Support", "Library/Preferences", "tmp" })
        EXPECT_TRUE(fs::is_directory(home / sub)) << sub;
    EXPECT_EQ(Container::documentsDir(), (home / "Documents").string());
    EXPECT_EQ(Container::cachesDir(), (home / "Library/Caches").string());
    EXPECT_EQ(Container::preferencesDir(), (home / "Library/Preferences").string());
    EXPECT_EQ(Container::tmpDir(), (home / "tmp").string());
    EXPECT_EQ(Container::photoLibraryDir(), (home / "PhotoLibrary").string());
    EXPECT_EQ(Container::resourceDir(), temp.resources().string());
}

TEST(Container, ARelativeHomeIsMadeAbsolute)
{
    test_support::TempHome temp;
    fs::path previous = fs::current_path();
    fs::current_path(temp.root());
    // Relative paths resolve against the working folder at the time of the call; it is restored
    // right after, so a failing assertion cannot leave it changed.
    auto status = Container::setUp("relative/home", "res");
    fs::current_path(previous);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(Container::home(), (temp.root() / "relative/home").string());
    EXPECT_EQ(Container::resourceDir(), (temp.root() / "res").string());
    EXPECT_TRUE(fs::is_directory(temp.root() / "relative/home/Documents"));
}

TEST(Container, AHomeThatCannotBeMadeIsAnError)
{
    test_support::TempHome temp;
    std::ofstream(temp.root() / "file") << "x";
    auto status = Container::setUp((temp.root() / "file").string(), temp.resources().string());
    ASSERT_FALSE(status.ok());
    // A regular file where the home should go gives ENOTDIR.
    EXPECT_EQ(status.error().code, ENOTDIR);
}

TEST(Container, DefaultHomeFollowsXdgDataHome)
{
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    std::string saved = savedXdg ? savedXdg : "";
    ::setenv("XDG_DATA_HOME", "/some/data", 1);
    // defaultHome is called after each change, so its result follows the variable as it stands at
    // the call.
    EXPECT_EQ(Container::defaultHome(), "/some/data/nuvarel");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Container::defaultHome(), std::string(std::getenv("HOME")) + "/.local/share/nuvarel");
    // Puts back an XDG_DATA_HOME that was set before; one that was unset stays unset.
    if (savedXdg)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(Container, OnlyListedAppGroupsHaveAContainerMadeWhenFirstAsked)
{
    test_support::TempHome temp;
    fs::path group = temp.home() / "AppGroups/group.com.nuvarelmobile";
    EXPECT_FALSE(fs::exists(group));
    // The group folder is created by this first call, not beforehand.
    auto dir = Container::appGroupDir("group.com.nuvarelmobile");
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, group.string());
    EXPECT_TRUE(fs::is_directory(group));
    // Only the exact listed name is accepted: other names, prefixes, path escapes and the empty
    // name are refused.
    for (const char* other : { "group.com.other", "", "..", "group.com.nuvarelmobile/..", "../group.com.nuvarelmobile", "group.com.nuvarel" })
        EXPECT_FALSE(Container::appGroupDir(other).has_value()) << other;
    // 25 bytes: the 23-character listed name, then a NUL and an x, which must not be cut at the
    // NUL and accepted.
    EXPECT_FALSE(Container::appGroupDir(std::string("group.com.nuvarelmobile\0x", 25)).has_value());
}

TEST(Uuid, IsThirtySixUpperCaseCharactersAndUnique)
{
    std::set<std::string> seen;
    // Version 4 form: the third group starts with 4 and the fourth with 8, 9, A or B, all upper
    // case.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (int i = 0; i < 1000; ++i) {
        std::string id = platform::files::makeUuidString();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set keeps only distinct values, so 1000 entries means no repeats.
    EXPECT_EQ(seen.size(), 1000u);
}
