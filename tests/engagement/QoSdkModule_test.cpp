// The QoSdk script module from JavaScript, over the process's shared facade and the
// recording bundle on real WebKit.

#include "HostTestBundle.h"

#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "engagement/QoSdkModule.h"
#include "platform/core/Queue.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/Bridge.h"
#include "platform/web/WebView.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;

namespace {

// The bridge's delegate; it answers every source URL request with an empty string.
class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

class QoSdkTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the shared bundle and the reachability state
    // start from their defaults for every test that follows.
    static void SetUpTestSuite()
    {
        HostTestBundle::shared().reset();
        platform::net::Reachability::reset();
        // Nothing listens there: the download check fails at once and the built-in
        // (recording) bundle loads.
        nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()));
    }

    void SetUp() override
    {
        NV_SKIP_WITHOUT_DISPLAY();
        // Binds the main run loop to the test's thread before the bridge exists, so work posted to
        // the main queue runs on the thread that waits for it.
        platform::core::MainRunLoop::bindToCurrentThread();
        m_delegate = std::make_shared<NoBundle>();
        m_bridge = platform::runtime::Bridge::create(m_delegate);
        m_bridge->flush();
        // Each test starts with an empty `answers` list, which `call` appends to and `answers()`
        // reads back.
        ASSERT_TRUE(m_bridge->evaluateScriptAndWait("globalThis.answers = []; 0").ok());
    }
    void TearDown() override
    {
        // The debug flag belongs to the whole process, and DebugFlagAndAddress sets it; reset
        // here, it does not carry into later tests.
        nv::QoSDK::setDebugEnabled(false, std::nullopt);
        if (m_bridge)
            m_bridge->invalidate();
        m_bridge.reset();
        // Gives work still queued after the bridge is invalidated a short time to run before the
        // next test starts.
        settle(20ms);
    }

    // Calls QoSdk.<call> from JavaScript; each answer (or rejection) is kept in order.
    void call(const std::string& name, const std::string& call)
    {
        // The name goes through toJSONString, so quotes in it stay inside the string. An undefined
        // answer becomes '(undefined)', because JSON.stringify would turn it into null. The
        // trailing `0` makes the evaluation's result a number, not the promise. For example,
        // call("x", "isLoaded()") pushes ["x", "resolved", v] once the promise settles.
        auto result = m_bridge->evaluateScriptAndWait("NativeModules.QoSdk." + call + ".then(v => answers.push([" + Value(name).toJSONString()
            + ", 'resolved', v === undefined ? '(undefined)' : v]), e => answers.push([" + Value(name).toJSONString() + ", 'rejected', String(e)])); 0");
        // The ASSERT returns only from this helper; the calling test goes on even after a failure.
        ASSERT_TRUE(result.ok()) << result.error().description;
    }

    Value answers()
    {
        auto result = m_bridge->evaluateScriptAndWait("JSON.stringify(answers)");
        // A failed or non-string evaluation reads as an empty list, so a waiting caller just keeps
        // polling.
        if (!result.ok() || !result->asString())
            return Value(Value::List {});
        return Value::parseJSON(*result->asString()).value_or(Value(Value::List {}));
    }

    // Waits for `count` answers in all; the answers of `name`.
    std::vector<Value> answersOf(const std::string& name, size_t count = 1)
    {
        Value all;
        // The wait's own result is ignored; a timeout shows up in the size check below.
        waitUntil([&] {
            all = answers();
            return all.asList()->size() >= count;
        });
        std::vector<Value> found;
        if (all.asList()->size() < count)
            ADD_FAILURE() << "answers: " << all.toJSONString();
        for (auto& answer : *all.asList()) {
            // Each answer is a [name, state, value] triple, as pushed by `call`.
            if (*item(answer, 0).asString() == name) {
                // A rejection fails the test, but its value is still collected.
                EXPECT_EQ(*item(answer, 1).asString(), "resolved") << "no method rejects";
                found.push_back(item(answer, 2));
            }
        }
        return found;
    }

    Value answerOf(const std::string& name, size_t count = 1)
    {
        auto found = answersOf(name, count);
        EXPECT_EQ(found.size(), 1u) << name << " in " << answers().toJSONString();
        // After a failed count check the caller gets an empty Value rather than an exception.
        return found.empty() ? Value() : found.front();
    }

    // Dereferences without checks, so the shared facade must already hold its web view.
    static platform::web::WebView& view() { return *nv::QoSDK::sharedSDK()->qoSdkWebView()->sdkWebView(); }

    std::shared_ptr<NoBundle> m_delegate;
    std::shared_ptr<platform::runtime::Bridge> m_bridge;
};

// Kept first: the process's facade does not exist yet, and the module queue and the main
// thread both ask for it at once.
TEST_F(QoSdkTest, FirstCallsFromTheModuleQueueAndTheMainThreadAtOnceMakeOneFacade)
{
    // The three calls go out in one evaluation, so they reach the module together before any
    // facade exists.
    ASSERT_TRUE(m_bridge->evaluateScriptAndWait(
        "NativeModules.QoSdk.isLoaded().then(v => answers.push(['isLoaded', 'resolved', v]));"
        "NativeModules.QoSdk.track({}, 'origin', 'screen', {}).then(v => answers.push(['track', 'resolved', v]));"
        "NativeModules.QoSdk.getInstance().then(v => answers.push(['getInstance', 'resolved', v])); 0")
                    .ok());
    EXPECT_EQ(answerOf("isLoaded", 3), Value(false));
    EXPECT_EQ(answerOf("track", 3), Value(nv::QoSdk::trackAnswer)) << "a track before any start is only dropped by the facade";
    EXPECT_TRUE(answerOf("getInstance", 3).isNull()) << "the facade reaches the script as null";
    auto first = nv::QoSDK::sharedSDK();
    // Asking twice gives the same pointer: the process keeps one facade.
    EXPECT_EQ(first, nv::QoSDK::sharedSDK());
}

TEST_F(QoSdkTest, DebugFlagAndAddress)
{
    struct Case {
        const char* arguments;
        bool expected;
    };
    // The expected result follows the first argument; a null first argument counts as false,
    // whatever the address.
    const Case cases[] = { { "false, 'https://stream.example/x'", false }, { "true, 'https://stream.example/x'", true }, { "true, null", true }, { "null, null", false } };
    size_t count = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Stdout is captured per case, so each case's printed flag can be checked on its own.
        testing::internal::CaptureStdout();
        call("enable", std::string("enableDebug(") + c.arguments + ")");
        call("debuggable", "isDebuggable()");
        call("debugUrl", "getDebugUrl()");
        // Answers are never cleared between cases, so `count` keeps growing and `.back()` picks
        // this case's answer. For example, the second case waits for 6 answers.
        count += 3;
        auto enabled = answersOf("enable", count);
        auto stdoutText = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(enabled.empty());
        EXPECT_EQ(enabled.back(), Value(c.expected));
        EXPECT_EQ(answersOf("debuggable", count).back(), Value(c.expected));
        EXPECT_EQ(answersOf("debugUrl", count).back(), Value("Not implemented yet"));
        EXPECT_EQ(stdoutText, c.expected ? "true\n" : "false\n");
        EXPECT_EQ(nv::QoSDK::debugEnabled(), c.expected);
    }
}

TEST_F(QoSdkTest, EraseResolvesWhateverTheState)
{
    call("erase", "eraseStoredData()");
    auto erased = answerOf("erase");
    // Without a value: the runtime hands the script null.
    EXPECT_TRUE(erased.isNull() || erased == Value("(undefined)")) << erased.toJSONString();
}

TEST_F(QoSdkTest, ABlankTagResolvesFalse)
{
    // Spaces only, a tab with a no-break space (escaped in the JS literal), null, and empty text.
    for (auto tag : { "'   '", "'\\t \\u00a0'", "null", "''" }) {
        SCOPED_TRACE(tag);
        // Clearing the answers for each tag lets answerOf wait for one answer and expect exactly
        // one.
        ASSERT_TRUE(m_bridge->evaluateScriptAndWait("answers = []; 0").ok());
        call("init", std::string("init(") + tag + ")");
        EXPECT_EQ(answerOf("init"), Value(false));
    }
}

TEST_F(QoSdkTest, InitResolvesOnceWithTheLoadAndTracksReachTheBundle)
{
    call("init", "init('reader-tag')");
    EXPECT_EQ(answerOf("init"), Value(true));
    call("loaded", "isLoaded()");
    // A count of 2, because the init answer is already in the list.
    EXPECT_EQ(answerOf("loaded", 2), Value(true));

    // A reload calls the facade's completion again; the promise had its answer.
    auto initializes = [&] {
        auto names = callNames(recordedCalls(view()));
        return std::count(names.begin(), names.end(), "initialize");
    };
    auto initializesBefore = initializes();
    nv::QoSDK::sharedSDK()->reloadSDK();
    // The reload ran the page's initialize and ended.
    ASSERT_TRUE(waitUntil([&] {
        // The new initialize call alone is not enough; the reload must also have finished loading
        // and report the SDK as loaded.
        return initializes() > initializesBefore && !nv::QoSDK::sharedSDK()->qoSdkWebView()->isLoading() && nv::QoSDK::sharedSDK()->isLoaded();
    }));
    // Leaves time for a late second init answer to arrive before the count below.
    settle(300ms);
    // Waits for 2 answers in all (init and loaded) and expects only one of them from init.
    EXPECT_EQ(answersOf("init", 2).size(), 1u);

    // Tracks: the event type is always the module's; eventData is the bundle itself.
    auto edition = R"({"bundleReference":"b-1","bundleDateTime":"2026-12-13","bundleName":"Morning","editionName":"North","eventType":"pageView",
        "publication":{"publicationReference":"p","publicationName":"Daily","pages":[{"pageReference":"1","pagePosition":"1","section":"Front","articles":[],"percentageInView":0.5}]}})";
    // Only calls recorded after this index are inspected, so those from init and the reload are
    // skipped.
    size_t before = callNames(recordedCalls(view())).size();
    call("full", std::string("track(") + edition + ", 'reader', 'page 1', {userReference: 'u-1', extra: 1})");
    call("noEdition", "track({bundleReference:'b', bundleDateTime:'d', bundleName:'n', publication:{publicationReference:'p', publicationName:'n', pages:[]}}, 'reader', null, {})");
    call("notDictionaries", "track('text', 'reader', 'page 2', [1, 2])");
    // A count of 5: init, loaded and the three tracks.
    EXPECT_EQ(answerOf("full", 5), Value("QO Event successfully sent."));
    EXPECT_EQ(answerOf("noEdition", 5), Value("QO Event successfully sent."));
    EXPECT_EQ(answerOf("notDictionaries", 5), Value("QO Event successfully sent."));

    Value calls;
    ASSERT_TRUE(waitUntil([&] {
        calls = recordedCalls(view());
        return calls.asList()->size() >= before + 3;
    }));
    std::vector<Value> tracks;
    // Picks out the track calls, in recorded order, from whatever else the bundle records.
    for (size_t i = before; i < calls.asList()->size(); ++i) {
        if (*item(calls, i)["call"].asString() == "track")
            tracks.push_back(item(calls, i)["args"]);
    }
    ASSERT_EQ(tracks.size(), 3u);
    for (auto& args : tracks)
        EXPECT_EQ(item(args, 0), Value("elementInViewChanged"));

    auto& full = tracks[0];
    EXPECT_EQ(item(full, 1)["bundle"]["bundleReference"], Value("b-1"));
    EXPECT_FALSE(item(full, 1)["bundle"].find("eventType")) << "keys outside the model stay out";
    // The page position sent as text "1" arrives as the number 1.
    EXPECT_EQ(item(item(full, 1)["bundle"]["publication"]["pages"], 0)["pagePosition"], Value(1));
    EXPECT_TRUE(item(full, 1)["properties"].isNull());
    EXPECT_EQ(item(full, 2), Value("reader"));
    EXPECT_EQ(item(full, 3), Value("page 1"));
    // userReference is kept, `extra` is dropped, and type and properties come through as null.
    EXPECT_EQ(item(full, 4), Value::map({ { "userReference", "u-1" }, { "type", nullptr }, { "properties", nullptr } }));

    auto& noEdition = tracks[1];
    EXPECT_TRUE(item(noEdition, 1).isMap());
    EXPECT_TRUE(item(noEdition, 1)["bundle"].isNull()) << "a bundle without editionName is left out";
    EXPECT_EQ(item(noEdition, 3), Value("")) << "a null screen is empty text";
    EXPECT_EQ(item(noEdition, 4), Value::map({ { "userReference", nullptr }, { "type", nullptr }, { "properties", nullptr } }));

    auto& notDictionaries = tracks[2];
    EXPECT_TRUE(item(notDictionaries, 1)["bundle"].isNull());
    // An array passed as properties gives the same all-null map as an empty object.
    EXPECT_EQ(item(notDictionaries, 4), Value::map({ { "userReference", nullptr }, { "type", nullptr }, { "properties", nullptr } }));
}

}
