// The app with the sample bundle and `--collector`: the bundle's screen hits reach the
// collector and its AtInternet events reach the console.

#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const char* const appPath = NV_BINARY_DIR "/bin/nuvarel";

TEST(AtInternetApp, TheSampleBundleSendsAScreenHitForTheFrontPage)
{
    auto work = test_support::makeTempFolder("atinternet-app");
    ASSERT_FALSE(work.empty());
    test_support::RecordingServer collector;
    collector.setHandler("/hit", [](const test_support::RecordedRequest&) {
        test_support::RecordedResponse response;
        response.status = 204;
        return response;
    });
    auto log = work / "app.log";
    int status = test_support::runCommand({ appPath, "--home", (work / "home").string(), "--device", "ipad", "--run-for", "8", "--out",
                                              (work / "shots").string(), "--collector", collector.baseUrl() },
        log);
    std::string output = test_support::readFile(log);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("atinternet: trackerNeedsFirstLaunchApproval {\"message\":\"Tracker needs first launch approval\"}"), std::string::npos)
        << output;
    EXPECT_NE(output.find("atinternet: sendDidEnd {\"message\":\"" + collector.baseUrl() + "/hit?v=1&site=610001&hid="), std::string::npos) << output;
    bool frontPage = false;
    for (auto& request : collector.requests())
        frontPage = frontPage || request.target.find("&t=screen&name=page%201001&ch1=edition&vid=") != std::string::npos;
    EXPECT_TRUE(frontPage);
    fs::remove_all(work);
}

TEST(AtInternetApp, ACollectorThatIsNotAnHttpURLIsABadOption)
{
    auto work = test_support::makeTempFolder("atinternet-app");
    ASSERT_FALSE(work.empty());
    for (std::string url : { "ftp://127.0.0.1:1", "127.0.0.1:8080", "http://", "http://host/hit?x=1", "" }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(test_support::runCommand({ appPath, "--home", (work / "home").string(), "--collector", url }, work / "bad.log"), 2);
    }
    fs::remove_all(work);
}

}
