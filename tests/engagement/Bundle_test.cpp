/*
 * Tests of Bundle lookups and of file URL conversion. The build's bin directory is opened as a
 * bundle: its Info.plist keys are read, its engagement resources are found, including a nested
 * .bundle resource, and the served zip is inspected with unzip. In a temporary home the main
 * bundle finds resources by name, extension and optional subfolder. fileURLWithPath and
 * pathFromFileURL convert both ways with percent-encoding. hardwareMachine must match uname -m.
 */
#include "platform/files/MainBundle.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <filesystem>

using platform::files::Bundle;
using platform::files::fileURLWithPath;
using platform::files::pathFromFileURL;
namespace fs = std::filesystem;

TEST(MainBundle, TheBuildWritesInfoPlistAndTheEngagementResourcesNextToTheApp)
{
    // NV_BINARY_DIR is pasted as a string literal in front of "/bin".
    auto bundle = Bundle::bundleWithPath(NV_BINARY_DIR "/bin");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleName"), "Nuvarel");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion"), "1.0.0");
    // A missing key gives nullopt, not an empty string.
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("NoSuchKey"), std::nullopt);
    EXPECT_TRUE(bundle->pathForResource("nuvarel-qo-sdk.min", "js"));
    EXPECT_TRUE(bundle->pathForResource("index", "html", "survey"));
    auto resources = bundle->pathForResource("QoSDKResources", "bundle");
    ASSERT_TRUE(resources);
    // A resource with the "bundle" extension can itself be opened as a bundle and searched.
    EXPECT_TRUE(Bundle::bundleWithPath(*resources)->pathForResource("zorv_index", "html"));
    // The served archive: the same script as version 1.1.0-served, and the survey.
    const std::string listing = test_support::runTool("unzip -l " NV_BINARY_DIR "/bin/qo-bundle/production/sdk.zip");
    EXPECT_NE(listing.find("nuvarel-qo-sdk.min.js"), std::string::npos);
    EXPECT_NE(listing.find("survey/index.html"), std::string::npos);
    EXPECT_NE(test_support::runTool("unzip -p " NV_BINARY_DIR "/bin/qo-bundle/production/sdk.zip nuvarel-qo-sdk.min.js")
                  .find("SDK_VERSION:\"1.1.0-served\""),
        std::string::npos);
}

TEST(MainBundle, ResourcesByNameExtensionAndSubfolder)
{
    test_support::TempHome home;
    // The space in the subfolder name checks that URLForResource percent-encodes it as %20.
    fs::create_directories(home.resources() / "sub dir");
    test_support::writeFile(home.resources() / "a.txt", "a");
    test_support::writeFile(home.resources() / "sub dir" / "b.html", "b");
    fs::create_directories(home.resources() / "folder.txt");
    const Bundle main = Bundle::mainBundle();
    EXPECT_EQ(main.bundlePath(), home.resources().string());
    EXPECT_EQ(main.pathForResource("a", "txt"), (home.resources() / "a.txt").string());
    EXPECT_EQ(main.URLForResource("b", "html", "sub dir"), "file://" + home.resources().string() + "/sub%20dir/b.html");
    // Without the subfolder argument, b.html is not found, so lookups do not search subfolders.
    EXPECT_EQ(main.pathForResource("b", "html"), std::nullopt);
    EXPECT_EQ(main.pathForResource("missing", "txt"), std::nullopt);
    // A directory whose name matches name.extension is not returned.
    EXPECT_EQ(main.pathForResource("folder", "txt"), std::nullopt) << "a folder is no file resource";
    // The temporary home has no Info.plist value for CFBundleName, so the lookup gives nullopt.
    EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleName"), std::nullopt);
    // A regular file is not accepted as a bundle path.
    EXPECT_FALSE(Bundle::bundleWithPath((home.resources() / "a.txt").string()));
}

TEST(MainBundle, FileURLsAndBack)
{
    struct Case {
        std::string path;
        std::string url;
    };
    // Each case converts in both directions. Non-ASCII is encoded as its UTF-8 bytes. ? # % and
    // the double quote are escaped. The remaining punctuation in the last case passes through
    // unchanged.
    const std::vector<Case> cases {
        { "/a/b.html", "file:///a/b.html" },
        { "/Library/Application Support/sdk", "file:///Library/Application%20Support/sdk" },
        { "/app bündle/x", "file:///app%20b%C3%BCndle/x" },
        { "/q?#%\"", "file:///q%3F%23%25%22" },
        { "/k!$&'()*+,;=:@~-._", "file:///k!$&'()*+,;=:@~-._" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileURLWithPath(c.path), c.url);
        EXPECT_EQ(pathFromFileURL(c.url), c.path);
    }
    // A "localhost" host and an upper-case scheme are accepted. Another scheme, another host, an
    // encoded NUL, a bad escape, a bare "file:" and a plain path all give nullopt.
    EXPECT_EQ(pathFromFileURL("file://localhost/a%20b"), "/a b");
    EXPECT_EQ(pathFromFileURL("FILE:///a"), "/a");
    for (const char* bad : { "https://x/a", "file://host/a", "file:///a%00b", "file:///a%zz", "file:", "/a" })
        EXPECT_EQ(pathFromFileURL(bad), std::nullopt) << bad;
}

TEST(MainBundle, HardwareMachineIsUnameMachine)
{
    // uname prints a trailing newline, so one is appended before comparing.
    EXPECT_EQ(platform::files::hardwareMachine() + "\n", test_support::runTool("uname -m"));
}
