// The app with the sample bundle and `--collector`: the bundle's screen hits reach the
// collector and its AtInternet events reach the console.

#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The app binary's path is fixed at build time from NV_BINARY_DIR.
const char* const appPath = NV_BINARY_DIR "/bin/nuvarel";

TEST(AtInternetApp, TheSampleBundleSendsAScreenHitForTheFrontPage)
{
    auto work = test_support::makeTempFolder("atinternet-app");
    // An empty path means the folder could not be made, and the test stops there.
    ASSERT_FALSE(work.empty());
    test_support::RecordingServer collector;
    // Answers every /hit request with 204, so the app's send succeeds and it reports sendDidEnd
    // rather than an error.
    collector.setHandler("/hit", [](const test_support::RecordedRequest&) {
        test_support::RecordedResponse response;
        response.status = 204;
        return response;
    });
    const std::string approval = "atinternet: trackerNeedsFirstLaunchApproval {\"message\":\"Tracker needs first launch approval\"}";
    // Only the start of the message is matched: it must name this collector's /hit URL with site
    // 610001, while the hid value and the rest vary per hit.
    const std::string sent = "atinternet: sendDidEnd {\"message\":\"" + collector.baseUrl() + "/hit?v=1&site=610001&hid=";
    // Scans every request the collector recorded for the screen hit named page 1001, with its
    // space sent as %20, in chapter edition.
    auto frontPageHit = [&] {
        for (auto& request : collector.requests())
            if (request.target.find("&t=screen&name=page%201001&ch1=edition&vid=") != std::string::npos)
                return true;
        return false;
    };
    // The run ends as soon as the front page's hit reached the collector and the app
    // reported the approval request and a hit sent.
    auto run = test_support::runWatched({ appPath, "--home", (work / "home").string(), "--device", "ipad", "--out", (work / "shots").string(),
                                            "--collector", collector.baseUrl() },
        work / "out.txt", work / "err.txt", [&](pid_t child, const std::string& out) {
            // Called with the child's pid and the output read so far; it keeps returning false,
            // leaving the app running, until all three signs are in.
            if (out.find(approval) == std::string::npos || out.find(sent) == std::string::npos || !frontPageHit())
                return false;
            ::kill(child, SIGTERM);
            return true;
        });
    std::string output = run.out + run.err;
    EXPECT_TRUE(run.ended) << output;
    // The app does not end by itself here: the expected exit is the one from the SIGTERM sent by
    // the watcher, reported as 128 plus the signal number.
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << output;
    EXPECT_NE(output.find(approval), std::string::npos) << output;
    EXPECT_NE(output.find(sent), std::string::npos) << output;
    EXPECT_TRUE(frontPageHit());
    fs::remove_all(work);
}

TEST(AtInternetApp, ACollectorThatIsNotAnHttpURLIsABadOption)
{
    auto work = test_support::makeTempFolder("atinternet-app");
    ASSERT_FALSE(work.empty());
    // Covers a non-http scheme, no scheme, no host, a query string and an empty value; each must
    // make the app exit with code 2 as a bad option.
    for (std::string url : { "ftp://127.0.0.1:1", "127.0.0.1:8080", "http://", "http://host/hit?x=1", "" }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(test_support::runCommand({ appPath, "--home", (work / "home").string(), "--collector", url }, work / "bad.log"), 2);
    }
    fs::remove_all(work);
}

}
