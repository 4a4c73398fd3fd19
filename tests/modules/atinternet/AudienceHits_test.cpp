// The audience client's hits: their exact queries, privacy filtering and modes, the
// identified visitor across launches, configuration and first-launch approval.

#include "AudienceTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/Value.h"

#include <functional>

namespace audience_test {
namespace {

using platform::core::Value;
using platform::services::AudienceGestureAction;
using platform::services::AudienceHitContent;
using platform::services::AudiencePrivacyOptions;
using platform::services::AudienceSale;
using platform::services::AudienceSaleKind;

using AudienceHits = AudienceTest;

// Sends each hit through a live tracker and compares what the collector received, after
// normalised(), with an expected ordered list. The raw vid is checked against visitorId()
// separately. Looping tests build a fresh TempHome, clear the collector and launch again, and most
// configure the site after launch so that "site" appears. Modes, properties and the identified
// visitor are set on the tracker before the send and read back from the hit. A second launch() is
// how these tests check what survived on disk. A missing parameter is read as "<absent>".
AudienceHitContent named(std::string name)
{
    AudienceHitContent content;
    content.name = std::move(name);
    return content;
}

// act runs on the launched tracker and must send exactly one hit; expected is that hit's
// parameters in order, with values still percent-escaped.
struct HitCase {
    std::string label;
    std::function<void(AudienceTracker&)> act;
    Query expected;
};

TEST_F(AudienceHits, QueriesCarryTheParametersInOrder)
{
    const std::vector<HitCase> cases = {
        { "a screen with every item and the site",
            [](AudienceTracker& t) {
                AudienceHitContent c;
                c.name = "Front page";
                c.chapter1 = "news";
                c.chapter2 = "local";
                c.chapter3 = "today";
                // The hit's own level 2 of 3 wins over the tracker's 7.
                c.level2 = 3;
                c.customObjects = { "{\"a\":1}" };
                t.setLevel2(7);
                t.sendScreen(c);
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "screen" }, { "name", "Front%20page" }, { "ch1", "news" },
                { "ch2", "local" }, { "ch3", "today" }, { "l2", "3" }, { "co", "%7B%22a%22%3A1%7D" }, { "vid", "VID" }, { "pm", "none" } } },
        { "the tracker's level 2 when the hit has none",
            [](AudienceTracker& t) {
                t.setLevel2(5);
                t.sendScreen(named("a"));
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "screen" }, { "name", "a" }, { "l2", "5" }, { "vid", "VID" },
                { "pm", "none" } } },
        { "a negative level 2 clears the tracker's",
            [](AudienceTracker& t) {
                t.setLevel2(5);
                // A negative value clears the tracker's 5, so no l2 is sent at all.
                t.setLevel2(-1);
                t.sendScreen(named("a"));
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "screen" }, { "name", "a" }, { "vid", "VID" }, { "pm", "none" } } },
        { "an empty name is written empty, chapter 2 alone",
            [](AudienceTracker& t) {
                AudienceHitContent c;
                // An empty name still gives "name=", while the unset chapters 1 and 3 give
                // nothing.
                c.name = "";
                c.chapter2 = "x";
                t.sendScreen(c);
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "screen" }, { "name", "" }, { "ch2", "x" }, { "vid", "VID" },
                { "pm", "none" } } },
        { "a touch, with bytes outside the unreserved set escaped",
            [](AudienceTracker& t) { t.sendGesture(named("a b/\xC3\xA9~*&="), AudienceGestureAction::Touch); },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "gesture" }, { "act", "touch" },
                { "name", "a%20b%2F%C3%A9~%2A%26%3D" }, { "vid", "VID" }, { "pm", "none" } } },
        { "a search without a name",
            [](AudienceTracker& t) { t.sendGesture({}, AudienceGestureAction::Search); },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "gesture" }, { "act", "search" }, { "vid", "VID" },
                { "pm", "none" } } },
        { "the identified visitor, consent and user id, properties by key",
            [](AudienceTracker& t) {
                // Properties go after pm, sorted by key, so alpha comes before zeta although they
                // were set the other way. Consent true is sent as uc=1.
                t.setIdentifiedVisitor("reader 7", "gold");
                t.setPrivacyMode("optIn", { .durationDays = {}, .consent = true, .userId = "u-1" });
                t.setProp("zeta", "1", false);
                t.setProp("alpha", "x y", true);
                t.sendGesture(named("n"), AudienceGestureAction::Navigation);
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "gesture" }, { "act", "navigation" }, { "name", "n" },
                { "vid", "VID" }, { "ivid", "reader%207" }, { "ivcat", "gold" }, { "uid", "u-1" }, { "uc", "1" }, { "pm", "optIn" },
                { "p_alpha", "x%20y" }, { "p_zeta", "1" } } },
        { "a sale: compact JSON with sorted keys",
            [](AudienceTracker& t) {
                AudienceSale sale;
                sale.kind = AudienceSaleKind::CartDisplay;
                // The cart's keys come out sorted, a before b, inside an object keyed "cart";
                // dispatch() is what sends the sale.
                sale.cart = Value::Map { { "b", 1 }, { "a", Value::map({ { "z", Value::list({ 1, "x" }) } }) } };
                t.addSale(sale);
                t.dispatch();
            },
            { { "v", "1" }, { "site", "42" }, { "hid", "HID" }, { "ts", "TS" }, { "t", "sale" }, { "act", "cartDisplay" }, { "vid", "VID" },
                { "pm", "none" }, { "ec", "%7B%22cart%22%3A%7B%22a%22%3A%7B%22z%22%3A%5B1%2C%22x%22%5D%7D%2C%22b%22%3A1%7D%7D" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        home = std::make_unique<test_support::TempHome>();
        collector->clear();
        launch();
        // The site is configured per case because each case starts from a fresh home.
        ASSERT_TRUE(configure("site", "42"));
        c.act(*tracker);
        idle();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(normalised(sent[0]), c.expected);
        EXPECT_EQ(valueOf(sent[0], "vid"), tracker->visitorId());
    }
}

TEST_F(AudienceHits, TimestampIsTheProcessClockInMilliseconds)
{
    platform::core::ScopedVirtualClock clock;
    launch();
    // The expected ts is the virtual clock's starting time plus the 1234 ms advanced, written in
    // whole milliseconds.
    clock->advance(std::chrono::milliseconds(1234));
    tracker->sendScreen(named("a"));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(valueOf(sent[0], "ts"), "1767225601234"); // 2026-01-01T00:00:01.234Z
}

TEST_F(AudienceHits, PropertiesThatAreNotPersistentGoWithTheNextHitOnly)
{
    launch();
    // With persistent false, p_once goes only with the next hit, a; p_always rides on both a and
    // b.
    tracker->setProp("once", "1", false);
    tracker->setProp("always", "2", true);
    tracker->sendScreen(named("a"));
    tracker->sendScreen(named("b"));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(valueOf(sent[0], "p_once"), "1");
    EXPECT_EQ(valueOf(sent[0], "p_always"), "2");
    EXPECT_EQ(valueOf(sent[1], "p_once"), "<absent>");
    EXPECT_EQ(valueOf(sent[1], "p_always"), "2");
}

struct ModeCase {
    std::string mode;
    // extension names are added to the mode's include buffer; names is the expected parameter list
    // in order, and vid is the expected value after normalising.
    std::vector<std::string> extension;
    std::vector<std::string> names;
    std::string vid;
};

TEST_F(AudienceHits, EachModeFiltersTheHit)
{
    // The 16 names the setup below produces: content with chapter 1 and a custom object, level 2,
    // the identified visitor and category, a user id with consent false (sent as uc=0), and one
    // persistent property.
    const std::vector<std::string> all = { "v", "site", "hid", "ts", "t", "name", "ch1", "l2", "co", "vid", "ivid", "ivcat", "uid", "uc", "pm", "p_k" };
    // exempt keeps 10 names, dropping co, ivid, ivcat, uid, uc and p_k. noConsent and optOut keep
    // 7 and replace vid. Names added back by an extension keep their place: name before vid, p_k
    // after pm.
    const std::vector<ModeCase> cases = {
        { "optIn", {}, all, "VID" },
        { "none", {}, all, "VID" },
        { "exempt", {}, { "v", "site", "hid", "ts", "t", "name", "ch1", "l2", "vid", "pm" }, "VID" },
        { "noConsent", {}, { "v", "site", "hid", "ts", "t", "vid", "pm" }, "no-consent" },
        { "optOut", {}, { "v", "site", "hid", "ts", "t", "vid", "pm" }, "opt-out" },
        { "optOut", { "name", "p_k" }, { "v", "site", "hid", "ts", "t", "name", "vid", "pm", "p_k" }, "opt-out" },
        { "exempt", { "ivid", "uc" }, { "v", "site", "hid", "ts", "t", "name", "ch1", "l2", "vid", "ivid", "uc", "pm" }, "VID" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " +" + std::to_string(c.extension.size()));
        home = std::make_unique<test_support::TempHome>();
        collector->clear();
        launch();
        ASSERT_TRUE(configure("site", "1"));
        tracker->setIdentifiedVisitor("iv", "cat");
        tracker->setPrivacyMode(c.mode, { .durationDays = {}, .consent = false, .userId = "u" });
        tracker->extendIncludeBuffer(c.mode, c.extension);
        tracker->setProp("k", "v", true);
        tracker->setLevel2(2);
        AudienceHitContent content = named("n");
        content.chapter1 = "c";
        content.customObjects = { "o" };
        tracker->sendScreen(content);
        idle();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(namesOf(sent[0]), c.names);
        EXPECT_EQ(valueOf(normalised(sent[0]), "vid"), c.vid);
        EXPECT_EQ(valueOf(sent[0], "pm"), c.mode);
        EXPECT_EQ(tracker->privacyMode(), c.mode);
    }
}

TEST_F(AudienceHits, ModesHoldForTheirDurationThenReadNone)
{
    platform::core::ScopedVirtualClock clock;
    using days = std::chrono::duration<int64_t, std::ratio<86400>>;
    launch();
    EXPECT_EQ(tracker->privacyMode(), "none");

    // 30 days hold until the last second: at 30 days less 1 s the mode is optOut, and at exactly
    // 30 days it reads none.
    tracker->setPrivacyMode("optOut", { .durationDays = 30, .consent = {}, .userId = {} });
    clock->advance(days(30) - std::chrono::seconds(1));
    EXPECT_EQ(tracker->privacyMode(), "optOut");
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(tracker->privacyMode(), "none");

    // Set with no duration, exempt still holds after 396 days and across a relaunch, and one more
    // day makes it read none.
    tracker->setPrivacyMode("exempt");
    clock->advance(days(396));
    EXPECT_EQ(tracker->privacyMode(), "exempt");
    launch(); // the mode is kept across launches
    EXPECT_EQ(tracker->privacyMode(), "exempt");
    clock->advance(days(1));
    EXPECT_EQ(tracker->privacyMode(), "none");

    // Consent and user id last as long as the mode set with them.
    tracker->setPrivacyMode("optIn", { .durationDays = 2, .consent = true, .userId = "u" });
    tracker->sendScreen(named("a"));
    // a goes inside the 2 days with uc=1. b goes at exactly 2 days, when the mode has expired, so
    // uc and uid are dropped with it and pm is none.
    clock->advance(days(2));
    tracker->sendScreen(named("b"));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(valueOf(sent[0], "uc"), "1");
    EXPECT_EQ(valueOf(sent[1], "uc"), "<absent>");
    EXPECT_EQ(valueOf(sent[1], "uid"), "<absent>");
    EXPECT_EQ(valueOf(sent[1], "pm"), "none");
}

TEST_F(AudienceHits, AnUnknownModeChangesNothing)
{
    launch();
    tracker->setPrivacyMode("optIn");
    // An unknown mode keeps optIn and only warns.
    tracker->setPrivacyMode("sometimes");
    EXPECT_EQ(tracker->privacyMode(), "optIn");
    auto reports = delegate->reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (Report { "warningDidOccur", "Unknown privacy mode: sometimes" }));
}

TEST_F(AudienceHits, IdentifiedVisitorOutlivesALaunchOnlyWhereStorageAllows)
{
    struct Case {
        std::string mode;
        // storage lists names added to the mode's include storage; kept says whether ivid and
        // ivcat survive the relaunch.
        std::vector<std::string> storage;
        bool kept;
    };
    const std::vector<Case> cases = {
        { "optIn", {}, true },
        { "none", {}, true },
        { "exempt", {}, true },
        { "noConsent", {}, false },
        { "optOut", {}, false },
        { "optOut", { "identifiedVisitor" }, true },
        { "noConsent", { "userId" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.storage.empty() ? "" : " + " + c.storage[0]));
        home = std::make_unique<test_support::TempHome>();
        collector->clear();
        launch();
        tracker->setPrivacyMode(c.mode);
        tracker->extendIncludeStorage(c.mode, c.storage);
        tracker->setIdentifiedVisitor("iv-1", "cat");
        launch();
        // Switching to optIn after the relaunch lets ivid through the filter, so an absent ivid
        // comes from storage and not from filtering. noConsent extended with userId still loses
        // it.
        tracker->setPrivacyMode("optIn");
        tracker->sendScreen(named("a"));
        idle();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(valueOf(sent[0], "ivid"), c.kept ? "iv-1" : "<absent>");
        EXPECT_EQ(valueOf(sent[0], "ivcat"), c.kept ? "cat" : "<absent>");
    }
}

TEST_F(AudienceHits, UnsetVisitorIsForgottenOnDiskToo)
{
    launch();
    tracker->setPrivacyMode("optIn");
    tracker->setIdentifiedVisitor("iv-1");
    // Unsetting must clear the stored copy too: after the relaunch no ivid is sent.
    tracker->unsetIdentifiedVisitor();
    launch();
    tracker->sendScreen(named("a"));
    idle();
    ASSERT_EQ(hits().size(), 1u);
    EXPECT_EQ(valueOf(hits()[0], "ivid"), "<absent>");
}

TEST_F(AudienceHits, ConfigurationRefusesUnknownKeysAndBadValues)
{
    struct Case {
        std::string key, value;
        // applied is what configure() must return; warning is the single report expected on
        // refusal.
        bool applied;
        std::string warning;
    };
    // In these rows a collector URL fails for ftp, a bare scheme or a space. sendTimeout fails for
    // 0, nan and a comma decimal, and maxStoredHits fails for -1 and 1.5. An empty partnerURL is
    // accepted.
    const std::vector<Case> cases = {
        { "site", "123", true, "" },
        { "sendTimeout", "2.5", true, "" },
        { "maxStoredHits", "5", true, "" },
        { "storeUnsentHits", "false", true, "" },
        { "partnerURL", "", true, "" },
        { "partnerURL", "https://partner.example/p", true, "" },
        { "collectorURL", "https://collector.example", true, "" },
        { "collectorURL", "ftp://collector.example", false, "Invalid configuration value: collectorURL = ftp://collector.example" },
        { "collectorURL", "http://", false, "Invalid configuration value: collectorURL = http://" },
        { "collectorURL", "http://a b", false, "Invalid configuration value: collectorURL = http://a b" },
        { "partnerURL", "partner", false, "Invalid configuration value: partnerURL = partner" },
        { "storeUnsentHits", "yes", false, "Invalid configuration value: storeUnsentHits = yes" },
        { "sendTimeout", "0", false, "Invalid configuration value: sendTimeout = 0" },
        { "sendTimeout", "nan", false, "Invalid configuration value: sendTimeout = nan" },
        { "sendTimeout", "2,5", false, "Invalid configuration value: sendTimeout = 2,5" },
        { "maxStoredHits", "-1", false, "Invalid configuration value: maxStoredHits = -1" },
        { "maxStoredHits", "1.5", false, "Invalid configuration value: maxStoredHits = 1.5" },
        { "colour", "red", false, "Unknown configuration key: colour = red" },
    };
    launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        // All cases share one tracker, so each compares against the value the earlier rows left. A
        // refusal must leave config(key) unchanged; an acceptance must change it and report
        // nothing.
        std::string before = tracker->config(c.key);
        delegate->clear();
        EXPECT_EQ(configure(c.key, c.value), c.applied);
        EXPECT_EQ(tracker->config(c.key), c.applied ? c.value : before);
        if (c.applied) {
            EXPECT_TRUE(delegate->reports().empty());
        } else {
            EXPECT_EQ(delegate->reports(), (std::vector<Report> { { "warningDidOccur", c.warning } }));
        }
    }
}

TEST_F(AudienceHits, FirstLaunchApprovalOnceWhenADelegateArrivesBeforeAnyVisitorIdWasStored)
{
    // The first launch in an empty home reports the approval request once, to the delegate present
    // at launch.
    launch();
    EXPECT_EQ(delegate->reports(), (std::vector<Report> { { "trackerNeedsFirstLaunchApproval", "Tracker needs first launch approval" } }));
    tracker->setDelegate(delegate); // already set: nothing
    EXPECT_EQ(delegate->reports().size(), 1u);
    tracker->setDelegate({});
    tracker->setDelegate(delegate); // none to set again: still once per launch
    EXPECT_EQ(delegate->reports().size(), 1u);
    auto other = std::make_shared<RecordingDelegate>();
    tracker->setDelegate(other); // another delegate: nothing either
    EXPECT_TRUE(other->reports().empty());

    // The relaunch finds the stored visitor id, so no approval is asked for and the id stays the
    // same.
    auto firstVisitor = tracker->visitorId();
    launch();
    EXPECT_TRUE(delegate->reports().empty());
    EXPECT_EQ(tracker->visitorId(), firstVisitor);
}

TEST_F(AudienceHits, MessagesHideTheVisitorsIdentities)
{
    launch();
    tracker->setPrivacyMode("optIn", { .durationDays = {}, .consent = true, .userId = "user-secret" });
    tracker->setIdentifiedVisitor("iv-secret", "cat-secret");
    tracker->sendScreen(named("a"));
    ASSERT_TRUE(delegate->waitFor("sendDidEnd"));
    // Only the build and send reports carry the hit URL. In them vid, ivid, ivcat and uid become
    // *** while uc and pm stay, and neither the secret strings nor the real visitor id may appear.
    for (auto& report : delegate->reports()) {
        if (report.name != "buildDidEnd" && report.name != "sendDidEnd")
            continue;
        EXPECT_EQ(report.status, 1);
        EXPECT_TRUE(report.message.starts_with(collector->baseUrl() + "/hit?v=1&hid=")) << report.message;
        EXPECT_NE(report.message.find("&vid=***&ivid=***&ivcat=***&uid=***&uc=1&pm=optIn"), std::string::npos) << report.message;
        for (auto secret : { std::string("secret"), tracker->visitorId() })
            EXPECT_EQ(report.message.find(secret), std::string::npos) << report.message;
    }
}

}
}
