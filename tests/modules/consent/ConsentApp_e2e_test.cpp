// The built app, run as a child process with a bundle that drives the consent module and a
// timeline that taps its screens.
//

#include "tests/support/TestProcess.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;

// The app is taken from the build tree, so the tests run against the binary this build produced.
const char* const appPath = NV_BINARY_DIR "/bin/nuvarel";

// A red root view; the message, then the privacy manager once the message is decided.
const char* const consentBundle = R"JS(
const C = NativeModules.NuvarelRnSourcepointWrapper;
function grants(when) {
    C.getAllVendorGrants().then(g => console.log('grants ' + when + ' ' + g), e => console.log('grants failed ' + e.code));
}
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    UIManager.setChildren(rootTag, [UIManager.createView('RavorezIvidadView', { color: '#ff0000' })]);
});
C.initializeConsentManager(22, 'nuvarel.example');
grants('start');
C.loadMessage(() => console.log('message error'), () => {
    console.log('message success');
    grants('message');
    C.loadGDPRPrivacyManager('pm-7', () => console.log('manager error'), () => {
        console.log('manager success');
        grants('manager');
    });
});
)JS";

// A red root view; the message is loaded after the timeline's first step has run.
const char* const lateBundle = R"JS(
const C = NativeModules.NuvarelRnSourcepointWrapper;
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    UIManager.setChildren(rootTag, [UIManager.createView('RavorezIvidadView', { color: '#ff0000' })]);
});
C.initializeConsentManager(22, 'nuvarel.example');
setTimeout(() => C.loadMessage(() => console.log('message error'), () => console.log('message success')), 500);
)JS";

// Compared byte for byte with what the script logs, so key order and spacing matter.
const std::string allGranted = "{\"ads\":{\"purposeGrants\":{\"personalise\":true,\"store\":true},\"vendorGrant\":true},"
                               "\"audience\":{\"purposeGrants\":{\"measure\":true,\"store\":true},\"vendorGrant\":true},"
                               "\"engagement\":{\"purposeGrants\":{\"measure\":true},\"vendorGrant\":true}}";

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

struct Rgb {
    int r, g, b;
};

// The pixel under a point of a screenshot taken on the phone (scale 3).
Rgb pixelAt(const fs::path& png, double x, double y)
{
    // The deleter frees the surface on every return path; an unreadable PNG gives (-1, -1, -1),
    // which isColour rejects on every channel.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(cairo_image_surface_create_from_png(png.c_str()), &cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return { -1, -1, -1 };
    // Points are scaled by 3 to pixels, so point (20, 20) reads pixel row 60, column 60; the
    // stride is the byte length of one row.
    auto* row = cairo_image_surface_get_data(surface.get()) + int(y * 3) * cairo_image_surface_get_stride(surface.get());
    // Cairo's PNG surfaces hold one native-endian 32-bit ARGB word per pixel, so the shifts pick
    // out the channels whatever the byte order; alpha is ignored.
    uint32_t argb = reinterpret_cast<const uint32_t*>(row)[int(x * 3)];
    return { int((argb >> 16) & 0xff), int((argb >> 8) & 0xff), int(argb & 0xff) };
}

::testing::AssertionResult isColour(Rgb p, int r, int g, int b)
{
    // A tolerance of 3 per channel absorbs blending rounding; 40% black over red gives 255 × 0.6 =
    // 153.
    if (std::abs(p.r - r) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.b - b) <= 3)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rgb(" << p.r << ", " << p.g << ", " << p.b << ")";
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Lines of `text` that are one of `wanted`'s prefixes, in order.
std::vector<std::string> linesStartingWith(const std::string& text, std::vector<std::string> prefixes)
{
    std::vector<std::string> result;
    // Each line is kept at most once, even if several prefixes match, and the order of the text is
    // kept.
    for (auto& line : lines(text)) {
        for (auto& prefix : prefixes) {
            if (line.starts_with(prefix)) {
                result.push_back(line);
                break;
            }
        }
    }
    return result;
}

class ConsentAppTest : public ::testing::Test {
protected:
    struct Run {
        int exitCode { -1 };
        std::string out;
        std::string err;
    };

    void SetUp() override
    {
        // Naming the directory after the pid and the test keeps parallel runs and different tests
        // apart; remove_all first clears what an aborted run left.
        directory = fs::temp_directory_path() / ("nv-consent-e2e-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    Run runApp(const std::string& bundle, const std::string& timeline, std::vector<std::string> extra = {})
    {
        // The home sits inside the test directory, so a second runApp in the same test starts from
        // the consent the first run stored.
        std::ofstream(directory / "bundle.js") << bundle;
        std::ofstream(directory / "timeline.txt") << timeline;
        std::vector<std::string> arguments = { appPath, "--bundle", (directory / "bundle.js").string(), "--home", (directory / "home").string(),
            "--timeline", (directory / "timeline.txt").string(), "--out", (directory / "shots").string() };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto run = test_support::runWatched(arguments, directory / "stdout.txt", directory / "stderr.txt");
        // EXPECT rather than ASSERT, so the output of a hung run is still returned for the
        // messages.
        EXPECT_TRUE(run.ended) << "the app did not end";
        return { run.exitCode, run.out, run.err };
    }

    fs::path shot(const std::string& name) const { return directory / "shots" / (name + ".png"); }

    fs::path directory;
};

}

TEST_F(ConsentAppTest, ATimelineTapsBothScreensAndTheScriptLogsTheGrants)
{
    // Phone: 390 x 844 points. "Accept all" is the right half of the message's bottom 64
    // points; the privacy manager's first row is "audience", its bottom bar's middle "Save".
    auto run = runApp(consentBundle,
        "wait 1\n"
        "screenshot message\n"
        "tap 292 812\n"
        "wait 1\n"
        "screenshot manager\n"
        "tap 195 92\n"
        "tap 195 812\n"
        "wait 1\n"
        "screenshot after\n"
        "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Sanitizer reports go to stderr and fail the test even when the exit code is 0.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    const std::string audienceOff = "{\"ads\":{\"purposeGrants\":{\"personalise\":true,\"store\":true},\"vendorGrant\":true},"
                                    "\"audience\":{\"purposeGrants\":{\"measure\":false,\"store\":false},\"vendorGrant\":false},"
                                    "\"engagement\":{\"purposeGrants\":{\"measure\":true},\"vendorGrant\":true}}";
    // A fresh home has no consent, hence "null" at start. The tap on "Accept all" is logged before
    // "message success" because the success callback follows the accept.
    std::vector<std::string> expected = {
        "grants start null",
        "touch: tap 292 812",
        "message success",
        "grants message " + allGranted,
        "touch: tap 195 92",
        "touch: tap 195 812",
        "manager success",
        "grants manager " + audienceOff,
    };
    // Only lines with these prefixes are compared, so other output from the app does not matter.
    EXPECT_EQ(linesStartingWith(run.out, { "grants ", "touch: ", "message ", "manager " }), expected) << run.out;

    // 40% black over the red root view, the white panel; the opaque privacy manager; the app again.
    EXPECT_TRUE(isColour(pixelAt(shot("message"), 20, 20), 153, 0, 0));
    // y = 844 − 200 = 644 points, pixel row 1932, which falls inside the white panel near the
    // bottom.
    EXPECT_TRUE(isColour(pixelAt(shot("message"), 5, 844 - 200), 255, 255, 255));
    EXPECT_TRUE(isColour(pixelAt(shot("manager"), 200, 400), 255, 255, 255));
    EXPECT_TRUE(isColour(pixelAt(shot("after"), 20, 20), 255, 0, 0));

    // The consent is in the home: the next launch reports it without a screen.
    auto again = runApp(consentBundle, "wait 1\nscreenshot again\nquit\n");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    std::vector<std::string> stored = { "grants start " + audienceOff, "message success", "grants message " + audienceOff };
    auto seen = linesStartingWith(again.out, { "grants ", "message " });
    // Only the first three are compared; the bundle then loads the privacy manager again, and its
    // later lines are left out.
    seen.resize(std::min<size_t>(seen.size(), 3));
    EXPECT_EQ(seen, stored) << again.out;
    EXPECT_TRUE(isColour(pixelAt(shot("again"), 200, 400), 255, 255, 255)) << "the privacy manager of the second load";
}

TEST_F(ConsentAppTest, AViewIdCairoCannotDrawLeavesTheScreenshotsWorking)
{
    const char* const bundle = R"JS(
const C = NativeModules.NuvarelRnSourcepointWrapper;
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    UIManager.setChildren(rootTag, [UIManager.createView('RavorezIvidadView', { color: '#ff0000' })]);
});
C.initializeConsentManager(22, 'nuvarel.example');
C.loadGDPRPrivacyManager('pm-\uFFFF', () => console.log('manager error'), () => console.log('manager success'));
)JS";
    auto run = runApp(bundle, "wait 1\nscreenshot manager\nquit\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // White at (200, 400) shows the privacy manager was drawn even with this view id.
    EXPECT_TRUE(isColour(pixelAt(shot("manager"), 200, 400), 255, 255, 255)) << "the privacy manager is shown";
}

TEST_F(ConsentAppTest, TheConsentServiceStepSlowsTheStandIn)
{
    // Answering in 2 s is past the module's 1-second message timeout.
    auto slow = runApp(lateBundle, "consent-service 2 0.2\nwait 2\nquit\n");
    ASSERT_EQ(slow.exitCode, 0) << slow.err;
    EXPECT_EQ(linesStartingWith(slow.out, { "message " }), std::vector<std::string> { "message error" }) << slow.out;

    // A screen ready 3.5 s after the load misses the module's 3-second wait.
    auto late = runApp(lateBundle, "consent-service 0.5 3\nwait 4.5\nscreenshot late\nquit\n");
    ASSERT_EQ(late.exitCode, 0) << late.err;
    EXPECT_EQ(linesStartingWith(late.out, { "message " }), std::vector<std::string> { "message error" }) << late.out;
    // Red at y = 644 means no panel covers the root view, so the late screen was never shown.
    EXPECT_TRUE(isColour(pixelAt(shot("late"), 5, 844 - 200), 255, 0, 0)) << "the late screen is never shown";
}

// The three modules of one bundle together: the reading position in a property list of the
// bundle folder, the consent message tapped by the timeline, and audience hits delivered to
// the collector the runs use (scripts/collector.py).
const char* const threeModulesBundle = R"JS(
const C = NativeModules.NuvarelRnSourcepointWrapper;
const P = NativeModules.Plist;
const A = NativeModules.AtInternet;
const NAME = globalThis.PLIST_NAME;
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    UIManager.setChildren(rootTag, [UIManager.createView('RavorezIvidadView', { color: '#ff0000' })]);
});
A.addListener('sendDidEnd', b => console.log('audience sent ' + b.status));
A.enableListeners()
    .then(() => A.setConfigString('site', '42'))
    .then(() => A.screen({ name: 'front page', chapter1: 'edition' }));
P.createPlist(NAME)
    .then(() => P.updatePlistWithNumber(NAME, 'lastPage', 1004))
    .then(() => P.getDataFromPlist(NAME, 'lastPage'))
    .then(r => console.log('plist lastPage ' + r.Value), e => console.log('plist failed ' + e.code));
C.initializeConsentManager(22, 'nuvarel.example');
C.loadMessage(() => console.log('message error'), () => {
    console.log('message success');
    C.getAllVendorGrants().then(g => {
        console.log('grants ' + g);
        return A.touch({ name: 'consent given', chapter1: JSON.parse(g).audience.vendorGrant ? 'granted' : 'refused' });
    });
});
)JS";

TEST_F(ConsentAppTest, TheThreeModulesWorkTogetherAgainstTheCollector)
{
    fs::path portFile = directory / "collector.port", collectorLog = directory / "collector.log";
    // The collector script writes its port to the file; the loop polls every 20 ms until a newline
    // appears or kHangCap passes.
    pid_t collector = test_support::spawnChild({ "python3", NV_SOURCE_DIR "/scripts/collector.py", "--port-file", portFile.string(), "--log",
                                                    collectorLog.string() },
        directory / "collector.out");
    ASSERT_GT(collector, 0);
    auto deadline = std::chrono::steady_clock::now() + test_support::kHangCap;
    while (readFile(portFile).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string port = readFile(portFile);
    // Trailing newlines and spaces are stripped; an empty result means the collector never wrote
    // its port.
    while (!port.empty() && (port.back() == '\n' || port.back() == ' '))
        port.pop_back();
    ASSERT_FALSE(port.empty()) << "the collector did not start";

    std::string plistName = "e2e-three-modules-" + std::to_string(::getpid()) + ".plist";
    // The property list is found in the bin folder next to the app; the pid in its name keeps
    // concurrent runs apart.
    fs::path plistPath = fs::path(NV_BINARY_DIR "/bin") / plistName;
    // PLIST_NAME is defined ahead of the bundle because the bundle reads globalThis.PLIST_NAME at
    // its top.
    std::string bundle = "globalThis.PLIST_NAME = \"" + plistName + "\";\n" + threeModulesBundle;
    auto run = runApp(bundle, "wait 1\nscreenshot message\ntap 292 812\nwait 2\nquit\n", { "--collector", "http://127.0.0.1:" + port });
    // The collector is stopped and the property list read and removed before any ASSERT, so a
    // failing assertion leaves neither behind.
    test_support::stopChild(collector);
    std::string stored = readFile(plistPath);
    fs::remove(plistPath);

    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto out = run.out;
    EXPECT_NE(out.find("plist lastPage 1004"), std::string::npos) << out;
    EXPECT_NE(stored.find("<key>lastPage</key>"), std::string::npos) << stored;
    EXPECT_NE(out.find("grants " + allGranted), std::string::npos) << out;
    // Two sendDidEnd events are expected, one for the screen hit and one for the touch that
    // follows the consent; the status is the value the script receives.
    EXPECT_EQ(linesStartingWith(out, { "audience sent" }), (std::vector<std::string> { "audience sent 1", "audience sent 1" })) << out;
    EXPECT_TRUE(isColour(pixelAt(shot("message"), 5, 844 - 200), 255, 255, 255)) << "the consent message";
    // The log lists the screen hit first, then the touch hit; the touch is only sent after the tap
    // grants consent.
    EXPECT_EQ(readFile(collectorLog),
        "collector: screen - \"front page\" 204\n"
        "collector: gesture touch \"consent given\" 204\n");
}
