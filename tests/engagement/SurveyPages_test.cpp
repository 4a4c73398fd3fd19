// Which survey page the survey screen shows and whose messages it takes, on real WebKit:
// an unreadable installed page gives way to the built-in one, no readable page cancels the
// survey, pages in the survey's folder may post, a reload starts the survey again, and the
// identifiers in the log lines.

#include "HostTestBundle.h"

#include "engagement/QoLogger.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "engagement/QoScriptText.h"
#include "engagement/QoSurveyViewController.h"
#include "platform/core/Log.h"
#include "platform/files/MainBundle.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test_support::kHangCap;

// The survey data is sent as a JSON string, not as an object: `Value(kSurveyData).toJSONString()`
// quotes the whole text, so the page receives one string value in `surveyData`.
const char* kSurveyData = R"js({"surveyId":12,"title":"Your paper","question":"How do you like the new layout?","answers":["Very much","It is fine","Not at all"]})js";
// Latin-1 text: not UTF-8.
const char* kLatin1Page = "<!DOCTYPE html><html><body><p>Caf\xE9 cr\xE8me</p></body></html>";

// Creates any missing parent folders first, then writes the bytes unchanged in binary mode and
// replaces earlier content. Nothing reports a failed open or write, so such a failure only shows
// up in a later expectation.
void writeBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the whole file in binary. If the file cannot be opened, the stream is in a failed state
// and the iterator range is empty, so the result is an empty string.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts each log line at most once, even if the fragment appears in it several times. The tests
// use it to count how often the survey start script and navigation finishes were logged.
size_t countLines(const platform::core::LogCapture& log, const std::string& fragment)
{
    size_t count = 0;
    for (const auto& line : log.lines())
        count += line.find(fragment) != std::string::npos;
    return count;
}

// A page that posts one survey message as soon as it runs.
std::string postingPage(const std::string& message)
{
    // The page declares UTF-8 and posts to the SurveyNative handler as soon as its script runs.
    // `message` is pasted in as JavaScript source, so callers pass an object literal, not a JSON
    // string.
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>"
           "window.webkit.messageHandlers.SurveyNative.postMessage("
        + message + ");</script></body></html>";
}

// Each test gets a fresh key window with a plain root view controller, the pad device profile and
// a started SDK. TearDown undoes the process-wide state that the tests change: debug mode, device
// profile, the survey folders and the extra files.
class SurveyPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here returns before `root` is set, and TearDown relies on that to know nothing
        // needs undoing.
        NV_SKIP_WITHOUT_DISPLAY();
        HostTestBundle::shared().reset();
        // Keeps the built-in page's bytes so a test may overwrite it, and TearDown writes them
        // back.
        builtInPage = readBytes(HostTestBundle::shared().surveyPath());
        platform::net::Reachability::reset();
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::pad());
        // Downloads are pointed at the loopback address on a port from freeLoopbackPort, so no
        // outside host is contacted.
        nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()));
        nv::QoSDK::setDebugEnabled(true, std::nullopt);
        window = std::make_shared<platform::ui::Window>();
        root = std::make_shared<platform::ui::ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        sdk = nv::QoSDK::create();
        bool started = false;
        // The callback only sets a flag captured by reference, and `waitUntil` polls it for up to
        // `kHangCap`. `isLoaded` is checked only after that wait.
        sdk->initWithQOTag(std::string("tag"), [&](bool) { started = true; });
        ASSERT_TRUE(waitUntil([&] { return started; }, kHangCap));
        ASSERT_TRUE(sdk->isLoaded());
    }
    void TearDown() override
    {
        // Skipped without a display: nothing was set up, and the survey page was not read.
        if (!root)
            return;
        nv::QoSDK::setDebugEnabled(false, std::nullopt);
        // A survey still on screen is dismissed without animation before the SDK and the root are
        // released.
        if (root->presentedViewController())
            root->dismissViewControllerAnimated(false);
        sdk.reset();
        root.reset();
        window.reset();
        platform::ui::Application::shared().resetForTesting();
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::phone());
        // The survey folders are shared by every test of the process.
        fs::remove_all(installedSurveyFolder());
        // Restores the built-in page, which WithoutAReadablePage overwrites with Latin-1 bytes.
        writeBytes(HostTestBundle::shared().surveyPath(), builtInPage);
        // Removes each recorded entry, which is a file or a whole folder as `writeExtra` chose.
        for (const auto& extra : extraFiles)
            fs::remove_all(extra);
        // Gives pending main-loop work a short time to run before the next test starts.
        settle(20ms);
    }

    // Installed pages are written under the test home's Application Support folder, where the SDK
    // looks before the built-in resources.
    static fs::path installedSurveyFolder() { return HostTestBundle::shared().home() / "Library" / "Application Support" / "sdk" / "survey"; }
    static fs::path builtInSurveyFolder() { return HostTestBundle::shared().resourceDir() / "survey"; }
    // `removeAfter` names what TearDown deletes. For example, `more/step.html` is written with
    // `removeAfter` set to `survey/more`, so the whole subfolder goes, not just the file.
    void writeExtra(const fs::path& path, const std::string& bytes, const fs::path& removeAfter = {})
    {
        writeBytes(path, bytes);
        extraFiles.push_back(removeAfter.empty() ? path : removeAfter);
    }

    platform::web::WebView& sdkView() { return *sdk->qoSdkWebView()->sdkWebView(); }
    // Acts as the bundle page by posting to QONative in the SDK's own web view. The trailing
    // `true` gives `evaluate` a plain result to check.
    void postToHost(const std::string& body)
    {
        ASSERT_TRUE(evaluate(sdkView(), "window.webkit.messageHandlers.QONative.postMessage(" + body + "); true").ok());
    }
    // The survey screen once its presentation has finished.
    std::shared_ptr<nv::QoSurveyViewController> waitShown()
    {
        // If the wait runs out, the last value seen is returned. That may be null, or a survey
        // still being presented.
        std::shared_ptr<nv::QoSurveyViewController> survey;
        waitUntil(
            [&] {
                survey = std::dynamic_pointer_cast<nv::QoSurveyViewController>(root->presentedViewController());
                return survey && !survey->isBeingPresented();
            },
            kHangCap);
        return survey;
    }
    bool waitReady(nv::QoSurveyViewController& survey)
    {
        // Ready means the page's `#survey` element has the class `ready`. While the element is
        // missing, the script returns an empty string, so polling continues through the load.
        return waitUntil(
            [&] {
                auto view = survey.surveyWebview();
                if (!view)
                    return false;
                auto ready = evaluate(*view, "document.getElementById('survey') ? document.getElementById('survey').className : ''");
                return ready.ok() && *ready == Value("ready");
            },
            kHangCap);
    }
    // The default adds `cancelable: true`. Passing an empty string leaves the key out of the
    // payload. The result is null if no survey appeared or its page never became ready.
    std::shared_ptr<nv::QoSurveyViewController> showSurvey(const std::string& extraPayload = ", cancelable: true")
    {
        postToHost("{ message: 'showSurvey', payload: { surveyId: 12, surveyData: " + Value(kSurveyData).toJSONString() + extraPayload + " } }");
        auto survey = waitShown();
        if (survey && !waitReady(*survey))
            return nullptr;
        return survey;
    }
    bool waitClosed() { return waitUntil([&] { return !root->presentedViewController(); }, kHangCap); }
    // Returns the latest list even on timeout, so callers check the size or the item they need.
    Value waitForHostCalls(size_t count)
    {
        Value list;
        waitUntil(
            [&] {
                list = recordedCalls(sdkView());
                return list.asList()->size() >= count;
            },
            kHangCap);
        return list;
    }
    // Navigates the survey's web view from script, as a page of the survey would.
    void navigate(nv::QoSurveyViewController& survey, const std::string& address)
    {
        // The navigation is deferred with `setTimeout`, so the evaluated script returns `true`
        // before the page starts to unload. The address is JSON-quoted, so it reaches the page as
        // a string literal.
        ASSERT_TRUE(evaluate(*survey.surveyWebview(), "setTimeout(function () { location.href = " + Value(address).toJSONString() + "; }, 0); true").ok());
    }

    std::shared_ptr<platform::ui::Window> window;
    std::shared_ptr<platform::ui::ViewController> root;
    std::shared_ptr<nv::QoSDK> sdk;
    std::string builtInPage;
    std::vector<fs::path> extraFiles;
    // Collects log lines for the fixture's lifetime. Tests call `clear` when they want only lines
    // written after that point.
    platform::core::LogCapture log;
};

// The installed page's bytes are not valid UTF-8, so it cannot be read as a string. The controller
// logs that and loads the built-in page at `surveyPath` instead, as `indexUrl` shows.
TEST_F(SurveyPagesTest, AnUnreadableInstalledPageGivesWayToTheBuiltInOne)
{
    writeBytes(installedSurveyFolder() / "index.html", kLatin1Page);
    auto survey = showSurvey();
    ASSERT_TRUE(survey);
    EXPECT_TRUE(log.contains("Error retrieving Survey index.html as string"));
    EXPECT_EQ(survey->indexUrl(), platform::files::fileURLWithPath(HostTestBundle::shared().surveyPath().string()));

    // The built-in page's messages count.
    ASSERT_TRUE(evaluate(*survey->surveyWebview(), "document.getElementById('later').click(); true").ok());
    // Clicking the built-in page's `later` button closes the screen before the cancel is checked.
    ASSERT_TRUE(waitClosed());
    // The cancel is the second recorded call (`item(calls, 1)`), and the built-in page sends
    // `later` as its reason.
    Value calls = waitForHostCalls(2);
    EXPECT_EQ(item(calls, 1)["call"], Value("cancelSurvey"));
    EXPECT_EQ(item(calls, 1)["args"], Value::list({ 12, "later" }));
}

// Both the installed and the built-in page are unreadable, so there is no page to load at all.
TEST_F(SurveyPagesTest, WithoutAReadablePageTheSurveyIsCancelledAndALaterOneShows)
{
    writeBytes(installedSurveyFolder() / "index.html", kLatin1Page);
    writeBytes(HostTestBundle::shared().surveyPath(), kLatin1Page);
    // This request carries no `cancelable` key.
    postToHost("{ message: 'showSurvey', payload: { surveyId: 12, surveyData: " + Value(kSurveyData).toJSONString() + " } }");
    // Cancelled as soon as it is on screen: the bundle hears a cancel without a reason.
    ASSERT_TRUE(waitUntil([&] { return log.contains("Survey index is not avilable! Unable to load Survey."); }, kHangCap));
    Value calls = waitForHostCalls(2);
    EXPECT_EQ(item(calls, 1)["call"], Value("cancelSurvey"));
    // The reason is absent, so the arguments hold only the id 12.
    EXPECT_EQ(item(calls, 1)["args"], Value::list({ 12 }));
    ASSERT_TRUE(waitClosed());

    // Nothing is left that would keep the next survey out.
    writeBytes(HostTestBundle::shared().surveyPath(), builtInPage);
    auto next = showSurvey();
    ASSERT_TRUE(next);
    // Had the cancelled survey still been counted as shown, this request would have been refused
    // with that log line.
    EXPECT_FALSE(log.contains("a survey is already shown"));
}

TEST_F(SurveyPagesTest, MessagesCountFromFilePagesInTheSurveyFolderOnly)
{
    // The fixture serves files over HTTP. `url` and `localhostUrl` give the same file under an IP
    // address and under the localhost name.
    auto server = test_support::NginxFixture::start();
    ASSERT_TRUE(server.ok()) << server.error().description;
    const auto post = [](const char* reason) {
        return postingPage("{ message: 'cancelSurvey', payload: { surveyId: 12, reason: '" + std::string(reason) + "' } }");
    };
    (*server)->writeFile("/remote.html", post("remote"));
    writeExtra(builtInSurveyFolder() / "thanks.html", post("sibling"));
    // The nested page is recorded with its `more` folder, so TearDown removes the whole subfolder.
    writeExtra(builtInSurveyFolder() / "more" / "step.html", post("nested"), builtInSurveyFolder() / "more");

    // WebKit itself keeps a page of the folder from loading or claiming (history.pushState)
    // a file outside it; those addresses are in the table of SurveyFolder below.
    struct Case {
        // Relative addresses resolve against the survey page's own location in its web view.
        std::string address; // relative to the survey page, or absolute
        const char* reason;
        bool accepted;
    };
    const Case cases[] = {
        { (*server)->url("/remote.html"), "remote", false },
        { (*server)->localhostUrl("/remote.html"), "remote", false },
        { "thanks.html", "sibling", true },
        { "more/step.html", "nested", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto survey = showSurvey();
        ASSERT_TRUE(survey);
        // The count before navigating lets each case check only the calls it caused.
        size_t before = recordedCalls(sdkView()).asList()->size();
        // Clearing the log makes sure a "dropped" line comes from this case and not an earlier
        // one.
        log.clear();
        navigate(*survey, c.address);
        if (c.accepted) {
            ASSERT_TRUE(waitClosed());
            Value calls = waitForHostCalls(before + 1);
            EXPECT_EQ(calls.asList()->back()["args"], Value::list({ 12, c.reason }));
        } else {
            // A refused page leaves the screen up and records no call. The screen is then
            // dismissed by hand, so the next case shows a fresh survey.
            ASSERT_TRUE(waitUntil([&] { return log.contains("message from another page dropped"); }, kHangCap));
            EXPECT_EQ(root->presentedViewController(), survey);
            EXPECT_EQ(recordedCalls(sdkView()).asList()->size(), before);
            root->dismissViewControllerAnimated(false);
            ASSERT_TRUE(waitClosed());
        }
    }
}

TEST_F(SurveyPagesTest, CancelableIsFalseWhenAbsentAndOnlyTheSurveyPageStartsTheSurvey)
{
    // An empty `extraPayload` omits `cancelable`, and the screen then reports it as false.
    auto survey = showSurvey("");
    ASSERT_TRUE(survey);
    EXPECT_FALSE(survey->isCancelable());
    // This is the log fragment written each time the survey start script runs, spelled as the code
    // writes it.
    const std::string start = "runJavascipt: javascript:Survey.newSurvey(";
    EXPECT_EQ(countLines(log, start), 1u);

    // A reload of the survey page starts the survey again.
    ASSERT_TRUE(evaluate(*survey->surveyWebview(), "document.getElementById('survey').className = 'reloading'; "
                                                   "setTimeout(function () { location.reload(); }, 0); true")
                    .ok());
    // The page's class was first set to `reloading`, so `ready` can only come back once the
    // reloaded page has run the start script again. The old page alone cannot satisfy this wait.
    ASSERT_TRUE(waitReady(*survey));
    EXPECT_EQ(countLines(log, start), 2u);

    // Another address starts nothing.
    writeExtra(builtInSurveyFolder() / "other.html", "<!DOCTYPE html><html><body><p>other</p></body></html>");
    navigate(*survey, "other.html");
    // The third finish line counts the first load, the reload and `other.html`. Checking for the
    // `/survey/other.html` address as well makes sure the third finish belongs to that page.
    ASSERT_TRUE(waitUntil([&] { return countLines(log, "-[QoSurveyViewController webView:didFinishNavigation:] webViewDidFinishLoad: ") == 3 && log.contains("/survey/other.html"); }, kHangCap));
    // The count stays at 2, so finishing a page other than the survey page runs no start script.
    EXPECT_EQ(countLines(log, start), 2u);
}

TEST_F(SurveyPagesTest, IdentifiersAreLoggedAsUnsignedNumbers)
{
    // The controller is built directly with id -1, not through a showSurvey request.
    auto survey = std::make_shared<nv::QoSurveyViewController>(-1, "{}", false);
    survey->setFacade(sdk);
    survey->cancelSurvey(-1, std::nullopt);
    // -1 read as an unsigned 64-bit number is 18446744073709551615, and that is how it must appear
    // in the line.
    EXPECT_TRUE(log.contains("-[QoSurveyViewController cancelSurvey:reason:] cancelSurvey :18446744073709551615"));

    // The presenter already presents a screen: the request is only logged.
    auto other = std::make_shared<platform::ui::ViewController>();
    // The root already presents another screen, so the showSurvey call below only logs its
    // request.
    root->presentViewController(other, false);
    sdk->qoSdkWebView()->showSurvey(-1, Value::map({ { "title", "t" } }), false);
    EXPECT_TRUE(log.contains("-[QoSDKWebview showSurvey:::] showSurvey(): 18446744073709551615, data: "));

    // The printed form follows the format letter, not the argument type. `%lu` turns int64 -2 into
    // 18446744073709551614, while `%d` keeps -2.
    nv::QoLogger::logFrom("-[QoSDK test]", "%lu %lu %d", int64_t(-2), uint64_t(7), int64_t(-2));
    EXPECT_TRUE(log.contains("-[QoSDK test] 18446744073709551614 7 -2"));
}

// This checks a plain function and needs no display, so it is a plain TEST without the fixture.
TEST(SurveyFolder, FilePagesUnderTheSurveyPagesFolder)
{
    // The folder name is percent-encoded. Cases give it either encoded or as raw UTF-8 bytes.
    const std::string page = "file:///app/b%C3%BCndle/survey/index.html";
    struct Case {
        const char* url;
        bool under;
    };
    // Accepted cases: files under the folder in either encoding, with a query or fragment, the
    // localhost host, or an uppercase scheme. Rejected cases: the folder itself, literal or
    // encoded dot segments, empty segments, encoded slashes, backslashes or NUL, a sibling folder
    // whose name only starts the same, other hosts, other schemes, and the empty string.
    const Case cases[] = {
        { "file:///app/b%C3%BCndle/survey/index.html", true },
        { "file:///app/b%C3%BCndle/survey/thanks.html", true },
        { "file:///app/b\xC3\xBCndle/survey/thanks.html?step=2#top", true },
        { "file://localhost/app/b%C3%BCndle/survey/more/step.html", true },
        { "FILE:///app/b%C3%BCndle/survey/thanks.html", true },
        { "file:///app/b%C3%BCndle/survey/", false },
        { "file:///app/b%C3%BCndle/survey", false },
        { "file:///app/b%C3%BCndle/outside.html", false },
        { "file:///app/b%C3%BCndle/survey-other/page.html", false },
        { "file:///app/b%C3%BCndle/survey/../outside.html", false },
        { "file:///app/b%C3%BCndle/survey/%2E%2E/outside.html", false },
        { "file:///app/b%C3%BCndle/survey/more/../../outside.html", false },
        { "file:///app/b%C3%BCndle/survey/./thanks.html", false },
        { "file:///app/b%C3%BCndle/survey//thanks.html", false },
        { "file:///app/b%C3%BCndle/survey/a%2F..%2F..%2Fx.html", false },
        { "file:///app/b%C3%BCndle/survey/a%5Cb.html", false },
        { "file:///app/b%C3%BCndle/survey/a%00b.html", false },
        { "file://evil.example/app/b%C3%BCndle/survey/thanks.html", false },
        { "http://127.0.0.1/app/b%C3%BCndle/survey/thanks.html", false },
        { "https://app/b%C3%BCndle/survey/thanks.html", false },
        { "about:blank", false },
        { "data:text/html,<p>x</p>", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(nv::qoFileURLUnderFolderOf(c.url, page), c.under);
    }
    // A page that is not a file URL has no folder, so every address is refused.
    EXPECT_FALSE(nv::qoFileURLUnderFolderOf("file:///app/survey/x.html", "http://127.0.0.1/app/survey/index.html"));
    // A page address with a `..` segment gives no folder either.
    EXPECT_FALSE(nv::qoFileURLUnderFolderOf("file:///app/survey/x.html", "file:///app/../app/survey/index.html"));
}

}
