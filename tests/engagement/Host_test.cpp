// The hidden web view host on real WebKit, with the recording bundle.

#include "HostTestBundle.h"

#include "engagement/QoLogger.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDKWebview.h"
#include "engagement/QoScriptText.h"
#include "platform/core/Log.h"
#include "platform/files/MainBundle.h"
#include "platform/net/Reachability.h"
#include "platform/web/WebView.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace engagement_test;
using platform::core::Value;

namespace {

// Counts load starts and keeps each finish result in order. Tests can then check that one load
// gave exactly one notice, and what its value was.
struct RecordingDelegate final : nv::QoSDKLoadingDelegate {
    int started { 0 };
    std::vector<bool> notices;
    void onSdkLoadStarted() override { ++started; }
    void onSdkLoadFinished(bool loaded) override { notices.push_back(loaded); }
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A real WebKit view needs a display, so the test is skipped without one.
        NV_SKIP_WITHOUT_DISPLAY();
        // The bundle is reset before the host is created, so the host finds the fresh loader and
        // script and no stored index URL.
        HostTestBundle::shared().reset();
        // Clears any simulated network status a previous test left behind.
        platform::net::Reachability::reset();
        // Debug is off, so initialize gets debug false and an empty stream URL unless a test sets
        // them.
        nv::QoSDKWebview::setDebugEnabled(false, std::nullopt);
        // The logger's debug output is on so the host's log lines reach the capture that tests
        // search.
        nv::QoLogger::setDebugEnabled(true);
        host = nv::QoSDKWebview::create();
        delegate = std::make_shared<RecordingDelegate>();
        host->setDelegateQoSDKLoading(delegate);
    }
    void TearDown() override
    {
        nv::QoLogger::setDebugEnabled(false);
        // The host is released before the short settle, so work it queued on the main run loop
        // runs before the next test starts.
        host.reset();
        settle(std::chrono::milliseconds(20));
    }

    // Starts a load and waits for its notice; false when none came.
    bool load(std::optional<std::string> tag)
    {
        // The wait compares against the count from before the call, so a notice from an earlier
        // load cannot satisfy it.
        size_t before = delegate->notices.size();
        host->loadJavascriptSDKwithQoTag(std::move(tag));
        return waitUntil([&] { return delegate->notices.size() > before; });
    }
    Value calls() { return recordedCalls(*host->sdkWebView()); }
    // Requires at least one recorded call.
    Value lastCall() { return calls().asList()->back(); }
    // Posts a message as the page does and waits until the host logged `logged` about it.
    bool post(const std::string& body, const std::string& logged)
    {
        // The body is pasted in as a JavaScript expression, not as a JSON string. Tests can
        // therefore post object literals, bare strings or computed values. The trailing true gives
        // the evaluation a plain result.
        if (!evaluate(*host->sdkWebView(), "window.webkit.messageHandlers.QONative.postMessage(" + body + "); true").ok())
            return false;
        // The host handles the message asynchronously, so the wait is on its log line. Returns
        // false when the evaluation fails or the line never appears.
        return waitUntil([&] { return log.contains(logged); });
    }
    // Waits until the recorded calls number `count`.
    Value waitForCalls(size_t count)
    {
        Value list;
        // localStorage is read again on each pass, since the page stores calls as they run. On
        // timeout the last read is returned, so callers check the count themselves.
        waitUntil([&] {
            list = calls();
            return list.asList()->size() >= count;
        });
        return list;
    }

    std::shared_ptr<nv::QoSDKWebview> host;
    std::shared_ptr<RecordingDelegate> delegate;
    platform::core::LogCapture log;
};

// Pure text checks, with no view. Values are written as JSON literals. A missing tag or text
// becomes "(null)" and a missing stream URL becomes "". U+2028 and U+2029 are escaped.
// cancelSurvey without a reason drops its second argument.
TEST(HostScriptText, ValuesAreWrittenAsJSONLiterals)
{
    EXPECT_EQ(nv::QoSDKWebview::initializeScript(std::string(" Tag"), false, std::nullopt),
        R"js(NuvarelQO.initialize({"tag":" Tag", "debug" : false, "debugStreamURL":"" });)js");
    EXPECT_EQ(nv::QoSDKWebview::initializeScript(std::nullopt, true, std::string("http://127.0.0.1:9/s")),
        R"js(NuvarelQO.initialize({"tag":"(null)", "debug" : true, "debugStreamURL":"http://127.0.0.1:9/s" });)js");
    EXPECT_EQ(nv::QoSDKWebview::initializeScript(std::string("a'b\"c\\d\ne\xE2\x80\xA8"), false, std::nullopt),
        R"js(NuvarelQO.initialize({"tag":"a'b\"c\\d\ne\u2028", "debug" : false, "debugStreamURL":"" });)js");
    EXPECT_EQ(nv::QoSDKWebview::submitSurveyScript(std::nullopt), R"js(NuvarelQO.submitSurvey("(null)"))js");
    EXPECT_EQ(nv::QoSDKWebview::submitSurveyScript(std::string("{\"id\":1}")), R"js(NuvarelQO.submitSurvey("{\"id\":1}"))js");
    EXPECT_EQ(nv::QoSDKWebview::cancelSurveyScript(-5, std::string("it's")), R"js(NuvarelQO.cancelSurvey(-5, "it's"))js");
    EXPECT_EQ(nv::QoSDKWebview::cancelSurveyScript(7, std::nullopt), "NuvarelQO.cancelSurvey(7)");
    nv::QoEventData data;
    EXPECT_EQ(nv::QoSDKWebview::trackScript(std::string("view"), &data, std::nullopt, std::string("s\xE2\x80\xA9"), nullptr, nullptr),
        R"js(NuvarelQO.track("view", {"bundle":null,"properties":null}, "(null)", "s\u2029", null, null))js");
}

TEST_F(HostTest, LoadInitializesThePageWithTheTagUnchanged)
{
    // The leading space in " Tag" must reach the page untouched.
    ASSERT_TRUE(load(std::string(" Tag")));
    EXPECT_EQ(delegate->notices, std::vector<bool> { true });
    EXPECT_EQ(delegate->started, 1);
    EXPECT_TRUE(host->lastInitTime().has_value());
    EXPECT_FALSE(host->isLoading());
    ASSERT_TRUE(host->indexUrl().has_value());
    // The resource folder is "app bündle": the loader page's address as the helper spells it.
    EXPECT_NE(host->indexUrl()->find("app%20b%C3%BCndle"), std::string::npos) << *host->indexUrl();
    EXPECT_TRUE(nv::qoSameDocumentURL(host->sdkWebView()->url(), *host->indexUrl()));

    auto list = calls();
    ASSERT_EQ(list.asList()->size(), 1u);
    EXPECT_EQ(item(list, 0)["call"], Value("initialize"));
    // The recorded args are the single options object exactly as the page received it.
    EXPECT_EQ(item(list, 0)["args"], Value::list({ Value::map({ { "tag", " Tag" }, { "debug", false }, { "debugStreamURL", "" } }) }));
    EXPECT_TRUE(log.contains("-[QoSDKWebview runJavascript:] running script: NuvarelQO.initialize({\"tag\":\" Tag\", \"debug\" : false, \"debugStreamURL\":\"\" });"));

    auto window = host->window();
    ASSERT_TRUE(window);
    // One level below normal, zero size and not key, so the window holding the view stays out of
    // sight.
    EXPECT_EQ(window->windowLevel(), platform::ui::WindowLevelNormal - 1);
    EXPECT_EQ(window->frame().width, 0);
    EXPECT_EQ(window->frame().height, 0);
    EXPECT_FALSE(window->isKeyWindow());
}

TEST_F(HostTest, DebugSettingsReachTheNextInitialize)
{
    // The debug settings are read when the load runs, so switching them off right after the load
    // leaves the recorded initialize unchanged.
    nv::QoSDKWebview::setDebugEnabled(true, std::string("http://127.0.0.1:1/qo-stream"));
    ASSERT_TRUE(load(std::string("tag")));
    nv::QoSDKWebview::setDebugEnabled(false, std::nullopt);
    auto list = calls();
    EXPECT_EQ(item(item(list, 0)["args"], 0),
        Value::map({ { "tag", "tag" }, { "debug", true }, { "debugStreamURL", "http://127.0.0.1:1/qo-stream" } }));
}

TEST_F(HostTest, EachLoadReplacesTheWindowAndResetsOnlyWhenTheTagReallyChanges)
{
    struct Case {
        std::string first;
        std::string second;
        bool reset;
    };
    // The tag comparison ignores case, including for the non-ASCII pair, but a trailing space
    // counts as a change. reset says whether resetStorage must appear between the two initialize
    // calls.
    const Case cases[] = {
        { "Tag", "tAG", false },
        { "Tag", "Other", true },
        { "\xC3\x84" "BC", "\xC3\xA4" "bc", false }, // ÄBC and äbc
        { "tag", "tag ", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " -> " + c.second);
        // Each case gets a new mark and a new host, so its calls are read in isolation.
        HostTestBundle::shared().reset();
        host = nv::QoSDKWebview::create();
        host->setDelegateQoSDKLoading(delegate);
        ASSERT_TRUE(load(c.first));
        auto firstWindow = host->window();
        ASSERT_TRUE(load(c.second));
        // A new window is made for every load, even when the tag does not change.
        EXPECT_NE(host->window(), firstWindow);
        std::vector<std::string> expected { "initialize" };
        if (c.reset)
            expected.push_back("resetStorage");
        expected.push_back("initialize");
        auto list = calls();
        EXPECT_EQ(callNames(list), expected);
        EXPECT_EQ(item(list.asList()->back()["args"], 0)["tag"], Value(c.second));
        EXPECT_EQ(log.contains("QO tag changed, flushing data."), c.reset);
        // Cleared at the end of each case so the next case's flush check starts empty.
        log.clear();
    }
}

TEST_F(HostTest, EveryLoadEndsInOneNotice)
{
    // Initialize throws: false.
    ASSERT_TRUE(load(std::string("throw-on-init")));
    // The page's initialize throws a TypeError, and the load still ends with a single false
    // notice.
    EXPECT_EQ(delegate->notices.back(), false);
    EXPECT_TRUE(log.contains("Error running script:"));

    // No loader page: false, nothing loaded, the start time still set.
    HostTestBundle::shared().removeLoader();
    // A second host, so the shared host and its delegate are not involved in the missing-loader
    // case.
    auto other = nv::QoSDKWebview::create();
    auto otherDelegate = std::make_shared<RecordingDelegate>();
    other->setDelegateQoSDKLoading(otherDelegate);
    other->loadJavascriptSDKwithQoTag(std::string("tag"));
    ASSERT_TRUE(waitUntil([&] { return !otherDelegate->notices.empty(); }));
    EXPECT_EQ(otherDelegate->notices, std::vector<bool> { false });
    EXPECT_TRUE(other->lastInitTime().has_value());
    // An empty URL shows that no navigation was started.
    EXPECT_EQ(other->sdkWebView()->url(), "");
    EXPECT_TRUE(log.contains("JS index file is not available! Unable to load QO."));
    // Restores the loader for the last part, and also switches to a new mark.
    HostTestBundle::shared().reset();

    // Two loads at once: the first is superseded and says nothing.
    size_t before = delegate->notices.size();
    host->loadJavascriptSDKwithQoTag(std::string("first"));
    // The second call comes before the first load has finished, so it supersedes it.
    host->loadJavascriptSDKwithQoTag(std::string("second"));
    ASSERT_TRUE(waitUntil([&] { return delegate->notices.size() > before; }));
    // Settling afterwards gives a late notice from the superseded load time to appear, which the
    // count check below would catch.
    settle(std::chrono::milliseconds(500));
    EXPECT_EQ(delegate->notices.size(), before + 1);
    EXPECT_EQ(delegate->notices.back(), true);
    auto list = calls();
    // The reset above gave a new mark, so only calls made since then count. A single initialize
    // with "second" shows the superseded load never reached the page.
    EXPECT_EQ(callNames(list), (std::vector<std::string> { "initialize" }));
    EXPECT_EQ(item(list.asList()->back()["args"], 0)["tag"], Value("second"));
}

TEST_F(HostTest, AnEndedWebProcessEndsTheLoadWithFalse)
{
    ASSERT_TRUE(load(std::string("tag")));
    size_t before = delegate->notices.size();
    // Loading the same tag again still starts a real navigation, which isLoading shows before the
    // process is ended.
    host->loadJavascriptSDKwithQoTag(std::string("tag"));
    ASSERT_TRUE(waitUntil([&] { return host->sdkWebView()->isLoading(); }));
    host->sdkWebView()->terminateWebProcess();
    ASSERT_TRUE(waitUntil([&] { return delegate->notices.size() > before; }));
    EXPECT_EQ(delegate->notices.back(), false);
    // The next load starts a new process and works.
    ASSERT_TRUE(load(std::string("tag")));
    EXPECT_EQ(delegate->notices.back(), true);
}

TEST_F(HostTest, TheUserScriptIsReplacedInEveryFrameOrKeptWhenUnreadable)
{
    ASSERT_TRUE(load(std::string("tag")));
    const std::string firstMark = HostTestBundle::shared().mark();
    // Replaces the script on disk with one that records under a different mark.
    HostTestBundle::shared().writeScript(HostTestBundle::recordingScript("second-script"));
    ASSERT_TRUE(load(std::string("tag")));
    auto& view = *host->sdkWebView();
    // The increment runs before the early return, so a count of 1 means the old user script was
    // replaced rather than added alongside the new one.
    EXPECT_EQ(evaluate(view, "window.__qoInstalls").value(), Value(1));
    EXPECT_EQ(callNames(recordedCalls(view, "second-script")), (std::vector<std::string> { "initialize" }));
    // The iframe also ran the new script exactly once and has its own NuvarelQO.
    EXPECT_EQ(evaluate(view, "document.getElementById('frame').contentWindow.__qoInstalls").value(), Value(1));
    EXPECT_EQ(evaluate(view, "typeof document.getElementById('frame').contentWindow.NuvarelQO").value(), Value("object"));

    // An unreadable script keeps the installed one.
    HostTestBundle::shared().writeScript("\xFF\xFE not UTF-8");
    ASSERT_TRUE(load(std::string("tag")));
    EXPECT_EQ(delegate->notices.back(), true);
    EXPECT_EQ(evaluate(view, "window.__qoInstalls").value(), Value(1));
    // A second initialize under the second-script mark shows that the already installed script ran
    // again.
    EXPECT_EQ(callNames(recordedCalls(view, "second-script")), (std::vector<std::string> { "initialize", "initialize" }));
    EXPECT_TRUE(log.contains("The main QO JS file is not available! Functionality will not be enabled."));
    (void)firstMark;
}

TEST_F(HostTest, CallsReachThePageInOrderWithTheirTextsUnchanged)
{
    ASSERT_TRUE(load(std::string("tag")));
    // Mixes quotes, a backslash, a newline, U+2028, U+2029 and a script end tag; every call must
    // pass it through unchanged.
    const std::string hostile = "a'b\"c\\d\ne\xE2\x80\xA8" "f\xE2\x80\xA9</script>";
    auto data = std::make_shared<nv::QoEventData>();
    auto user = std::make_shared<nv::QoUserData>();
    user->userReference = hostile;
    // All calls are issued back to back without waiting; their order is checked once they have all
    // arrived.
    host->track(hostile, data, std::nullopt, std::string("screen"), user, nullptr);
    host->track(std::string("second"), data, std::string("origin"), std::nullopt, nullptr, nullptr);
    host->submitSurvey(hostile);
    host->submitSurvey(std::nullopt);
    host->cancelSurvey(-5, hostile);
    host->cancelSurvey(9, std::nullopt);
    host->resetStorage();
    // Eight entries: the initialize from the load plus the seven calls above.
    auto list = waitForCalls(8);
    ASSERT_EQ(callNames(list), (std::vector<std::string> { "initialize", "track", "track", "submitSurvey", "submitSurvey", "cancelSurvey",
                                   "cancelSurvey", "resetStorage" }));
    const auto& items = *list.asList();
    // A missing origin arrives as "(null)", the user object keeps its null members, and a null
    // context arrives as null.
    EXPECT_EQ(items[1]["args"], Value::list({ hostile, Value::map({ { "bundle", nullptr }, { "properties", nullptr } }), "(null)", "screen",
                                    Value::map({ { "userReference", hostile }, { "type", nullptr }, { "properties", nullptr } }), nullptr }));
    EXPECT_EQ(item(items[2]["args"], 2), Value("origin"));
    EXPECT_EQ(item(items[2]["args"], 3), Value("(null)"));
    EXPECT_EQ(item(items[2]["args"], 4), Value());
    EXPECT_EQ(items[3]["args"], Value::list({ hostile }));
    EXPECT_EQ(items[4]["args"], Value::list({ "(null)" }));
    EXPECT_EQ(items[5]["args"], Value::list({ -5, hostile }));
    // Without a reason, cancelSurvey passes only the id.
    EXPECT_EQ(items[6]["args"], Value::list({ 9 }));
    EXPECT_TRUE(log.contains("-[QoSDKWebview cancelSurvey:reason:] running cancelSurvey()"));
    EXPECT_TRUE(log.contains("-[QoSDKWebview resetStorage] running resetStorage()"));
}

TEST_F(HostTest, PageMessagesThatAreNotWellFormedAreDropped)
{
    ASSERT_TRUE(load(std::string("tag")));
    struct Case {
        const char* body;
        const char* logged;
    };
    // Each body is paired with the log line the host writes when it drops that body. The cases
    // cover non-objects, a missing or null message, a list payload and an unknown message whose
    // case differs from restart. They also cover a surveyId that is not an integer or lies beyond
    // 64 bits, surveyData that is not JSON, nesting 40 levels deep and a string over a million
    // characters.
    const Case cases[] = {
        { "'restart'", "failed to parse body" },
        { "[1, 2]", "failed to parse body" },
        { "{ payload: {} }", "failed to parse body" },
        { "{ message: null }", "failed to parse body" },
        { "{ message: 'showSurvey', payload: [1] }", "failed to parse body" },
        { "{ message: 'Restart' }", "Unkown JS event with message: Restart" },
        { "{ message: 'showSurvey', payload: { surveyId: '7' } }", "surveyId is not a 64-bit number" },
        { "{ message: 'showSurvey', payload: { surveyId: true } }", "surveyId is not a 64-bit number" },
        { "{ message: 'showSurvey', payload: { surveyId: [7] } }", "surveyId is not a 64-bit number" },
        { "{ message: 'showSurvey', payload: { surveyId: { a: 1 } } }", "surveyId is not a 64-bit number" },
        { "{ message: 'showSurvey', payload: { surveyId: 1e20 } }", "surveyId is not a 64-bit number" },
        { "{ message: 'showSurvey', payload: { surveyId: 3, surveyData: '{not json' } }", "surveyData is not JSON" },
        { "(function () { var o = {}; for (var i = 0; i < 40; i++) o = { message: 'restart', payload: { d: o } }; return o; })()",
            "failed to parse body" },
        { "{ message: 'restart', payload: { big: 'x'.repeat(1100000) } }", "failed to parse body" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The log is cleared for each case so a line from an earlier case cannot satisfy the wait.
        log.clear();
        EXPECT_TRUE(post(c.body, c.logged));
    }
    settle();
    // Dropped messages start no load and send no notice; only the first load's remain.
    EXPECT_EQ(delegate->notices.size(), 1u);
    EXPECT_EQ(delegate->started, 1);
}

TEST_F(HostTest, RestartLoadsAgainOnlyWhenReachableAndNotLoading)
{
    ASSERT_TRUE(load(std::string("tag")));
    // Simulated status, so no real network is involved.
    platform::net::Reachability::setSimulatedStatus(platform::net::NetworkStatus::NotReachable);
    EXPECT_TRUE(post("{ message: 'restart' }", "SDK has no internet access, restart is skipped!"));
    EXPECT_EQ(delegate->started, 1);

    // Reachable through WWAN is enough for a restart to load again.
    platform::net::Reachability::setSimulatedStatus(platform::net::NetworkStatus::ReachableViaWWAN);
    ASSERT_TRUE(evaluate(*host->sdkWebView(), "window.webkit.messageHandlers.QONative.postMessage({ message: 'restart' }); true").ok());
    // Exactly two notices means the restart ran a whole load.
    ASSERT_TRUE(waitUntil([&] { return delegate->notices.size() == 2; }));
    EXPECT_EQ(delegate->notices.back(), true);
    EXPECT_EQ(callNames(calls()), (std::vector<std::string> { "initialize", "initialize" }));

    // A restart while a load runs starts none.
    host->loadJavascriptSDKwithQoTag(std::string("tag"));
    // The load above has only been started, so the host is still loading when restart is called
    // synchronously.
    host->restart();
    EXPECT_TRUE(log.contains("SDK is loading, restart is skipped!"));
    ASSERT_TRUE(waitUntil([&] { return delegate->notices.size() == 3; }));
    settle();
    // Only the explicit load's notice arrives; the skipped restart adds none.
    EXPECT_EQ(delegate->notices.size(), 3u);
}

TEST_F(HostTest, MessagesFromAnotherPageAreDropped)
{
    ASSERT_TRUE(load(std::string("tag")));
    auto& view = *host->sdkWebView();
    // A file URL in the same resource folder, so it is a different document from the loader page.
    std::string other = platform::files::fileURLWithPath((HostTestBundle::shared().resourceDir() / "other.html").string());
    size_t navigations = 0;
    // Navigates the host's own view away from the loader page.
    view.loadHTMLString("<!doctype html><p>other</p>", other);
    waitUntil([&] { return !view.isLoading() && view.url() != *host->indexUrl() && ++navigations > 0; });
    settle();
    // The page left the loader page after its load: no second notice.
    EXPECT_EQ(delegate->notices.size(), 1u);
    log.clear();
    // The message handler still answers, but the sending page is not the index URL, so the restart
    // is dropped.
    EXPECT_TRUE(post("{ message: 'restart' }", "message from another page dropped"));
    EXPECT_EQ(delegate->started, 1);
}


#ifndef NDEBUG
// Loads and calls come from the facade's command queue (a load also from the main thread,
// for a restart); a call from elsewhere is a fault that debug builds stop at once.
TEST(HostDeathTest, CallsOffTheCommandQueueAbort)
{
    using Call = std::function<void(nv::QoSDKWebview&)>;
    // Every entry point of the host that must run on its command queue.
    const std::pair<const char*, Call> calls[] = {
        { "track", [](nv::QoSDKWebview& host) { host.track(std::string("t"), nullptr, std::nullopt, std::nullopt, nullptr, nullptr); } },
        { "submitSurvey", [](nv::QoSDKWebview& host) { host.submitSurvey(std::nullopt); } },
        { "cancelSurvey", [](nv::QoSDKWebview& host) { host.cancelSurvey(1, std::nullopt); } },
        { "resetStorage", [](nv::QoSDKWebview& host) { host.resetStorage(); } },
        { "loadJavascriptSDKwithQoTag", [](nv::QoSDKWebview& host) { host.loadJavascriptSDKwithQoTag(std::string("t")); } },
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Each call runs in a child process. The host is given its own command queue and then
        // called from a different serial queue, and the death message must name the expected
        // queue.
        EXPECT_DEATH({
            auto commands = platform::core::makeSerialQueue("test.commands");
            auto host = nv::QoSDKWebview::create(commands);
            platform::core::makeSerialQueue("test.other")->sync([&] { call(*host); });
        }, std::string(name) + " called off the queue \"test.commands\"");
    }
}
#endif

}
