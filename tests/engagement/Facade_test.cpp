// The facade on real WebKit with the recording bundle: starts, tracks, reloads, the day-old
// rule on the virtual clock and the device context of each event.

#include "FacadeFixture.h"
#include "HostTestBundle.h"

#include "engagement/QoLogger.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/files/MainBundle.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/web/WebView.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;

namespace {

// Sets TZ for the test's life.
class ScopedTimeZone {
public:
    // The previous TZ is kept so the destructor can restore it, or unset TZ if there was none;
    // tzset after each change makes local-time conversions use the new zone.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* previous = getenv("TZ"))
            m_previous = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_previous)
            setenv("TZ", m_previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset at construction.
    std::optional<std::string> m_previous;
};

// Seconds since the epoch of a UTC date and time.
platform::core::WallTime utc(int year, int month, int day, int hour, int minute, int second)
{
    // tm_year counts from 1900 and tm_mon from 0, and timegm reads the fields as UTC, so the
    // result does not depend on the TZ a test sets; utc(2026, 3, 2, 9, 0, 30) is 09:00:30 UTC on 2
    // March.
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

void advanceWallTo(platform::core::VirtualClock& clock, platform::core::WallTime target)
{
    auto now = clock.wallNow();
    // The clock only moves forward, so a target in the past fails the test here; cases must be
    // given in time order.
    ASSERT_LE(now, target);
    clock.advance(std::chrono::duration_cast<platform::core::Duration>(target - now));
}

class FacadeTest : public FacadeFixture {
protected:
    void startWithoutWaiting(std::optional<std::string> tag)
    {
        // Returns at once; the completion appends every answer to the fixture's completions.
        sdk->initWithQOTag(std::move(tag), [this](bool loaded) { completions.push_back(loaded); });
    }
    // Starts and waits for the completion.
    bool start(std::optional<std::string> tag)
    {
        // Counting before the call lets repeated starts wait for their own answer; the result is
        // the newest answer, or false on timeout.
        size_t before = completions.size();
        startWithoutWaiting(std::move(tag));
        return waitUntil([&] { return completions.size() > before; }) && completions.back();
    }
    void track(const std::string& type)
    {
        sdk->track(type, std::make_shared<nv::QoEventData>(), std::string("origin"), std::string("screen"), nullptr);
    }
    platform::web::WebView& view() { return *sdk->qoSdkWebView()->sdkWebView(); }
    Value calls() { return recordedCalls(view()); }
    // Waits until `count` calls are recorded, then a little more to see that no more come.
    std::vector<std::string> waitForCalls(size_t count)
    {
        Value list;
        waitUntil([&] {
            list = calls();
            return list.asList()->size() >= count;
        });
        // After enough calls arrive, 200 ms more lets any surplus calls show up in the returned
        // names, so exact comparisons catch extra calls too.
        settle(200ms);
        return callNames(calls());
    }
    std::vector<std::string> trackedTypes()
    {
        // Collects the first argument of each recorded track call, in call order.
        std::vector<std::string> types;
        Value list = calls();
        for (const auto& call : *list.asList())
            if (call["call"] == Value("track"))
                types.push_back(*item(call["args"], 0).asString());
        return types;
    }
};

TEST_F(FacadeTest, MissingOrBlankTagsAnswerFalseAtOnceAndLoadNothing)
{
    // The null tag, the empty string and blank strings, including some given as UTF-8 byte
    // escapes.
    const std::optional<std::string> tags[] = {
        std::nullopt, std::string(""), std::string("   "), std::string("\t \t"), std::string("\xE3\x80\x80"), std::string("\xC2\xA0 \xE2\x80\x89"),
    };
    for (const auto& tag : tags) {
        auto answers = std::make_shared<std::vector<bool>>();
        sdk->initWithQOTag(tag, [answers](bool loaded) { answers->push_back(loaded); });
        // The answer is checked right after the call without waiting, so a false must arrive
        // before initWithQOTag returns.
        EXPECT_EQ(*answers, std::vector<bool> { false });
        EXPECT_FALSE(sdk->isLoaded());
    }
    settle();
    // No tag started a load and none was stored.
    EXPECT_FALSE(sdk->qoSdkWebView()->lastInitTime().has_value());
    EXPECT_FALSE(sdk->qoTag().has_value());
}

TEST_F(FacadeTest, ALineBreakIsNotBlankAndTheTagIsKeptUntrimmed)
{
    ASSERT_TRUE(start(std::string(" Tag\n")));
    EXPECT_TRUE(sdk->isLoaded());
    // The tag is stored and passed to initialize exactly as given, with its leading space and
    // trailing line break.
    EXPECT_EQ(sdk->qoTag(), std::string(" Tag\n"));
    Value list = calls();
    EXPECT_EQ(item(item(list, 0)["args"], 0)["tag"], Value(" Tag\n"));
}

TEST_F(FacadeTest, TracksAreRefusedUntilLoadedAndCarryAFreshDeviceContext)
{
    // track is called before the completion, and the test later sees only "view" tracked, so the
    // early event is refused and logged, not held.
    startWithoutWaiting(std::string("tag"));
    track("too-early");
    EXPECT_TRUE(log.contains("-[QoSDK track:withEventData:withEventOrigin:withScreenInView:withUserData:withDeviceContext:] SDK need to be initialized!"));
    ASSERT_TRUE(waitUntil([&] { return !completions.empty(); }));
    ASSERT_EQ(completions, std::vector<bool> { true });

    // An empty type and null event data are each refused with the same log line; neither reaches
    // the page.
    sdk->track(std::string(""), std::make_shared<nv::QoEventData>(), std::nullopt, std::nullopt, nullptr);
    sdk->track(std::string("no-data"), nullptr, std::nullopt, std::nullopt, nullptr);
    EXPECT_TRUE(log.contains("eventType and eventData can not be null!"));
    track("view");
    EXPECT_EQ(waitForCalls(2), (std::vector<std::string> { "initialize", "track" }));
    Value list = calls();
    // The device context is the sixth argument of the track call.
    Value context = item(item(list, 1)["args"], 5);
    auto bounds = platform::ui::Screen::main().bounds();
    EXPECT_EQ(context["app"], Value::map({ { "appName", "Nuvarel" }, { "appVersion", "9.8.7" }, { "appInstanceReference", "" }, { "properties", nullptr } }));
    EXPECT_EQ(context["appContext"], Value());
    // find makes sure appContext is present as a key, while the check above requires its value to
    // be null.
    EXPECT_TRUE(context.find("appContext") != nullptr);
    Value device = context["device"];
    EXPECT_EQ(device["deviceType"], Value(nv::QoSDK::deviceType()));
    EXPECT_EQ(device["brand"], Value("Apple"));
    EXPECT_EQ(device["model"], Value(platform::files::hardwareMachine()));
    EXPECT_EQ(device["os"], Value(platform::ui::Device::current().systemVersion()));
    // Screen sizes are compared after narrowing to float, so a float width such as 390.5f matches
    // its double form.
    EXPECT_TRUE(device["screenWidth"].numericEquals(Value(static_cast<double>(static_cast<float>(bounds.width)))));
    EXPECT_TRUE(device["screenHeight"].numericEquals(Value(static_cast<double>(static_cast<float>(bounds.height)))));
    EXPECT_EQ(trackedTypes(), std::vector<std::string> { "view" });
}

TEST_F(FacadeTest, ASecondStartAnswersTheReplacedCompletionWithFalse)
{
    std::vector<bool> first;
    // first lives until the test ends, so capturing it by reference is enough for a completion
    // answered during this test.
    sdk->initWithQOTag(std::string("first"), [&](bool loaded) { first.push_back(loaded); });
    ASSERT_TRUE(start(std::string("second")));
    // The replaced completion is answered false once, and settle shows it is not called again.
    EXPECT_EQ(first, std::vector<bool> { false });
    settle();
    EXPECT_EQ(first, std::vector<bool> { false });
    Value list = calls();
    EXPECT_EQ(item(list.asList()->back()["args"], 0)["tag"], Value("second"));
}

TEST_F(FacadeTest, AReachableNetworkChangeReloadsALoadedSdkAndCallsTheCompletionAgain)
{
    // Before any start a reachable change only logs that the SDK is not loaded yet.
    platform::net::Reachability::setSimulatedStatus(platform::net::NetworkStatus::ReachableViaWWAN);
    EXPECT_TRUE(waitUntil([&] { return log.contains("SDK was not yet loaded..."); }));

    ASSERT_TRUE(start(std::string("tag")));
    // Once loaded, a change to reachable reloads and calls the same completion again, giving a
    // second true.
    platform::net::Reachability::setSimulatedStatus(platform::net::NetworkStatus::ReachableViaWiFi);
    ASSERT_TRUE(waitUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<bool> { true, true }));
    EXPECT_EQ(waitForCalls(2), (std::vector<std::string> { "initialize", "initialize" }));

    // Losing the network reloads nothing.
    platform::net::Reachability::setSimulatedStatus(platform::net::NetworkStatus::NotReachable);
    settle();
    EXPECT_EQ(completions.size(), 2u);
}

TEST_F(FacadeTest, EventsTrackedWhileAReloadRunsAreSentAfterItsNoticeInOrder)
{
    ASSERT_TRUE(start(std::string("tag")));
    log.clear();
    // The second reload comes while the first is loading and is skipped, so only two initialize
    // calls appear.
    sdk->reloadSDK();
    sdk->reloadSDK();
    EXPECT_TRUE(log.contains("SDK is loading, reload is skipped!"));
    // Events tracked during the reload are held while isLoaded stays true, then sent in order
    // after the reload's initialize.
    track("a");
    track("b");
    track("c");
    EXPECT_TRUE(sdk->isLoaded());
    EXPECT_EQ(waitForCalls(5), (std::vector<std::string> { "initialize", "initialize", "track", "track", "track" }));
    EXPECT_EQ(trackedTypes(), (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(completions, (std::vector<bool> { true, true }));
}

TEST_F(FacadeTest, AtMostAThousandEventsWaitAndTheOldestGoesFirst)
{
    ASSERT_TRUE(start(std::string("tag")));
    // The reload brings a page that keeps only the event types, in memory.
    HostTestBundle::shared().writeScript("window.__types = []; window.NuvarelQO = { initialize: function () { },"
                                         " track: function (type) { window.__types.push(type); } };");
    // The new script is written before the reload, so the reloaded page stores only the types in
    // window.__types.
    sdk->reloadSDK();
    // 1002 events against a limit of 1000: e0 and e1 are dropped, so the page gets e2 first and
    // e1001 last.
    for (int i = 0; i < 1002; ++i)
        track("e" + std::to_string(i));
    EXPECT_TRUE(log.contains("Too many events wait for the load, the oldest one is dropped!"));
    nv::QoSDK::setDebugEnabled(false, std::nullopt);
    Value types;
    ASSERT_TRUE(waitUntil([&] {
        auto answer = evaluate(view(), "window.__types ? window.__types.length : 0");
        return answer.ok() && *answer == Value(1000);
    }));
    settle();
    types = evaluate(view(), "window.__types").value();
    ASSERT_EQ(types.asList()->size(), 1000u);
    EXPECT_EQ(item(types, 0), Value("e2"));
    EXPECT_EQ(item(types, 999), Value("e1001"));
}

TEST_F(FacadeTest, AFailedReloadDropsTheHeldEvents)
{
    ASSERT_TRUE(start(std::string("tag")));
    // Without the loader the reload fails: the completion answers false, the SDK is not loaded and
    // the held event is dropped.
    HostTestBundle::shared().removeLoader();
    sdk->reloadSDK();
    track("lost");
    ASSERT_TRUE(waitUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions.back(), false);
    EXPECT_FALSE(sdk->isLoaded());
    settle();
    EXPECT_TRUE(trackedTypes().empty());
}

TEST_F(FacadeTest, TheLastLoadIsADayOldOnLocalComponentsWithoutSeconds)
{
    platform::core::ScopedVirtualClock clock;
    struct Case {
        const char* zone;
        platform::core::WallTime load;
        platform::core::WallTime lastFresh; // one second later it is too old
    };
    // UTC: the load at 09:00:30 counts as 09:00, so it stays fresh until 08:59:59 on 3 March and
    // is too old one second later.
    const Case cases[] = {
        { "UTC", utc(2026, 3, 2, 9, 0, 30), utc(2026, 3, 3, 8, 59, 59) },
        // Spring forward in Paris (29 March, 02:00 -> 03:00): 12:00:30 CET to 12:00 CEST is 22 h 59 m 30 s.
        { "Europe/Paris", utc(2026, 3, 28, 11, 0, 30), utc(2026, 3, 29, 9, 59, 59) },
        // Fall back in New York (1 November, 02:00 -> 01:00): 09:00:30 EDT to 09:00 EST is 24 h 59 m 30 s.
        { "America/New_York", utc(2026, 10, 31, 13, 0, 30), utc(2026, 11, 1, 13, 59, 59) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        // A new facade for each zone has no last init time, so it is not too old before its first
        // load.
        auto facade = nv::QoSDK::create();
        EXPECT_FALSE(facade->isLastInitTooOld());
        advanceWallTo(*clock, c.load);
        auto delegate = std::make_shared<bool>(false);
        // Loading through the web view directly stamps lastInitTime at the virtual time just set.
        facade->qoSdkWebView()->loadJavascriptSDKwithQoTag(std::string("tag"));
        ASSERT_TRUE(facade->qoSdkWebView()->lastInitTime().has_value());
        advanceWallTo(*clock, c.lastFresh);
        EXPECT_FALSE(facade->isLastInitTooOld());
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(facade->isLastInitTooOld());
        // Waits for the load to end before the zone is restored and the facade released.
        waitUntil([&] { return !facade->qoSdkWebView()->isLoading(); });
    }
}

TEST_F(FacadeTest, DayOldEventsWaitForTheReloadAndAreSentAfterItWithAFreshContext)
{
    platform::core::ScopedVirtualClock clock;
    ScopedTimeZone zone("UTC");
    ASSERT_TRUE(start(std::string("tag")));
    // 23 h 59 m after the load the init is still fresh, so this event is sent at once.
    clock->advance(std::chrono::hours(24) - std::chrono::minutes(1));
    track("fresh");
    EXPECT_EQ(waitForCalls(2), (std::vector<std::string> { "initialize", "track" }));

    // At exactly 24 h the init is too old: each track now triggers a reload and waits for it, then
    // is sent after the new initialize.
    clock->advance(std::chrono::minutes(1));
    log.clear();
    track("old-1");
    track("old-2");
    EXPECT_TRUE(log.contains("Last init too old, reload!"));
    EXPECT_EQ(waitForCalls(5), (std::vector<std::string> { "initialize", "track", "initialize", "track", "track" }));
    EXPECT_EQ(trackedTypes(), (std::vector<std::string> { "fresh", "old-1", "old-2" }));
    EXPECT_TRUE(log.contains("localReloadCompletionBlock"));
    EXPECT_TRUE(log.contains("onSdkLoadFinished localReloadCompletionBlock: 1"));
    // The reload stamped a new init time, so the init is no longer too old.
    EXPECT_FALSE(sdk->isLastInitTooOld());
}

TEST_F(FacadeTest, SurveyResultsAndErasesAreForwardedInAnyState)
{
    // An erase before any start still reaches the page, as the resetStorage log shows.
    sdk->eraseStoredData();
    ASSERT_TRUE(waitUntil([&] { return log.contains("-[QoSDKWebview resetStorage] running resetStorage()"); }));
    ASSERT_TRUE(start(std::string("tag")));
    sdk->submitSurveyWithResult(std::string("{\"id\":4,\"answer\":\"Yes\"}"));
    // The negative ID passes through unchanged, as the recorded args [-5] show.
    sdk->cancelSurveyWithID(-5, std::nullopt);
    sdk->eraseStoredData();
    EXPECT_EQ(waitForCalls(4), (std::vector<std::string> { "initialize", "submitSurvey", "cancelSurvey", "resetStorage" }));
    Value list = calls();
    EXPECT_EQ(item(list, 2)["args"], Value::list({ -5 }));
}

TEST(FacadeDebug, SettingsReachTheLoggerAndTheHost)
{
    nv::QoSDK::setDebugEnabled(true, std::string("http://127.0.0.1:9/qo-stream"));
    EXPECT_TRUE(nv::QoSDK::debugEnabled());
    // debugUrl has a value when a URL, even an empty one, is given, and is empty after nullopt.
    EXPECT_TRUE(nv::QoSDK::debugUrl());
    EXPECT_TRUE(nv::QoLogger::debugEnabled());
    EXPECT_EQ(nv::QoSDKWebview::debugUrl(), std::string("http://127.0.0.1:9/qo-stream"));
    nv::QoSDK::setDebugEnabled(true, std::nullopt);
    EXPECT_FALSE(nv::QoSDK::debugUrl());
    nv::QoSDK::setDebugEnabled(false, std::string(""));
    EXPECT_TRUE(nv::QoSDK::debugUrl());
    EXPECT_FALSE(nv::QoLogger::debugEnabled());
    platform::core::LogCapture log;
    nv::QoLogger::logFrom("-[QoSDK reloadSDK]", "reloadSDK");
    // With debug off, logFrom writes no lines.
    EXPECT_TRUE(log.lines().empty());
    nv::QoSDK::setDebugEnabled(false, std::nullopt);
}

TEST(FacadeShared, IsMadeOnceFromAnyThread)
{
    std::shared_ptr<nv::QoSDK> fromWorker;
    // The worker and the main thread ask at the same time, and both must get the same instance.
    std::thread worker([&] { fromWorker = nv::QoSDK::sharedSDK(); });
    auto fromMain = nv::QoSDK::sharedSDK();
    worker.join();
    EXPECT_EQ(fromMain, fromWorker);
    // The command queue carries a fixed label.
    EXPECT_EQ(fromMain->qoCommandQueue()->label(), "com.nuvarelmobile.QoSDK.qoCommandQueue");
}

}
