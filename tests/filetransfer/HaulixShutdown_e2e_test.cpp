// The built app ended while transfers run: a stop signal while HTTPS connections are being
// opened ends it with 128 + the signal and no part file left behind; part files of a killed
// run are removed by the next one's start-up, those of running processes are kept.

#include "HaulixTestSupport.h"

#include "tests/support/NginxFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace haulix_test;
using namespace std::chrono_literals;

const char* const kAppPath = NV_BINARY_DIR "/bin/nuvarel";
// A hung run only; every wait ends on what it waits for.
constexpr auto kHangLimit = 180s;

// @SLOW@ slow downloads into files of @FOLDER@, "e2e live" once all have their response;
// meanwhile small transfers one after another, each on a new TLS connection.
const char* const kTransfersBundle = R"JS(
'use strict';
const H = NativeModules.Haulix;
AppRegistry.registerComponent('nuvarelAppV4', () => {});
const slow = @SLOW@;
let answered = 0;
DeviceEvents.addListener('HaulixState', body => {
    if (body.taskId.startsWith('slow-') && ++answered === slow)
        console.log('e2e live');
});
for (let i = 0; i < slow; i++) {
    H.haul({ path: '@FOLDER@/page-' + i + '.bin' }, 'slow-' + i, 'GET', '@SLOWURL@', {}, null,
        (...answer) => console.log('e2e ended slow-' + i + ' ' + JSON.stringify(answer)));
}
let churned = 0;
function churn() {
    const id = 'churn-' + churned++;
    H.haul({}, id, 'GET', '@FASTURL@', {}, null, () => churn());
}
for (let i = 0; i < 8; i++)
    churn();
)JS";

// The module's first call answers after its start-up work.
const char* const kStartUpBundle = R"JS(
'use strict';
AppRegistry.registerComponent('nuvarelAppV4', () => {});
NativeModules.Haulix.exists('/', (...answer) => console.log('e2e started ' + JSON.stringify(answer)));
)JS";

std::string substituted(std::string text, const std::string& marker, const std::string& value)
{
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

bool isPartFileName(const std::string& name) { return name.find(".part-") != std::string::npos; }

std::vector<std::string> partFilesIn(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (isPartFileName(entry.path().filename().string()))
            found.push_back(entry.path().filename().string());
    }
    return found;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += name + " ";
    return text;
}

// A process id that no process has any more: a child that has ended and been reaped.
pid_t endedProcessId()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class HaulixShutdownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = test_support::makeTempFolder("haulix-shutdown");
        ASSERT_FALSE(directory.empty());
        home = directory / "home";
        // Outside the module's own folders, as a script's "path" may be.
        targets = directory / "elsewhere";
        fs::create_directories(targets);
    }
    void TearDown() override { fs::remove_all(directory); }

    // Serves slow files (a transfer stays live) and small ones over TLS without keep-alive, so
    // every small transfer opens a new connection.
    void startServer()
    {
        auto* certificates = test_support::TestCertificates::shared();
        ASSERT_NE(certificates, nullptr);
        caFile = certificates->caFile();
        test_support::NginxOptions options;
        options.tls = test_support::CertificateKind::Valid;
        options.http2 = false;
        options.rateLimits = { { "/slow/", 16 * 1024 } };
        options.extraServerConfig = "keepalive_timeout 0;";
        auto started = test_support::NginxFixture::start(options);
        ASSERT_TRUE(started.ok()) << started.error().description;
        nginx = std::move(started.value());
        nginx->writeFile("/slow/page.bin", std::string(8 << 20, 's'));
        nginx->writeFile("/fast/small.bin", std::string(2048, 'f'));
    }

    fs::path writeTransfersBundle(int slow)
    {
        auto path = directory / "transfers.js";
        std::string text = substituted(kTransfersBundle, "@SLOW@", std::to_string(slow));
        text = substituted(text, "@FOLDER@", targets.string());
        text = substituted(text, "@SLOWURL@", nginx->url("/slow/page.bin"));
        text = substituted(text, "@FASTURL@", nginx->url("/fast/small.bin"));
        writeBytes(path, text);
        return path;
    }

    // Runs the app on the test's home until `stopWhen` answers a signal to send (0: not yet).
    test_support::WatchedRun runApp(const fs::path& bundle, std::function<int(const std::string& out)> stopWhen)
    {
        std::vector<std::string> argv = { kAppPath, "--bundle", bundle.string(), "--home", home.string() };
        if (!caFile.empty()) {
            argv.push_back("--ca-file");
            argv.push_back(caFile.string());
        }
        return test_support::runWatched(argv, directory / "out.txt", directory / "err.txt",
            [&](pid_t child, const std::string& out) {
                int signal = stopWhen(out);
                if (signal)
                    ::kill(child, signal);
                return signal != 0;
            },
            kHangLimit);
    }

    fs::path directory;
    fs::path home;
    fs::path targets;
    fs::path caFile;
    std::unique_ptr<test_support::NginxFixture> nginx;
};

TEST_F(HaulixShutdownTest, AStopSignalWhileHTTPSTransfersStartEndsCleanlyAndRemovesTheirPartFiles)
{
    startServer();
    constexpr int slow = 12;
    auto bundle = writeTransfersBundle(slow);
    // Every run: the exit handlers once tore TLS down under the network thread.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto result = runApp(bundle, [&](const std::string& out) {
            bool live = out.find("e2e live\n") != std::string::npos && partFilesIn(targets).size() == size_t(slow);
            return live ? SIGTERM : 0;
        });
        ASSERT_TRUE(result.ended) << result.out << result.err;
        EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
        EXPECT_EQ(result.out.find("e2e ended slow-"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        EXPECT_TRUE(partFilesIn(targets).empty()) << joined(partFilesIn(targets));
        EXPECT_TRUE(partFilesIn(home / "Documents" / "Haulix_tmp").empty());
    }
}

TEST_F(HaulixShutdownTest, StartUpRemovesThePartFilesOfProcessesThatNoLongerRun)
{
    startServer();
    constexpr int slow = 3;
    // A killed run leaves its part files: nothing in it could remove them.
    auto killed = runApp(writeTransfersBundle(slow), [&](const std::string& out) {
        bool live = out.find("e2e live\n") != std::string::npos && partFilesIn(targets).size() == size_t(slow);
        return live ? SIGKILL : 0;
    });
    ASSERT_TRUE(killed.ended) << killed.out << killed.err;
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    ASSERT_EQ(partFilesIn(targets).size(), size_t(slow));

    // Left in the module's temporary folder by a process that has ended, and files that only
    // look like part files or belong to running processes (this test's).
    auto tmp = home / "Documents" / "Haulix_tmp";
    fs::create_directories(tmp);
    auto ended = std::to_string(endedProcessId());
    auto running = std::to_string(::getpid());
    std::vector<std::string> stale = { "HaulixTmp_a.part-" + ended + "-1", "HaulixTmp_b.jpg.part-" + ended + "-27" };
    std::vector<std::string> kept = { "HaulixTmp_c.part-" + running + "-2", "HaulixTmp_d.part-" + ended + "-x",
        "HaulixTmp_e.part-" + ended + "-3.bak", "HaulixTmp_f.part--4", "HaulixTmp_g.part-" + ended + "-" };
    for (const auto& name : stale)
        writeBytes(tmp / name, "stale");
    for (const auto& name : kept)
        writeBytes(tmp / name, "kept");
    writeBytes(targets / ("page.bin.part-" + running + "-9"), "kept");
    fs::create_directories(tmp / ("folder.part-" + ended + "-5"));

    writeBytes(directory / "start-up.js", kStartUpBundle);
    auto result = runApp(directory / "start-up.js", [&](const std::string& out) {
        return out.find("e2e started") != std::string::npos ? SIGTERM : 0;
    });
    ASSERT_TRUE(result.ended) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
    ASSERT_NE(result.out.find("e2e started [true,true]"), std::string::npos) << result.out << result.err;

    EXPECT_EQ(partFilesIn(targets), std::vector<std::string> { "page.bin.part-" + running + "-9" }) << joined(partFilesIn(targets));
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(tmp / name)) << name;
    EXPECT_TRUE(fs::is_directory(tmp / ("folder.part-" + ended + "-5")));
}

}
