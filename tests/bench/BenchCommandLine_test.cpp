// Every benchmark program answers --help with its options and exit status 0, and refuses an
// unknown option or an option without its value with exit status 2 and one line on stderr,
// before it makes a temporary folder or starts anything; a signal ends a benchmark with
// 128 + the signal, its temporary folder removed and its child process stopped.

#include "bench/BenchOptions.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One benchmark program under test. `helpMentions` are strings its `--help` output must contain,
// and `needsValue` is an option that the test passes last, with no value after it.
struct Program {
    const char* name;
    bool script; // run by bash from the source tree
    std::vector<const char*> helpMentions;
    const char* needsValue;
};

// Lets googletest print the parameter by name in failure messages.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

const Program kPrograms[] = {
    { "runtime_bench", false, { "--benchmark_filter", "--benchmark_repetitions" }, "--benchmark_repetitions" },
    { "graphics_bench", false, { "--benchmark_filter", "--benchmark_repetitions" }, "--benchmark_min_time" },
    { "reader_bench", false, { "--device", "--landscape", "--pages", "--turns", "--runs", "--generator" }, "--pages" },
    { "haulix_bench", false, { "--size-mb", "--readfile-mb", "--runs", "--promise-mb", "--dir" }, "--dir" },
    { "net_bench", false, { "--size-mb", "--count", "--small-kb", "--form-mb", "--runs", "--dir" }, "--count" },
    { "audience_bench", false, { "--hits", "--build-hits", "--runs" }, "--hits" },
    { "plist_bench", false, { "--runs", "--dir" }, "--runs" },
    { "archive_unpack_bench", false, { "--rounds", "ROUNDS" }, "--rounds" },
    { "qo_track_bench", false, { "--events", "--rounds", "EVENTS", "ROUNDS" }, "--events" },
    { "idle_wakeups", false, { "--app", "--seconds", "--settle", "--goal", "--check", "--without-network", "--in-wait", "--bundle", "--ready", "--keep", "APP-ARGUMENTS" }, "--seconds" },
    { "web_cold_start_bare", false, { "--resources", "--home" }, "--home" },
    { "web_cold_start_sdk", false, { "--home" }, "--home" },
    { "web_cold_start.sh", true, { "--runs", "--bin" }, "--runs" },
};

// A temporary folder that is the programs' TMPDIR, so that whatever they make lands in it.
class BenchCommandLineTest : public ::testing::TestWithParam<Program> {
protected:
    // A compiled benchmark missing from this build is skipped; scripts live in the source tree and
    // are always run.
    void SetUp() override
    {
        if (!GetParam().script && !fs::exists(program()))
            GTEST_SKIP() << program() << " is not built here (the benchmarks are built in the normal build)";
        m_folder = test_support::makeTempFolder("bench-test");
        ASSERT_FALSE(m_folder.empty());
        fs::create_directories(m_folder / "tmp");
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!m_folder.empty())
            fs::remove_all(m_folder, ignored);
    }

    std::string program() const
    {
        // Scripts run from the source tree and compiled programs from the build's `bin` folder;
        // both roots come from build-time macros.
        return GetParam().script ? std::string(NV_SOURCE_DIR "/bench/") + GetParam().name : std::string(NV_BINARY_DIR "/bin/") + GetParam().name;
    }

    test_support::WatchedRun run(const std::vector<std::string>& arguments, std::function<bool(pid_t, const std::string&)> poke = {})
    {
        // `env` sets TMPDIR only for the child, so anything the program makes lands in
        // `m_folder/tmp`, where `leftovers` looks.
        std::vector<std::string> argv = { "/usr/bin/env", "TMPDIR=" + (m_folder / "tmp").string() };
        // Scripts are started through bash rather than relying on their own executable bit.
        if (GetParam().script)
            argv.push_back("bash");
        argv.push_back(program());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Standard output and error go to files in `m_folder`, and `poke` is handed through
        // unchanged.
        return test_support::runWatched(argv, m_folder / "out.txt", m_folder / "err.txt", std::move(poke));
    }

    // What the program left in its TMPDIR.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(m_folder / "tmp"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path m_folder;
};

TEST_P(BenchCommandLineTest, HelpPrintsTheOptionsAndExitsWithZero)
{
    auto result = run({ "--help" });
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char* mention : GetParam().helpMentions)
        EXPECT_NE(result.out.find(mention), std::string::npos) << mention << " is not in:\n" << result.out;
    EXPECT_TRUE(leftovers().empty());
}

TEST_P(BenchCommandLineTest, AnUnknownOptionOrAMissingValueIsOneErrorLineBeforeAnyWork)
{
    const std::string name = fs::path(program()).filename().string();
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    // The `=1` form must still be reported by the bare option name. The last case leaves
    // `needsValue` with nothing after it.
    for (const Case& c : { Case { { "--no-such-option" }, "--no-such-option" }, Case { { "--no-such-option=1" }, "--no-such-option" },
             Case { { GetParam().needsValue }, GetParam().needsValue } }) {
        SCOPED_TRACE(c.arguments.front());
        auto result = run(c.arguments);
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        // The only newline must be the last character. E.g. "x: bad\n" passes, while "x:
        // bad\nusage\n" finds the first newline at 6, not 12.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line:\n" << result.err;
        // `rfind(..., 0) == 0` is a prefix test: the line starts with "NAME: ".
        EXPECT_EQ(result.err.rfind(name + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        // `front()` runs only when the expectation fails, that is, when the list is not empty.
        EXPECT_TRUE(leftovers().empty()) << "left " << leftovers().front();
    }
}

// googletest test names allow only letters, digits and underscores, so "web_cold_start.sh" becomes
// "web_cold_start_sh".
INSTANTIATE_TEST_SUITE_P(Programs, BenchCommandLineTest, ::testing::ValuesIn(kPrograms),
    [](const ::testing::TestParamInfo<Program>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

// A value is taken only when it is a number within the range; "nan" compares as neither
// below nor above it.
TEST(BenchNumberTest, OnlyANumberWithinTheRangeIsTaken)
{
    struct Case {
        const char* text;
        bool taken;
    };
    // The range is 0.001 to 1e6 inclusive, so both bounds are taken while "0" and "1e7" fall
    // outside. A trailing "x", an empty string, infinities and every spelling of nan are refused.
    for (const Case& c : { Case { "2.5", true }, Case { "0.001", true }, Case { "1e6", true }, Case { "nan", false }, Case { "-nan", false },
             Case { "NAN", false }, Case { "inf", false }, Case { "-inf", false }, Case { "0", false }, Case { "1e7", false }, Case { "", false },
             Case { "2x", false } }) {
        SCOPED_TRACE(c.text);
        double target = 10;
        EXPECT_EQ(bench::CommandLine::parseNumber<double>(c.text, target, 0.001, 1e6), c.taken);
        if (!c.taken) {
            // A refused value must leave the target as it was.
            EXPECT_EQ(target, 10);
        }
    }
    long whole = 20;
    // Integers follow the same rule: -1 is below 0, and 100 sits on the upper bound and is taken.
    EXPECT_FALSE(bench::CommandLine::parseNumber<long>("-1", whole, 0L, 100L));
    EXPECT_TRUE(bench::CommandLine::parseNumber<long>("100", whole, 0L, 100L));
    EXPECT_EQ(whole, 100);
}

// idle_wakeups starts an app that never says it is ready: its folder and the app stay until
// the signal, which must take both.
TEST(BenchSignalTest, SigtermRemovesTheTemporaryFolderStopsTheChildAndExitsWith143)
{
    const fs::path program = NV_BINARY_DIR "/bin/idle_wakeups";
    if (!fs::exists(program))
        GTEST_SKIP() << "idle_wakeups is not built here (the benchmarks are built in the normal build)";
    fs::path folder = test_support::makeTempFolder("bench-signal");
    ASSERT_FALSE(folder.empty());
    fs::create_directories(folder / "tmp");
    const fs::path pidFile = folder / "app.pid";
    const fs::path app = folder / "app.sh";
    // The app writes its pid to a `.new` file and renames it, so the test never reads a
    // half-written pid. `exec` makes the recorded pid the sleeping process itself.
    std::ofstream(app) << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".new' && mv '" << pidFile.string() << ".new' '" << pidFile.string()
                       << "'\nexec sleep 100000\n";
    // The app must be executable for the benchmark to start it.
    fs::permissions(app, fs::perms::owner_all);

    // True while the benchmark's `nv-idle-` prefixed temporary folder exists in TMPDIR.
    auto benchFolder = [&] {
        for (auto& entry : fs::directory_iterator(folder / "tmp")) {
            if (entry.path().filename().string().rfind("nv-idle-", 0) == 0)
                return true;
        }
        return false;
    };
    bool sent = false;
    // The app never prints the `--ready` text, so the benchmark keeps waiting, with its folder and
    // app alive, until it gets the signal.
    auto result = test_support::runWatched({ "/usr/bin/env", "TMPDIR=" + (folder / "tmp").string(), program.string(), "--app", app.string(), "--ready", "never said" },
        folder / "out.txt", folder / "err.txt", [&](pid_t pid, const std::string&) {
            // Returns false until both the folder and the app's pid file exist; only then is
            // SIGTERM sent, once.
            if (!benchFolder() || !fs::exists(pidFile))
                return false;
            sent = ::kill(pid, SIGTERM) == 0;
            return true;
        });
    pid_t appPid = 0;
    std::ifstream(pidFile) >> appPid;
    // Signal 0 only probes; failing with ESRCH means no such process remains.
    bool appGone = appPid > 0 && ::kill(appPid, 0) != 0 && errno == ESRCH;
    // A surviving app is killed so it does not outlive the test.
    if (appPid > 0 && !appGone)
        ::kill(appPid, SIGKILL);

    EXPECT_TRUE(sent);
    EXPECT_TRUE(result.ended);
    // A zero signal means the program exited on its own after handling SIGTERM, rather than being
    // killed by it.
    EXPECT_EQ(result.signal, 0) << "ended by the signal, not by its handling";
    // 128 + SIGTERM is 143 where SIGTERM is 15, the status named in the test's name.
    EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
    EXPECT_FALSE(benchFolder()) << "the temporary folder is left";
    EXPECT_TRUE(appGone) << "the app " << appPid << " is still running";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}
