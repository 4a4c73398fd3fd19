// The background session across processes: the built app starts a background download, is
// killed mid-way, and a second run on the same home resumes it with a range request, lands
// the file and reports its taskId through "HaulixExpire".

#include "HaulixTestSupport.h"

#include "tests/support/NginxFixture.h"
#include "tests/support/TestProcess.h"

#include <csignal>

#include <cinttypes>
#include <functional>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace haulix_test;

const char* const kAppPath = NV_BINARY_DIR "/bin/nuvarel";

// Starts the background download; URL and target are substituted.
const char* const kStartBundle = R"JS(
'use strict';
const H = NativeModules.Haulix;
AppRegistry.registerComponent('nuvarelAppV4', () => {});
H.haul({ IOSBackgroundDownloadTask: true, path: '@TARGET@' }, 'relaunch-1', 'GET', '@URL@', {}, null,
    (...answer) => console.log('e2e callback ' + JSON.stringify(answer)));
console.log('e2e started');
)JS";

// Waits for the expired transfer of the earlier run, asking until it is reported.
const char* const kRelaunchBundle = R"JS(
'use strict';
const H = NativeModules.Haulix;
AppRegistry.registerComponent('nuvarelAppV4', () => {});
let timer = null;
DeviceEvents.addListener('HaulixExpire', body => {
    console.log('e2e expire ' + JSON.stringify(body));
    if (body.taskId === 'relaunch-1') {
        clearInterval(timer);
        console.log('e2e done');
    }
});
timer = setInterval(() => H.emitExpiredEvent(() => console.log('e2e unexpected callback')), 100);
console.log('e2e listening');
)JS";

class HaulixRelaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = fs::temp_directory_path() / ("nv-haulix-relaunch-" + std::to_string(::getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
        homeDir = directory / "home";
    }
    void TearDown() override { fs::remove_all(directory); }

    // Runs the app with `bundle` on the test's home, its outputs in NAME.out and NAME.err,
    // until `stop(pid, stdout so far)` has stopped it; a run that hangs is killed.
    test_support::WatchedRun runApp(const fs::path& bundle, const std::string& name, std::function<bool(pid_t, const std::string&)> stop)
    {
        std::vector<std::string> arguments = { kAppPath, "--bundle", bundle.string(), "--home", homeDir.string() };
        auto run = test_support::runWatched(arguments, directory / (name + ".out"), directory / (name + ".err"), std::move(stop));
        if (!run.ended)
            ADD_FAILURE() << (run.exitCode < 0 ? "cannot start " : "the app did not end: ") << kAppPath;
        return run;
    }

    uintmax_t downloadedBytes() const
    {
        uintmax_t total = 0;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(homeDir / "tmp", error)) {
            if (entry.is_regular_file(error) && entry.path().filename().string().rfind("CFNetworkDownload_", 0) == 0)
                total += entry.file_size(error);
        }
        return total;
    }

    static std::string substituted(std::string text, const std::string& marker, const std::string& value)
    {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
        return text;
    }

    fs::path directory;
    fs::path homeDir;
};

TEST_F(HaulixRelaunchTest, AKilledDownloadResumesInTheNextRunAndIsReportedExpired)
{
    test_support::NginxOptions options;
    options.rateLimits = { { "/slow/", 512 * 1024 } };
    auto started = test_support::NginxFixture::start(options);
    ASSERT_TRUE(started.ok()) << started.error().description;
    auto nginx = std::move(started.value());

    // 6 MiB at 512 KiB/s: about 12 s for the whole file, so the kill lands mid-way.
    std::string served(6 << 20, '\0');
    std::mt19937 random(11);
    for (auto& byte : served)
        byte = static_cast<char>(random());
    nginx->writeFile("/slow/edition.bin", served);
    auto target = homeDir / "Documents" / "edition.bin";

    auto startBundle = directory / "start.js";
    writeBytes(startBundle, substituted(substituted(kStartBundle, "@TARGET@", target.string()), "@URL@", nginx->url("/slow/edition.bin")));
    bool killed = false;
    auto first = runApp(startBundle, "first", [&](pid_t child, const std::string&) {
        if (downloadedBytes() < 1024 * 1024)
            return false;
        ::kill(child, SIGKILL);
        return killed = true;
    });
    ASSERT_TRUE(killed) << "no bytes arrived\n" << first.out << first.err << nginx->errorLog();
    EXPECT_EQ(first.out.find("e2e callback"), std::string::npos) << first.out;
    ASSERT_FALSE(fs::exists(target));
    auto firstRequests = nginx->waitForRequests(1);
    ASSERT_EQ(firstRequests.size(), 1u);
    EXPECT_EQ(firstRequests[0].range, "");
    EXPECT_LT(firstRequests[0].bodyBytesSent, static_cast<int64_t>(served.size()));

    auto relaunchBundle = directory / "relaunch.js";
    writeBytes(relaunchBundle, kRelaunchBundle);
    auto second = runApp(relaunchBundle, "second", [](pid_t child, const std::string& out) {
        if (out.find("e2e done\n") == std::string::npos)
            return false;
        ::kill(child, SIGTERM);
        return true;
    });
    EXPECT_NE(second.out.find("e2e done\n"), std::string::npos) << second.out << second.err;
    EXPECT_EQ(second.err.find("Sanitizer"), std::string::npos) << second.err;

    const auto& out = second.out;
    EXPECT_NE(out.find(R"(e2e expire {"taskId":"relaunch-1"})"), std::string::npos) << out;
    EXPECT_EQ(out.find("e2e unexpected callback"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(target));
    EXPECT_TRUE(readBytes(target) == served) << "the landed file differs: " << fs::file_size(target) << " bytes";

    auto requests = nginx->waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].uri, "/slow/edition.bin");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_FALSE(requests[1].ifRange.empty());
    // The range starts where the kept bytes end, which the first response had sent.
    int64_t from = -1;
    char tail = 0;
    ASSERT_EQ(std::sscanf(requests[1].range.c_str(), "bytes=%" SCNd64 "%c", &from, &tail), 2) << requests[1].range;
    EXPECT_EQ(tail, '-') << requests[1].range;
    EXPECT_GE(from, 1024 * 1024);
    EXPECT_LE(from, firstRequests[0].bodyBytesSent);
    EXPECT_EQ(requests[1].bodyBytesSent, static_cast<int64_t>(served.size()) - from);
}

}
