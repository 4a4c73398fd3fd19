// The app's --home option, run as a child process.

#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::shellQuote;

namespace {

// NV_BINARY_DIR comes from the build; the app is started from the build's bin folder.
const std::string kApp = NV_BINARY_DIR "/bin/nuvarel";

// Runs the app briefly in `folder` with the environment assignments and arguments given;
// its exit status.
int runApp(const fs::path& folder, const std::string& environment, const std::string& arguments)
{
    // The cd makes a relative --home resolve inside folder; env applies the given assignments or
    // removals to the child only; --run-for 0 is added to every run; stderr lands in folder's
    // stderr.txt for later checks.
    std::string command = "cd " + shellQuote(folder.string()) + " && env " + environment + " " + shellQuote(kApp) + " "
        + arguments + " --run-for 0 >/dev/null 2>" + shellQuote((folder / "stderr.txt").string());
    int status = std::system(command.c_str());
    // -1 when the child did not exit normally, such as when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void expectHome(const fs::path& home)
{
    struct stat st;
    ASSERT_EQ(::stat(home.c_str(), &st), 0) << home;
    // The home must be private to its owner: mode 0700 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* sub : { "Documents", "Library/Caches", "Library/Application Support", "Library/Preferences", "tmp" })
        EXPECT_TRUE(fs::is_directory(home / sub)) << sub;
}

}

TEST(AppHome, ARelativeHomeIsMadeUnderTheCurrentFolder)
{
    test_support::TempHome temp;
    ASSERT_EQ(runApp(temp.root(), "", "--home relative/home"), 0);
    expectHome(temp.root() / "relative/home");
}

TEST(AppHome, TheDefaultHomeIsUnderXdgDataHomeElseTheUsersShare)
{
    test_support::TempHome temp;
    ASSERT_EQ(runApp(temp.root(), "XDG_DATA_HOME=" + shellQuote((temp.root() / "data").string()), ""), 0);
    expectHome(temp.root() / "data/nuvarel");
    // env -u removes XDG_DATA_HOME for the child, so the default falls back to HOME/.local/share.
    ASSERT_EQ(runApp(temp.root(), "-u XDG_DATA_HOME HOME=" + shellQuote((temp.root() / "user").string()), ""), 0);
    expectHome(temp.root() / "user/.local/share/nuvarel");
}

TEST(AppHome, AHomeThatCannotBeMadeStopsTheLaunch)
{
    test_support::TempHome temp;
    test_support::writeFile(temp.root() / "file", "x");
    // A regular file named "file" blocks making file/home, giving exit status 1 and the message
    // checked below; --home with no value gives 2.
    EXPECT_EQ(runApp(temp.root(), "", "--home file/home"), 1);
    std::string error = test_support::runTool("cat " + shellQuote((temp.root() / "stderr.txt").string()));
    EXPECT_NE(error.find("nuvarel: the home file/home cannot be made"), std::string::npos) << error;
    EXPECT_EQ(runApp(temp.root(), "", "--home"), 2);
}

TEST(AppHome, TheAppGroupsListSitsNextToTheApp)
{
    EXPECT_EQ(test_support::runTool("cat " + shellQuote(NV_BINARY_DIR "/bin/app-groups.txt")), "group.com.nuvarelmobile\n");
}
