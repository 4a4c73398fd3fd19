/*
 * Drives WebView end to end: loads with file base URLs, JavaScript evaluation results and errors,
 * script message bodies and their limits, user scripts in frames, superseded navigations, dialogs,
 * a killed web process, snapshots and taps, and local storage. Most tests reuse one window-less
 * view and go through load, evaluate and MessageLog, which spin the main run loop until the answer
 * comes or kLoadTimeout passes. Tests that need a process of their own rerun this same executable
 * through env with NV_WEB_TEST_HOME and NV_WEB_TEST_CHILD set, then read the "result: " line the
 * child prints.
 */
#include "WebTestSupport.h"

#include "platform/ui/Renderer.h"
#include "platform/ui/TouchSynthesizer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

using namespace platform;
using namespace web_test;
using core::Value;
using web::WebView;

namespace {

// One view for the tests that need no window: each view costs a web process.
WebView& sharedView()
{
    // Made on the first call and kept for the whole run, so whatever one test leaves on it (page,
    // handlers, callbacks) carries into the next; tests that set navigation callbacks here clear
    // them again.
    static std::shared_ptr<WebView> view = WebView::make({ 0, 0, 320, 240 });
    return *view;
}

// Missing parent folders are created first, so any nested path under home can be written; the
// temporary stream writes the bytes unchanged and closes at the end of the statement, before the
// path is returned.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Each test gets its own base, e.g. pageBase("eval") is the file URL of home/eval/index.html; that
// file is never written, because the HTML comes from the string.
std::string pageBase(const std::string& folder) { return fileURL(home() / folder / "index.html"); }

// Allows 24 per channel, e.g. a red reading of 240 is near 255 (off by 15), but 220 is not (off by
// 35).
bool near(uint8_t a, int b) { return std::abs(int(a) - b) <= 24; }

}

TEST(WebView, LoadsBesideABaseURLWithASpaceAndUmlaut)
{
    NV_SKIP_WITHOUT_DISPLAY();
    auto folder = home() / "pages with space ü";
    writeFile(folder / "side.js", "window.sideLoaded = 42;");
    writeFile(folder / "other.txt", "secret");
    std::string base = fileURL(folder / "index.html");
    // "%20" is the space and "%C3%BC" is the percent-encoded UTF-8 of ü, so both survived fileURL.
    ASSERT_NE(base.find("%20"), std::string::npos);
    ASSERT_NE(base.find("%C3%BC"), std::string::npos);

    auto outcome = load(sharedView(), "<!doctype html><meta charset=utf-8><script src=\"side.js\"></script>", base);
    ASSERT_TRUE(outcome.finished);
    // url() reports the base exactly as given, encoding included.
    EXPECT_EQ(sharedView().url(), base);
    auto loaded = evaluate(sharedView(), "window.sideLoaded");
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    EXPECT_EQ(*loaded, Value(42));
    // File access from file URLs is off: the page cannot read a file beside it.
    auto read = evaluate(sharedView(), "(() => { try { const x = new XMLHttpRequest(); x.open('GET', 'other.txt', false); x.send(); return x.responseText; } catch (e) { return 'refused'; } })()");
    ASSERT_TRUE(read.ok());
    EXPECT_NE(*read, Value("secret"));
}

TEST(WebView, EvaluationResultsAndErrors)
{
    NV_SKIP_WITHOUT_DISPLAY();
    ASSERT_TRUE(load(sharedView(), "<!doctype html><title>eval</title>", pageBase("eval")).finished);
    struct Case {
        const char* script;
        // Each case runs on the same loaded page; a case whose result is set must answer with
        // exactly that value.
        std::optional<Value> result; // absent: an exception
    } cases[] = {
        { "1 + 2", Value(3) },
        { "0.5 * 3", Value(1.5) },
        { "'a\\u2028b'", Value("a\u2028b") },
        { "({ list: [1, 'x', null, true], nested: { deep: 2 } })", Value::map({ { "list", Value::list({ 1, "x", nullptr, true }) }, { "nested", Value::map({ { "deep", 2 } }) } }) },
        { "undefined", Value() },
        { "null", Value() },
        // A value the engine cannot hand back is no result, not an error.
        { "Promise.resolve(1)", Value() },
        { "(function () {})", Value() },
        { "throw new Error('boom')", std::nullopt },
        { "undefinedName.property", std::nullopt },
        { "(", std::nullopt },
    };
    // SCOPED_TRACE tags any failure with the script that caused it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto answer = evaluate(sharedView(), c.script);
        if (c.result) {
            ASSERT_TRUE(answer.ok()) << answer.error().description;
            EXPECT_EQ(*answer, *c.result);
        } else {
            // Thrown errors, unknown names and the syntax error all come back in the WebKit domain
            // with the JavaScript exception code.
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().domain, web::kWebKitErrorDomain);
            EXPECT_EQ(answer.error().code, web::kJavaScriptExceptionOccurred);
        }
    }
    // The error's description must carry the thrown message.
    auto thrown = evaluate(sharedView(), "throw new Error('boom')");
    ASSERT_FALSE(thrown.ok());
    EXPECT_NE(thrown.error().description.find("boom"), std::string::npos);
    // Evaluations answer in the order they were asked.
    std::vector<int> order;
    // All twenty are queued before the loop turns; each answer appends its integer (-1 if it is
    // not one), so order records the order of the answers.
    for (int i = 0; i < 20; ++i)
        sharedView().evaluateJavaScript(std::to_string(i), [&order](core::Result<Value> v) { order.push_back(int(v->asInteger().value_or(-1))); });
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return order.size() == 20; }, kLoadTimeout));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[size_t(i)], i);
}

TEST(WebView, MessageBodies)
{
    NV_SKIP_WITHOUT_DISPLAY();
    MessageLog log;
    log.attach(sharedView(), "probe");
    ASSERT_TRUE(load(sharedView(), "<!doctype html><title>messages</title>", pageBase("messages")).finished);
    struct Case {
        const char* body;
        // Each case must yield exactly one message on the handler, either with a body or with an
        // error.
        std::optional<Value> expected; // absent: refused with an error
    } cases[] = {
        { "42", Value(42) },
        { "-7.25", Value(-7.25) },
        { "1e300", Value(1e300) },
        { "'line\\u2028sep\\u2029end'", Value("line\u2028sep\u2029end") },
        { "'ü €'", Value("ü €") },
        { "{ message: 'showSurvey', payload: { surveyId: 3, cancelable: true } }", Value::map({ { "message", "showSurvey" }, { "payload", Value::map({ { "surveyId", 3 }, { "cancelable", true } }) } }) },
        { "[1, [2, [3]]]", Value::list({ 1, Value::list({ 2, Value::list({ 3 }) }) }) },
        { "null", Value() },
        { "undefined", Value() },
        // 32 levels pass, 33 do not.
        { "(() => { let v = 1; for (let i = 0; i < 32; ++i) v = [v]; return v; })()", std::nullopt },
        { "(() => { let v = 1; for (let i = 0; i < 33; ++i) v = [v]; return v; })()", std::nullopt },
        { "(() => { let v = 1; for (let i = 0; i < 2000; ++i) v = { v }; return v; })()", std::nullopt },
        { "'x'.repeat(1024 * 1024 + 1)", std::nullopt },
    };
    // Each case adds exactly one message, so case n's message is messages[n] and the wait below
    // asks for n + 1.
    size_t index = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The body is spliced into a postMessage call; the trailing 0 gives the evaluation a plain
        // number as its own result, and only its success is checked.
        auto posted = evaluate(sharedView(), std::string("window.webkit.messageHandlers.probe.postMessage(") + c.body + "); 0");
        ASSERT_TRUE(posted.ok()) << posted.error().description;
        ASSERT_TRUE(log.waitFor(index + 1));
        auto& message = log.messages[index++];
        EXPECT_EQ(message.name, "probe");
        // mainFrameURL is the base URL the page was loaded with.
        EXPECT_EQ(message.mainFrameURL, pageBase("messages"));
        // The 32-level case has no expected value in the table, so it is matched by its source
        // text: it must arrive without error as a list, while the 33-level case falls through to
        // the refused branch.
        if (std::string(c.body).find("< 32") != std::string::npos) {
            ASSERT_FALSE(message.error) << message.error->description;
            EXPECT_TRUE(message.body.isList());
        } else if (c.expected) {
            ASSERT_FALSE(message.error) << message.error->description;
            EXPECT_EQ(message.body, *c.expected);
        } else {
            // Refused bodies carry kWebViewErrorMessageTooLarge and a null body: here 33 nested
            // lists, 2000 nested objects, and a string of 1024 * 1024 + 1 = 1048577 characters.
            ASSERT_TRUE(message.error);
            EXPECT_EQ(message.error->code, web::kWebViewErrorMessageTooLarge);
            EXPECT_TRUE(message.body.isNull());
        }
    }
    // A removed handler is gone from the page.
    sharedView().removeScriptMessageHandler("probe");
    // The guarded typeof gives "undefined" whether webkit, messageHandlers or probe is missing, so
    // the check cannot throw.
    auto gone = evaluate(sharedView(), "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.probe)");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, Value("undefined"));
}

// Runs on a view of its own, so its user scripts never reach the shared view.
TEST(WebView, UserScriptsInFramesAndAfterAReplacement)
{
    NV_SKIP_WITHOUT_DISPLAY();
    auto view = WebView::make({ 0, 0, 200, 200 });
    MessageLog log;
    log.attach(*view, "frames");
    auto folder = home() / "frames";
    // The iframe loads this file relative to the base URL, so it goes in the same folder as the
    // base index.html; each frame posts its own marks.
    writeFile(folder / "frame.html", "<!doctype html><script>window.webkit.messageHandlers.frames.postMessage({ where: 'frame', marks: window.marks || '' });</script>");
    std::string page = "<!doctype html><iframe src=\"frame.html\"></iframe><script>window.webkit.messageHandlers.frames.postMessage({ where: 'top', marks: window.marks || '' });</script>";
    // Returns the marks of the first message from the given frame, or "(none)" if no such message
    // arrived.
    auto marksBy = [&](const std::string& where) {
        for (auto& m : log.messages)
            if (m.body["where"] == Value(where))
                return *m.body["marks"].asString();
        return std::string("(none)");
    };

    // 'A' is added with false and 'T' with true; top reads "AT" and the frame only "A", so the
    // true script stays out of the iframe and scripts run in the order they were added.
    view->addUserScript("window.marks = (window.marks || '') + 'A';", web::UserScriptInjectionTime::AtDocumentStart, false);
    view->addUserScript("window.marks = (window.marks || '') + 'T';", web::UserScriptInjectionTime::AtDocumentStart, true);
    ASSERT_TRUE(load(*view, page, fileURL(folder / "index.html")).finished);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(marksBy("top"), "AT");
    EXPECT_EQ(marksBy("frame"), "A");

    // Cleared so that marksBy sees only the second load's messages.
    log.messages.clear();
    // Only 'B' is left after this, so both frames must read exactly "B", with no A or T.
    view->removeAllUserScripts();
    view->addUserScript("window.marks = (window.marks || '') + 'B';", web::UserScriptInjectionTime::AtDocumentStart, false);
    ASSERT_TRUE(load(*view, page, fileURL(folder / "index.html")).finished);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(marksBy("top"), "B");
    EXPECT_EQ(marksBy("frame"), "B");
}

TEST(WebView, ANewerLoadSupersedesTheRunningOne)
{
    NV_SKIP_WITHOUT_DISPLAY();
    std::vector<web::NavigationID> finished;
    std::vector<web::NavigationFailure> failed;
    sharedView().setDidFinishNavigation([&](web::NavigationID id) { finished.push_back(id); });
    sharedView().setDidFailNavigation([&](const web::NavigationFailure& f) { failed.push_back(f); });
    // Both loads start before the loop turns, so the second replaces the first while it is still
    // running.
    auto first = sharedView().loadHTMLString("<!doctype html><title>first</title>", pageBase("first"));
    auto second = sharedView().loadHTMLString("<!doctype html><title>second</title>", pageBase("second"));
    // Waits for one finish and one failure, in either order.
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return !finished.empty() && !failed.empty(); }, kLoadTimeout));
    // Late notices of the first load would come now.
    core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // The callbacks capture this test's locals by reference, so they are cleared before the shared
    // view could call them after the test returns.
    sharedView().setDidFinishNavigation(nullptr);
    sharedView().setDidFailNavigation(nullptr);
    // Only the second load finishes; the first fails once, marked as superseded and cancelled.
    EXPECT_EQ(finished, std::vector<web::NavigationID> { second });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].navigation, first);
    EXPECT_TRUE(failed[0].superseded);
    EXPECT_EQ(failed[0].error.code, web::kURLErrorCancelled);
    EXPECT_EQ(sharedView().url(), pageBase("second"));
    auto title = evaluate(sharedView(), "document.title");
    ASSERT_TRUE(title.ok());
    EXPECT_EQ(*title, Value("second"));
}

TEST(WebView, DialogsAreAnsweredAtOnce)
{
    NV_SKIP_WITHOUT_DISPLAY();
    // The alert during parsing must not keep the load from finishing.
    ASSERT_TRUE(load(sharedView(), "<!doctype html><script>alert('hello from the page');</script>", pageBase("dialogs")).finished);
    auto answers = evaluate(sharedView(), "alert('again'); [confirm('sure?'), prompt('name?', 'x')]");
    ASSERT_TRUE(answers.ok()) << answers.error().description;
    // No dialog is shown: confirm answers false and prompt answers null, even with the default
    // 'x'.
    EXPECT_EQ(*answers, Value::list({ false, nullptr }));
}

TEST(WebView, ATerminatedWebProcessIsReportedAndTheNextLoadWorks)
{
    NV_SKIP_WITHOUT_DISPLAY();
    auto view = WebView::make({ 0, 0, 100, 100 });
    ASSERT_TRUE(load(*view, "<!doctype html><title>a</title>", pageBase("terminate")).finished);
    bool terminated = false;
    // Set after the load, so only the forced termination sets the flag.
    view->setWebContentProcessDidTerminate([&] { terminated = true; });
    view->terminateWebProcess();
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return terminated; }, kLoadTimeout));
    // The same view must load and evaluate again after its web process is gone.
    ASSERT_TRUE(load(*view, "<!doctype html><title>b</title>", pageBase("terminate")).finished);
    auto title = evaluate(*view, "document.title");
    ASSERT_TRUE(title.ok());
    EXPECT_EQ(*title, Value("b"));
}

TEST(WebView, SnapshotPixelsAtScaleTwoAndATapClicksTheButton)
{
    NV_SKIP_WITHOUT_DISPLAY();
    auto window = std::make_shared<ui::Window>();
    auto controller = std::make_shared<ui::ViewController>();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    // The view sits at window point (20, 100) and is 120 by 80 points, so window point (x, y) is
    // page point (x - 20, y - 100).
    auto view = WebView::make({ 20, 100, 120, 80 });
    controller->view()->addSubview(view);
    MessageLog log;
    log.attach(*view, "clicks");
    std::string page = R"HTML(<!doctype html><style>html, body { margin: 0; height: 100%; }
        #left { position: absolute; left: 0; top: 0; width: 60px; height: 80px; background: #ff0000; }
        #right { position: absolute; left: 60px; top: 0; width: 60px; height: 80px; background: #0000ff; }
        button { position: absolute; left: 70px; top: 50px; width: 40px; height: 20px; border: 0; background: #00ff00; }</style>
        <div id=left></div><div id=right></div>
        <button onclick="window.webkit.messageHandlers.clicks.postMessage({ x: event.clientX, y: event.clientY, ratio: devicePixelRatio })">go</button>)HTML";
    ASSERT_TRUE(load(*view, page, pageBase("snapshot")).finished);
    // Snapshots are taken asynchronously, so the test waits for them before reading pixels.
    ASSERT_TRUE(WebView::waitForVisibleSnapshots(kLoadTimeout));

    cairo_surface_t* snapshot = view->snapshot();
    ASSERT_NE(snapshot, nullptr);
    double sx = 0, sy = 0;
    cairo_surface_get_device_scale(snapshot, &sx, &sy);
    // Scale 2 matches the screen scale that main sets before GTK starts.
    EXPECT_EQ(sx, 2);

    // Renders the window at scale 2; pixelAtPoint takes window points.
    auto bitmap = ui::renderView(*window, 2);
    ASSERT_FALSE(bitmap.isNull());
    struct Probe {
        ui::Point point;
        int r, g, b;
    } probes[] = {
        { { 50, 140 }, 255, 0, 0 },   // left half
        { { 100, 120 }, 0, 0, 255 },  // right half
        { { 110, 160 }, 0, 255, 0 },  // the button
    };
    // (50, 140) is page (30, 40) in #left; (100, 120) is page (80, 20) in #right, above the
    // button; (110, 160) is page (90, 60) inside the button, which spans 70 to 110 by 50 to 70.
    for (auto& probe : probes) {
        auto pixel = bitmap.pixelAtPoint(probe.point);
        SCOPED_TRACE(testing::Message() << probe.point.x << "," << probe.point.y << ": " << int(pixel.r) << " " << int(pixel.g) << " " << int(pixel.b));
        EXPECT_TRUE(near(pixel.r, probe.r) && near(pixel.g, probe.g) && near(pixel.b, probe.b));
    }

    ui::TouchSynthesizer fingers(window);
    // Window (110, 160) is page (90, 60), inside the button; tap must return the web view as the
    // view it hit, and the click reports client (90, 60) and a ratio of 2.
    EXPECT_EQ(fingers.tap({ 20 + 90, 100 + 60 }), view);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.messages[0].body["x"], Value(90));
    EXPECT_EQ(log.messages[0].body["y"], Value(60));
    EXPECT_EQ(log.messages[0].body["ratio"], Value(2));
    // A tap beside the button clicks nothing.
    fingers.tap({ 20 + 10, 100 + 10 });
    core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(log.messages.size(), 1u);

    // The picture shows the page as it was at the last snapshot until a fresh one is taken.
    ASSERT_TRUE(evaluate(*view, "document.getElementById('left').style.background = '#ffff00'; 0").ok());
    // Right after the color change, renderView still draws the old snapshot, so the pixel stays
    // red.
    auto stale = ui::renderView(*window, 2).pixelAtPoint({ 50, 140 });
    EXPECT_TRUE(near(stale.r, 255) && near(stale.g, 0) && near(stale.b, 0));
    ASSERT_TRUE(WebView::waitForVisibleSnapshots(kLoadTimeout));
    // After a fresh snapshot the same point must read yellow (255, 255, 0).
    auto fresh = ui::renderView(*window, 2).pixelAtPoint({ 50, 140 });
    EXPECT_TRUE(near(fresh.r, 255) && near(fresh.g, 255) && near(fresh.b, 0)) << int(fresh.r) << " " << int(fresh.g) << " " << int(fresh.b);
    controller->view()->removeFromSuperview();
}

namespace {

// Builds "env [environment...] <this executable> [arguments...]", so the child is this same test
// binary; each environment entry goes to env as is, so "-u NAME" unsets and "NAME=value" sets. The
// log is removed first, so no earlier child's output can be read back; the exit status comes back
// through status.
std::string runChild(const std::vector<std::string>& environment, const std::vector<std::string>& arguments, int& status)
{
    auto log = home() / "child.log";
    std::filesystem::remove(log);
    std::vector<std::string> argv { "env" };
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    status = test_support::runCommand(argv, log);
    return test_support::readFile(log);
}

// For "result: \"x\"\n" this gives "\"x\"": the text after the 8 characters of "result: " up to
// the newline, or to the end if there is none; it gives "(none)" when the line is missing.
std::string resultLine(const std::string& output)
{
    auto at = output.find("result: ");
    if (at == std::string::npos)
        return "(none)";
    return output.substr(at + 8, output.find('\n', at) - at - 8);
}

}

TEST(WebView, LocalStorageSurvivesAcrossProcessesOnOneHome)
{
    NV_SKIP_WITHOUT_DISPLAY();
    // The child homes sit beside home in the temporary folder, so main removes them at exit.
    auto childHome = home().parent_path() / "child-home";
    std::string homeVariable = "NV_WEB_TEST_HOME=" + childHome.string();
    int status = -1;
    // The value is passed as an argument, U+2028 included; the child exits 0 only after it has
    // found the value in the engine's files on disk.
    auto written = runChild({ homeVariable, "NV_WEB_TEST_CHILD=storage-set" }, { "kept \u2028 value" }, status);
    ASSERT_EQ(status, 0) << written;
    // The child prints toJSONString of the answer, so the expected value goes through the same
    // encoding.
    EXPECT_EQ(resultLine(written), Value("kept \u2028 value").toJSONString());
    auto read = runChild({ homeVariable, "NV_WEB_TEST_CHILD=storage-get" }, {}, status);
    ASSERT_EQ(status, 0) << read;
    EXPECT_EQ(resultLine(read), Value("kept \u2028 value").toJSONString());
    EXPECT_TRUE(std::filesystem::exists(childHome / "Library" / "WebKit"));
    // Another home has its own storage.
    auto other = runChild({ "NV_WEB_TEST_HOME=" + (home().parent_path() / "other-home").string(), "NV_WEB_TEST_CHILD=storage-get" }, {}, status);
    ASSERT_EQ(status, 0) << other;
    EXPECT_EQ(resultLine(other), "null");
}

TEST(WebView, WithoutADisplayLoadsAndEvaluationsFailClearly)
{
    int status = -1;
    // env unsets both display variables, so the child runs without a display; this test runs even
    // on machines that have one.
    auto output = runChild({ "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "NV_WEB_TEST_HOME=" + (home().parent_path() / "headless").string(), "NV_WEB_TEST_CHILD=no-display" }, {}, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(resultLine(output), "refused");
    // The child's output must mention xvfb-run.
    EXPECT_NE(output.find("xvfb-run"), std::string::npos);
}

TEST(WebView, ALoadStillFetchingIsSupersededByANewerOne)
{
    NV_SKIP_WITHOUT_DISPLAY();
    // A listener that never answers keeps the first page loading.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves port 0, so bind picks a free loopback port and getsockname reads
    // it back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string slow = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow.png";

    auto view = WebView::make({ 0, 0, 100, 100 });
    MessageLog log;
    log.attach(*view, "progress");
    std::vector<web::NavigationID> finished;
    std::vector<web::NavigationFailure> failed;
    view->setDidFinishNavigation([&](web::NavigationID id) { finished.push_back(id); });
    view->setDidFailNavigation([&](const web::NavigationFailure& f) { failed.push_back(f); });
    // The script posts 'parsing' before the img tag, so the wait below knows parsing has got that
    // far.
    auto first = view->loadHTMLString("<!doctype html><script>window.webkit.messageHandlers.progress.postMessage('parsing')</script><img src=\"" + slow + "\">", pageBase("slow"));
    ASSERT_TRUE(log.waitFor(1));
    // After 200 ms more the first load must still be loading and unfinished.
    core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(finished.empty());
    EXPECT_TRUE(view->isLoading());
    auto second = view->loadHTMLString("<!doctype html><title>second</title>", pageBase("slow"));
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return !finished.empty() && !failed.empty(); }, kLoadTimeout));
    core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // The listener is closed only after both outcomes are in, so the first load cannot end on a
    // refused connection before the second supersedes it.
    close(listener);
    EXPECT_EQ(finished, std::vector<web::NavigationID> { second });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].navigation, first);
    EXPECT_TRUE(failed[0].superseded);
}

TEST(WebView, AnEvaluationPendingWhenTheViewGoesAnswersWithAnError)
{
    NV_SKIP_WITHOUT_DISPLAY();
    auto view = WebView::make({ 0, 0, 50, 50 });
    ASSERT_TRUE(load(*view, "<!doctype html><title>going</title>", pageBase("going")).finished);
    std::vector<core::Result<Value>> answers;
    view->evaluateJavaScript("1", [&](core::Result<Value> answer) { answers.push_back(std::move(answer)); });
    // Drops the test's reference to the view while the evaluation is still pending.
    view.reset();
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return !answers.empty(); }, kLoadTimeout));
    // Turns the loop 100 ms more, so a second answer for the same call would show up in the size
    // check.
    core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error().code, web::kWebViewErrorDestroyed);
}
