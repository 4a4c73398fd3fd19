// The built app, run as a child process with a bundle and a timeline of the test's own.

#include "app/CommandLine.h"
#include "app/Timeline.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <cairo.h>
#include <functional>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The app gives a stuck script this long to stop; the sanitizer build, which runs several
// times slower, gives it longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kScriptStopSeconds = "15";
#else
constexpr const char* kScriptStopSeconds = "3";
#endif

namespace fs = std::filesystem;

const char* const appPath = NV_BINARY_DIR "/bin/nuvarel";

// A red bar at the top left and a blue square further down, on the white root view; the
// task's launch reaches the script through its promise.
const char* const testBundle = R"JS(
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    var bar = UIManager.createView('RavorezIvidadView', { color: '#ff0000', frame: { x: 0, y: 0, width: 100, height: 50 } });
    var square = UIManager.createView('RavorezIvidadView', { color: '0000ff', frame: { x: 100, y: 200, width: 50, height: 50 } });
    UIManager.setChildren(rootTag, [bar, square]);
    console.log('views shown');
});
NativeModules.NuvarelAppBackground.startAutomaticDownloadTask('x').then(function (id) {
    console.log('task launched ' + id);
    NativeModules.NuvarelAppBackground.finishAutomaticDownload(true);
}, function (error) { console.log('task refused ' + error.code); });
console.log('configuration read: ' + (typeof NativeModules.NuvarelBuildConfig.APP_NAME));
)JS";

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, Pixel p) { return out << "rgb(" << p.r << ", " << p.g << ", " << p.b << ")"; }

// A decoded PNG of the screen.
class Image {
public:
    explicit Image(const fs::path& path)
        : m_surface(cairo_image_surface_create_from_png(path.c_str()), &cairo_surface_destroy) { }

    bool ok() const { return cairo_surface_status(m_surface.get()) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(m_surface.get()); }
    int height() const { return cairo_image_surface_get_height(m_surface.get()); }
    // The pixel under a point of the screen, at `scale` pixels a point.
    Pixel at(double x, double y, double scale) const
    {
        int px = int(x * scale), py = int(y * scale);
        auto* row = cairo_image_surface_get_data(m_surface.get()) + py * cairo_image_surface_get_stride(m_surface.get());
        uint32_t argb = reinterpret_cast<const uint32_t*>(row)[px];
        return { int((argb >> 16) & 0xff), int((argb >> 8) & 0xff), int(argb & 0xff) };
    }

private:
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> m_surface;
};

constexpr Pixel red { 255, 0, 0 };
constexpr Pixel blue { 0, 0, 255 };
constexpr Pixel white { 255, 255, 255 };

class AppRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = fs::temp_directory_path() / ("nv-app-e2e-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        bundle = directory / "main.jsbundle";
        std::ofstream(bundle) << testBundle;
        screenshots = directory / "shots";
    }
    void TearDown() override { fs::remove_all(directory); }

    void writeTimeline(const std::string& text) { std::ofstream(directory / "timeline.txt") << text; }

    // Runs the app in the test's folder with the test bundle, the timeline (unless
    // withTimeline is off), its output folder and a home in the test's folder, then `extra`.
    // While it runs, `poke` is called with its output so far until it answers true. A run
    // that hangs is killed.
    test_support::WatchedRun runApp(std::vector<std::string> extra = {}, std::function<bool(pid_t, const std::string& out)> poke = {})
    {
        // A home of the test's own: the sample bundle writes into its Documents.
        std::vector<std::string> arguments = { appPath, "--bundle", bundle.string(), "--out", screenshots.string(),
            "--home", (directory / "home").string() };
        if (withTimeline) {
            arguments.push_back("--timeline");
            arguments.push_back((directory / "timeline.txt").string());
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto outPath = stdoutFile.empty() ? directory / "stdout.txt" : stdoutFile;
        auto run = test_support::runWatched(arguments, outPath, directory / "stderr.txt", std::move(poke));
        if (!run.ended)
            ADD_FAILURE() << (run.exitCode < 0 ? "cannot start " : "the app did not end: ") << appPath;
        return run;
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    static bool hasLine(const std::string& text, const std::string& line)
    {
        auto all = lines(text);
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    static size_t indexOf(const std::string& text, const std::string& line)
    {
        auto all = lines(text);
        return std::find(all.begin(), all.end(), line) - all.begin();
    }

    fs::path directory;
    fs::path bundle;
    fs::path screenshots;
    bool withTimeline { true };
    void expectNeverReturningScriptEnds(const char* script);
    // Where the app's stdout goes instead of a file the run reads back.
    fs::path stdoutFile;
};

TEST_F(AppRunTest, SessionLogsEventsAndTakesScreenshotsOfTheScreen)
{
    writeTimeline(
        "# a short session\n"
        "screenshot start\n"
        "tap 20 20\n"
        "rotate landscape\n"
        "wait 0.1\n"
        "screenshot turned\n"
        "background\n"
        "launch-task\n"
        "foreground\n"
        "open-url nuvarel://edition/1\n"
        "notify {\"aps\": {\"alert\": \"hi\"}}\n"
        "quit\n"
        "screenshot never\n");
    auto result = runApp();
    ASSERT_EQ(result.exitCode, 0) << result.err;

    auto shot = [&](const char* name) { return (fs::absolute(screenshots) / name).lexically_normal(); };
    for (auto line : { "views shown", "touch: tap 20 20", "event: rotate landscape", "event: background", "event: launch-task",
             "task launched com.nuvarelmobile.automaticDownload", "event: foreground", "event: open-url nuvarel://edition/1",
             "event: notification {\"aps\":{\"alert\":\"hi\"}}" })
        EXPECT_TRUE(hasLine(result.out, line)) << line << "\n" << result.out;
    EXPECT_TRUE(hasLine(result.out, "screenshot: " + shot("start.png").string())) << result.out;
    EXPECT_TRUE(hasLine(result.out, "screenshot: " + shot("turned.png").string())) << result.out;
    EXPECT_LT(indexOf(result.out, "event: background"), indexOf(result.out, "event: launch-task"));
    EXPECT_LT(indexOf(result.out, "event: launch-task"), indexOf(result.out, "event: foreground"));
    EXPECT_FALSE(fs::exists(shot("never.png"))) << "quit ends the session";

    // The phone is 390 x 844 points at scale 3; the bundle's views lie where their frames say.
    Image start(shot("start.png"));
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start.width(), 1170);
    EXPECT_EQ(start.height(), 2532);
    EXPECT_EQ(start.at(5, 5, 3), red);
    EXPECT_EQ(start.at(99, 49, 3), red);
    EXPECT_EQ(start.at(101, 51, 3), white);
    EXPECT_EQ(start.at(125, 225, 3), blue);
    EXPECT_EQ(start.at(389, 843, 3), white);

    // In landscape the screen is 844 x 390 points; the views keep their frames.
    Image turned(shot("turned.png"));
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(turned.width(), 2532);
    EXPECT_EQ(turned.height(), 1170);
    EXPECT_EQ(turned.at(5, 5, 3), red);
    EXPECT_EQ(turned.at(125, 225, 3), blue);
    EXPECT_EQ(turned.at(843, 389, 3), white);
}

TEST_F(AppRunTest, DeviceAndOrientationSetTheScreen)
{
    writeTimeline("wait 0.1\nscreenshot pad\n");
    // A bundle of any name runs as the application's bundle.
    auto renamed = directory / "pad-bundle.js";
    fs::rename(bundle, renamed);
    bundle = renamed;
    auto result = runApp({ "--device", "ipad", "--orientation", "landscape" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Image pad(screenshots / "pad.png");
    ASSERT_TRUE(pad.ok());
    EXPECT_EQ(pad.width(), 2048);
    EXPECT_EQ(pad.height(), 1536);
    EXPECT_EQ(pad.at(5, 5, 2), red);
    EXPECT_EQ(pad.at(125, 225, 2), blue);
    EXPECT_EQ(pad.at(1023, 767, 2), white);
    EXPECT_TRUE(hasLine(result.out, "views shown"));
    EXPECT_TRUE(hasLine(result.out, "configuration read: string")) << result.out;
}

// The command itself, without the test's bundle and home: what it prints and its status.
TEST_F(AppRunTest, TheCommandLineSaysWhatIsWrongInOneLine)
{
    const std::string pointer = "Try 'nuvarel --help' for the options.\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // The whole of stdout and stderr; "*" for the help, checked below.
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        { { "--help" }, 0, "*", "" },
        { { "--version" }, 0, nv::CommandLine::version() + "\n", "" },
        { { "--bundle" }, 2, "", "nuvarel: --bundle needs a file\n" + pointer },
        { { "--device=", "iphone" }, 2, "", "nuvarel: --device needs iphone or ipad\n" + pointer },
        { { "--run-for", "--device", "ipad" }, 2, "", "nuvarel: --run-for needs a number of seconds\n" + pointer },
        { { "--qo-origin" }, 2, "", "nuvarel: --qo-origin needs an origin\n" + pointer },
        { { "--bogus" }, 2, "", "nuvarel: unknown option '--bogus'\n" + pointer },
        { { "--device", "ipod" }, 2, "", "nuvarel: --device needs iphone or ipad, not 'ipod'\n" + pointer },
    };
    for (auto& c : cases) {
        std::vector<std::string> arguments = { appPath };
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(arguments.back());
        auto result = test_support::runWatched(arguments, directory / "stdout.txt", directory / "stderr.txt");
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.err, c.err);
        if (c.out != "*") {
            EXPECT_EQ(result.out, c.out);
            continue;
        }
        EXPECT_TRUE(result.out.starts_with("usage: nuvarel ")) << result.out;
        EXPECT_EQ(result.out, nv::CommandLine::usage());
        for (auto& form : nv::Timeline::stepForms())
            EXPECT_NE(result.out.find(" " + std::string(form.keyword)), std::string::npos) << form.keyword;
    }
}

TEST_F(AppRunTest, HelpOrVersionThatCannotBeWrittenFails)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    for (auto [option, what] : { std::pair { "--help", "the help" }, std::pair { "--version", "the version" } }) {
        SCOPED_TRACE(option);
        auto result = test_support::runWatched({ appPath, option }, "/dev/full", directory / "stderr.txt");
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, std::string("nuvarel: writing ") + what + " to stdout failed: No space left on device\n");
    }
}

// Each option's value may follow an "=" as well.
TEST_F(AppRunTest, OptionsTakeTheirValueAfterAnEqualsSign)
{
    writeTimeline("wait 0.1\nscreenshot pad\nquit\n");
    auto result = runApp({ "--device=ipad", "--orientation=landscape", "--run-for=600", "--out=" + screenshots.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(hasLine(result.out, "views shown"));
    Image pad(screenshots / "pad.png");
    ASSERT_TRUE(pad.ok());
    EXPECT_EQ(pad.width(), 2048);
    EXPECT_EQ(pad.height(), 1536);
}

TEST_F(AppRunTest, BadTimelineStopsBeforeAnythingRuns)
{
    struct Case {
        const char* badLine;
        const char* message;
    };
    const Case cases[] = {
        { "jump 1 2", ":3: unknown step 'jump'" },
        { "tap 10", ":3: tap: expected 2 numbers (X Y), got 1" },
        { "screenshot ../escaped", ":3: screenshot: '../escaped' is not a plain file name" },
        { "screenshot /tmp/escaped", ":3: screenshot: '/tmp/escaped' is not a plain file name" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.badLine);
        fs::remove_all(screenshots);
        writeTimeline(std::string("screenshot early\n\n") + c.badLine + "\n");
        auto result = runApp();
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.err.find((directory / "timeline.txt").string() + c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(screenshots / "early.png")) << "the whole file is read before the run";
        EXPECT_FALSE(hasLine(result.out, "views shown")) << "the app did not launch";
        EXPECT_FALSE(fs::exists(directory / "escaped.png"));
    }
}

TEST_F(AppRunTest, MissingBundleOrTimelineFails)
{
    writeTimeline("quit\n");
    fs::remove(bundle);
    auto result = runApp();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("is not a readable file"), std::string::npos) << result.err;

    result = runApp({ "--timeline", (directory / "absent.txt").string() });
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("cannot read the timeline"), std::string::npos) << result.err;
}

TEST_F(AppRunTest, RunForTakesOnlyAPlainNumberOfSeconds)
{
    writeTimeline("quit\n");
    for (auto bad : { "", " 1", "1 ", "0x10", "nan", "inf", "-1", "1e10", "1s" }) {
        SCOPED_TRACE(std::string("--run-for '") + bad + "'");
        auto result = runApp({ "--run-for", bad });
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("--run-for needs a number of seconds"), std::string::npos) << result.err;
        EXPECT_FALSE(hasLine(result.out, "views shown")) << "the app did not launch";
    }
    // Ends a session that would wait far longer, as a success.
    writeTimeline("wait 600\nscreenshot never\n");
    auto result = runApp({ "--run-for", "0.2" });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(hasLine(result.out, "views shown"));
    EXPECT_FALSE(fs::exists(screenshots / "never.png"));
}

// The sample edition's pages are tiles drawn on worker threads; a run that ends while one
// is drawing waits for it rather than tearing the PDF library down under it. Turning the
// pad a few times just before quitting leaves draws in flight.
TEST_F(AppRunTest, ASecondStopSignalEndsAShutdownThatHangs)
{
    // A script that never yields again: the clean shutdown waits for it for ever.
    // "ready" comes from the timer itself: a signal sent before the loop starts would find
    // the script idle and end the run cleanly.
    std::ofstream(bundle) << "setTimeout(function () { console.log('ready'); for (;;) {} }, 0);";
    writeTimeline("wait 600\n");
    // The second signal goes once the app has taken the first: two pending at once would be
    // one.
    int signalsSent = 0;
    auto run = runApp({}, [&](pid_t child, const std::string& out) {
        if (signalsSent == 0 && out.find("ready\n") != std::string::npos) {
            ::kill(child, SIGTERM);
            signalsSent = 1;
        } else if (signalsSent == 1 && !test_support::signalPending(child, SIGTERM)) {
            ::kill(child, SIGTERM);
            signalsSent = 2;
            return true;
        }
        return false;
    });
    EXPECT_EQ(signalsSent, 2) << "the first signal alone cannot end a shutdown that waits for the script";
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    EXPECT_TRUE(hasLine(run.out, "ready"));
}

// Whether the process holds Ctrl-C back (its blocked-signal mask in /proc).
static bool blocksInterrupt(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    }
    return false;
}

// Ctrl-C counts from the moment the app starts, while its libraries still load: one signal
// ends the run cleanly, also when the app was started with it ignored (as a shell starts a
// background job).
TEST_F(AppRunTest, OneCtrlCEndsTheRunFromItsStart)
{
    writeTimeline("wait 600\n");
    using std::chrono::milliseconds;
    struct Case {
        milliseconds delay;
        bool startedIgnoringIt;
    };
    const Case cases[] = { { milliseconds(50), false }, { milliseconds(300), false }, { milliseconds(1000), false },
        { milliseconds(50), true }, { milliseconds(300), true } };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay.count()) + " ms" + (c.startedIgnoringIt ? ", started ignoring it" : ""));
        struct sigaction inherited {};
        inherited.sa_handler = c.startedIgnoringIt ? SIG_IGN : SIG_DFL;
        struct sigaction ours {};
        sigaction(SIGINT, &inherited, &ours);
        // Only the moment of sending is timed; the verdict waits for the end.
        auto started = std::chrono::steady_clock::now();
        bool sent = false;
        auto run = runApp({}, [&](pid_t child, const std::string&) {
            // Between the fork and the command's first step nothing can hold the signal: on
            // a starved machine that may pass 50 ms, so the signal waits for it as well.
            if (std::chrono::steady_clock::now() - started < c.delay || !blocksInterrupt(child))
                return false;
            ::kill(child, SIGINT);
            sent = true;
            return true;
        });
        sigaction(SIGINT, &ours, nullptr);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(run.ended) << "the signal was lost";
        EXPECT_EQ(run.signal, 0) << "the signal killed the app before it handled it";
        EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.err;
    }
}

TEST_F(AppRunTest, SampleSessionEndsCleanlyWhileTilesAreDrawn)
{
    bundle = NV_BINARY_DIR "/bin/main.jsbundle";
    writeTimeline("rotate landscape\nrotate portrait\nrotate landscape\nrotate portrait\nrotate landscape\nquit\n");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto result = runApp({ "--device", "ipad" });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        EXPECT_TRUE(hasLine(result.out, "event: rotate landscape")) << result.out;
    }
}

// Without a timeline nothing else lays the views out: the run loop's turns do, so the
// reader shows its first page and reports it.
TEST_F(AppRunTest, WithoutATimelineTheReaderIsLaidOutAndReportsItsPage)
{
    bundle = NV_BINARY_DIR "/bin/main.jsbundle";
    withTimeline = false;
    const std::string firstPage = R"(onActivePageChanged {"publicationPageIds":[1001]})";
    // Ended as soon as the page is reported; a slow machine has the whole time to get there.
    std::set<std::string> threadNames;
    auto result = runApp({ "--device", "ipad", "--run-for", "30" }, [&](pid_t child, const std::string& out) {
        if (!hasLine(out, firstPage))
            return false;
        // The app's own threads carry their names (the engine's threads have theirs).
        std::error_code error;
        for (fs::directory_iterator task(fs::path("/proc") / std::to_string(child) / "task", error), end; !error && task != end; task.increment(error)) {
            std::ifstream comm(task->path() / "comm");
            std::string name;
            if (std::getline(comm, name))
                threadNames.insert(name);
        }
        ::kill(child, SIGTERM);
        return true;
    });
    EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
    EXPECT_TRUE(hasLine(result.out, firstPage)) << result.out;
    // (Pool threads carry an operation queue's label while they run its task: not checked.)
    for (const char* name : { "nv.signals", "nv.run-for", "nv.clock", "JavaScript" })
        EXPECT_TRUE(threadNames.contains(name)) << name;
}

// A script that never returns, in a timer or at its top level, cannot keep the app alive:
// the end of the run waits a few seconds for it, says so and fails. Each way of ending
// the run is tried.
void AppRunTest::expectNeverReturningScriptEnds(const char* script)
{
    struct Ending {
        const char* name;
        std::vector<std::string> arguments;
        bool timeline;
        int signal;
        int status;
    };
    const Ending endings[] = {
        { "--run-for", { "--run-for", "1" }, false, 0, 1 },
        { "the end of a timeline", {}, true, 0, 1 },
        { "the first Ctrl-C", {}, false, SIGINT, 128 + SIGINT },
    };
    std::ofstream(bundle) << script;
    // The screenshot's settling gives up waiting for the busy script too.
    writeTimeline("wait 0.2\nscreenshot busy\n");
    for (auto& ending : endings) {
        SCOPED_TRACE(std::string("ended by ") + ending.name);
        withTimeline = ending.timeline;
        bool signalled = false;
        auto result = runApp(ending.arguments, [&](pid_t child, const std::string& out) {
            if (!ending.signal || out.find("ready\n") == std::string::npos)
                return false;
            ::kill(child, ending.signal);
            signalled = true;
            return true;
        });
        EXPECT_EQ(signalled, ending.signal != 0);
        EXPECT_EQ(result.exitCode, ending.status) << result.err;
        EXPECT_TRUE(hasLine(result.out, "ready"));
        EXPECT_NE(result.err.find(std::string("nuvarel: the script did not stop within ") + kScriptStopSeconds + " seconds"), std::string::npos) << result.err;
        if (ending.timeline) {
            EXPECT_TRUE(fs::exists(screenshots / "busy.png"));
            EXPECT_NE(result.err.find("without waiting for it"), std::string::npos) << result.err;
        }
    }
}

TEST_F(AppRunTest, AnEndlessLoopInATimerDoesNotKeepTheAppAlive)
{
    // Ready once the loop is under way, so that a stop cannot come before it.
    expectNeverReturningScriptEnds("setTimeout(function () { console.log('ready'); for (;;) {} }, 0);");
}

TEST_F(AppRunTest, AnEndlessLoopAtTheTopLevelDoesNotKeepTheAppAlive)
{
    expectNeverReturningScriptEnds("console.log('ready'); for (;;) {}");
}

// A page zoomed in and dragged to its right edge hands the next swipe left to the pager:
// the next page becomes active.
TEST_F(AppRunTest, ASwipeFromAZoomedPageAtItsEdgeTurnsThePage)
{
    bundle = NV_BINARY_DIR "/bin/main.jsbundle";
    // A consent stored in the home: the sample bundle's consent message does not cover the
    // reader (the stand-in's storage, docs/services.md).
    fs::create_directories(directory / "home/Library/Preferences");
    std::ofstream(directory / "home/Library/Preferences/com.nuvarelmobile.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>consent.1234.nuvarel.example</key>"
           "<dict><key>uuid</key><string>test</string><key>grants</key><dict/></dict></dict></plist>\n";
    writeTimeline(
        "wait 1\n"
        "double-tap 384 400\n"
        "wait 1\n"
        "pan 740 500 40 500 0.5\n"
        "wait 0.6\n"
        "swipe left\n"
        "wait 1\n");
    auto result = runApp({ "--device", "ipad" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto all = lines(result.out);
    auto swipe = std::find(all.begin(), all.end(), "touch: swipe left");
    ASSERT_NE(swipe, all.end()) << result.out;
    // Zoomed to twice the size and at the right edge: the right half of the page shows.
    auto atEdge = std::find_if(all.begin(), swipe, [](const std::string& line) {
        return line.starts_with("onPercentageInViewChanged") && line.find(R"("publicationPageId":1001)") != std::string::npos
            && line.find(R"("width":0.5,"x":0.5,)") != std::string::npos;
    });
    EXPECT_NE(atEdge, swipe) << "the page did not reach its right edge\n" << result.out;
    auto turned = std::find(swipe, all.end(), R"(onActivePageChanged {"publicationPageIds":[1002]})");
    EXPECT_NE(turned, all.end()) << "the swipe did not turn the page\n" << result.out;
}

// The sample bundle keeps the reading position in its home: a new home starts at the front
// page, and the page turned to in a home is where the next run there resumes.
TEST_F(AppRunTest, TheSampleBundleKeepsTheReadingPositionInItsHome)
{
    bundle = NV_BINARY_DIR "/bin/main.jsbundle";
    const std::string consentGiven = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>consent.1234.nuvarel.example</key>"
                                     "<dict><key>uuid</key><string>test</string><key>grants</key><dict/></dict></dict></plist>\n";
    // Runs the sample on `home` until it has stored page `page`, then stops it; its stdout.
    auto runUntilStored = [&](const fs::path& home, int page) {
        // A consent stored in the home: the consent message does not cover the reader.
        fs::create_directories(home / "Library/Preferences");
        if (!fs::exists(home / "Library/Preferences/com.nuvarelmobile.plist"))
            std::ofstream(home / "Library/Preferences/com.nuvarelmobile.plist") << consentGiven;
        const std::string stored = "plist: lastPage " + std::to_string(page);
        auto result = runApp({ "--device", "ipad", "--home", home.string() }, [&](pid_t child, const std::string& out) {
            if (!hasLine(out, stored))
                return false;
            ::kill(child, SIGTERM);
            return true;
        });
        EXPECT_TRUE(hasLine(result.out, stored)) << result.out;
        EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
        return result.out;
    };
    const fs::path first = directory / "first-home", second = directory / "second-home";

    writeTimeline("wait 1\nswipe left\nwait 600\n");
    auto out = runUntilStored(first, 1002);
    EXPECT_TRUE(hasLine(out, "plist: created " + (first / "Documents/reading-state.plist").string())) << out;
    EXPECT_TRUE(fs::exists(first / "Documents/reading-state.plist"));

    writeTimeline("wait 600\n");
    out = runUntilStored(second, 1001);
    EXPECT_TRUE(hasLine(out, "plist: created " + (second / "Documents/reading-state.plist").string())) << "a new home starts at the front page\n" << out;

    out = runUntilStored(first, 1001);
    EXPECT_TRUE(hasLine(out, "plist: resuming at page 1002")) << out;
}

TEST_F(AppRunTest, ASessionEndedByASignalExitsWithItsNumber)
{
    writeTimeline("wait 600\n");
    for (int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(signal);
        auto result = runApp({}, [&](pid_t child, const std::string& out) {
            if (!hasLine(out, "views shown"))
                return false;
            ::kill(child, signal);
            return true;
        });
        EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
        EXPECT_EQ(result.err.find("did not stop"), std::string::npos) << result.err;
    }
}

TEST_F(AppRunTest, ALogThatCannotBeWrittenFailsTheRun)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    stdoutFile = "/dev/full";
    writeTimeline("tap 20 20\nquit\n");
    auto result = runApp();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("nuvarel: writing the log to stdout failed"), std::string::npos) << result.err;
}

}
