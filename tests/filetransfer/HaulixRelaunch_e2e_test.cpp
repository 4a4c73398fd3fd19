// The background session across processes: the built app starts a background download, is
// killed mid-way, and a second run on the same home resumes it with a range request, lands
// the file and reports its taskId through "HaulixExpire".

#include "HaulixTestSupport.h"

#include "tests/support/NginxFixture.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace haulix_test;
using namespace std::chrono_literals;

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
    void TearDown() override
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        fs::remove_all(directory);
    }

    void spawnApp(const fs::path& bundle, const std::string& name)
    {
        std::vector<std::string> arguments = { kAppPath, "--bundle", bundle.string(), "--home", homeDir.string() };
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        outPath = directory / (name + ".out");
        errPath = directory / (name + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int spawned = posix_spawn(&child, kAppPath, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << "cannot start " << kAppPath;
    }

    // Polls `condition` until it holds, the child ends, or the deadline passes.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            if (waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                return condition();
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void stopApp(int signal)
    {
        if (child <= 0)
            return;
        ::kill(child, signal);
        waitpid(child, &status, 0);
        child = -1;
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

    std::string output() const { return readBytes(outPath); }
    std::string errors() const { return readBytes(errPath); }

    static std::string substituted(std::string text, const std::string& marker, const std::string& value)
    {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
        return text;
    }

    fs::path directory;
    fs::path homeDir;
    fs::path outPath;
    fs::path errPath;
    pid_t child { -1 };
    int status { 0 };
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
    spawnApp(startBundle, "first");
    ASSERT_TRUE(waitUntil([&] { return downloadedBytes() >= 1024 * 1024; }, test_support::kHangCap))
        << "no bytes arrived\n" << output() << errors() << nginx->errorLog();
    stopApp(SIGKILL);
    auto firstOut = output();
    EXPECT_EQ(firstOut.find("e2e callback"), std::string::npos) << firstOut;
    ASSERT_FALSE(fs::exists(target));
    auto firstRequests = nginx->waitForRequests(1);
    ASSERT_EQ(firstRequests.size(), 1u);
    EXPECT_EQ(firstRequests[0].range, "");
    EXPECT_LT(firstRequests[0].bodyBytesSent, static_cast<int64_t>(served.size()));

    auto relaunchBundle = directory / "relaunch.js";
    writeBytes(relaunchBundle, kRelaunchBundle);
    spawnApp(relaunchBundle, "second");
    auto done = [&] { return output().find("e2e done\n") != std::string::npos; };
    EXPECT_TRUE(waitUntil(done, test_support::kHangCap)) << output() << errors();
    stopApp(SIGTERM);
    EXPECT_EQ(errors().find("Sanitizer"), std::string::npos) << errors();

    auto out = output();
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
