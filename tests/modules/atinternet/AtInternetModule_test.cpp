// NativeModules.AtInternet over the default tracker, called as the script calls it, with the
// script listening to its events.

#include "AudienceTestSupport.h"

#include "modules/atinternet/AtInternet.h"
#include "platform/core/Clock.h"
#include "platform/runtime/Bridge.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace audience_test {
namespace {

using platform::core::Value;
using platform::runtime::MethodReply;

// Bridge delegate with an empty source URL, so the bridge starts with no script bundle and the
// tests' own evalScript calls are the only script it runs.
class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

class AtInternetModule : public AudienceTest {
protected:
    // The default tracker is reset before the bridge is created, so the module works on a fresh
    // tracker; the script then records each event of the seven names as a [name, body] pair in the
    // global events list that events() reads.
    void SetUp() override
    {
        AudienceTest::SetUp();
        AudienceTracker::resetDefaultTracker();
        bridge = platform::runtime::Bridge::create(bundle);
        bridge->flush();
        evalScript("globalThis.events = [];"
                   "for (const name of ['trackerNeedsFirstLaunchApproval', 'buildDidEnd', 'sendDidEnd', 'didCallPartner',"
                   "    'warningDidOccur', 'saveDidEnd', 'errorDidOccur'])"
                   "  NativeModules.AtInternet.addListener(name, body => events.push([name, body]));");
    }

    // The bridge goes first, with its main-loop work drained, before the default tracker is reset
    // for the next test.
    void TearDown() override
    {
        stopBridge();
        AudienceTracker::resetDefaultTracker();
        AudienceTest::TearDown();
    }

    // The null check lets a test stop the bridge itself and TearDown call this again; runUntilIdle
    // drains main-loop work left queued by the invalidation.
    void stopBridge()
    {
        if (bridge) {
            bridge->invalidate();
            bridge.reset();
        }
        platform::core::MainRunLoop::runUntilIdle();
    }

    std::shared_ptr<AudienceTracker> defaultTracker() { return AudienceTracker::defaultTracker(); }

    // A failed evaluation is recorded as a non-fatal failure with its description, and the caller
    // gets an empty Value so the test can go on.
    Value evalScript(const std::string& source)
    {
        auto result = bridge->evaluateScriptAndWait(source);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description);
        return result.valueOr(Value());
    }

    MethodReply call(const std::string& method, Value::List arguments)
    {
        // The reply slot and its lock are shared with the callback, so a reply that arrives after
        // a timeout still writes to live memory; only the first reply is kept.
        auto state = std::make_shared<std::pair<std::mutex, std::optional<MethodReply>>>();
        bridge->callMethod("AtInternet", method, std::move(arguments), [state](const MethodReply& reply) {
            std::lock_guard lock(state->first);
            if (!state->second)
                state->second = reply;
        });
        // Runs the main loop until the reply arrives or kHangCap passes; on timeout the failure
        // names the method and an empty MethodReply comes back.
        bool answered = platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(state->first);
            return state->second.has_value();
        }, test_support::kHangCap);
        if (!answered) {
            ADD_FAILURE() << method << " did not answer";
            return {};
        }
        return *state->second;
    }

    Value resolved(const std::string& method, Value::List arguments)
    {
        auto reply = call(method, std::move(arguments));
        // Logs the reply as JSON when it was not a resolution, but still returns its value.
        EXPECT_EQ(reply.kind, MethodReply::Kind::Resolved) << method << " " << reply.value.toJSONString();
        return reply.value;
    }

    // The events the script received, as [name, body] pairs.
    Value::List events()
    {
        // Flushed first so the read comes after bridge work already pending; a result that is not
        // a list reads as no events.
        bridge->flush();
        Value list = evalScript("events");
        return list.asList() ? *list.asList() : Value::List {};
    }
    // Waits (real time) until the script has received `count` events named `name`.
    Value::List waitForEvents(const std::string& name, size_t count = 1)
    {
        Value::List seen;
        // Polls up to kHangCap and returns the last list read even when the count was never
        // reached, so the caller's own checks report the shortfall.
        platform::core::MainRunLoop::runUntil([&] {
            seen = events();
            size_t n = 0;
            for (auto& e : seen)
                n += (*e.asList())[0] == Value(name);
            return n >= count;
        }, test_support::kHangCap);
        return seen;
    }
    std::vector<std::string> eventNames()
    {
        std::vector<std::string> names;
        for (auto& e : events())
            names.push_back(*(*e.asList())[0].asString());
        return names;
    }
    // Keeps the default tracker alive through the base fixture's idle() and then lets it go, so
    // the hits and events queued so far have run before a test checks them.
    void settleTracker()
    {
        tracker = defaultTracker();
        idle();
        tracker.reset();
    }

    // Shared with every bridge the fixture creates, including the second one made in
    // FirstLaunchApprovalReachesTheScriptOncePerLaunch.
    std::shared_ptr<NoBundle> bundle { std::make_shared<NoBundle>() };
    std::shared_ptr<platform::runtime::Bridge> bridge;
};

TEST_F(AtInternetModule, ConfigurationValuesBecomeTextInEveryLocale)
{
    // A comma locale, made for the test: "%f" must not follow it.
    auto locales = home->root() / "locales";
    // localedef compiles the de_DE locale into the test's home and LOCPATH makes setlocale look
    // there, so the test needs localedef on the host.
    fs::create_directories(locales);
    std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // Proves the locale took effect: under de_DE, %f writes 0.5 as 0,500000 with a comma.
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 0.5);
    EXPECT_STREQ(probe, "0,500000");

    struct Case {
        std::string method;
        Value value;
        std::string text;
    };
    // Every expected text uses a dot. Doubles get six decimals, so 0.1234567 rounds to 0.123457
    // and 1e21 prints all its digits; 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // its exact text shows integers never pass through a double. A null string becomes empty text.
    const std::vector<Case> cases = {
        { "setConfigDouble", 2.0, "2.000000" },
        { "setConfigDouble", 0.1234567, "0.123457" },
        { "setConfigDouble", -0.5, "-0.500000" },
        { "setConfigDouble", 1e21, "1000000000000000000000.000000" },
        { "setConfigDouble", std::numeric_limits<double>::quiet_NaN(), "nan" },
        { "setConfigBoolean", false, "false" },
        { "setConfigBoolean", true, "true" },
        { "setConfigInteger", -7, "-7" },
        { "setConfigInteger", int64_t(9007199254740993LL), "9007199254740993" },
        { "setConfigString", "a b", "a b" },
        { "setConfigString", Value(), "" },
    };
    // Listeners are turned on so the unknown-key warnings reach the script.
    resolved("enableListeners", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.text);
        // Counting first lets the check below tell a new warning from the previous case's warning.
        size_t before = events().size();
        // probe is not a known key, so each value comes back inside a warningDidOccur message that
        // shows the text it became.
        EXPECT_EQ(resolved(c.method, { "probe", c.value }), Value(true));
        auto seen = waitForEvents("warningDidOccur", 1);
        ASSERT_GT(seen.size(), before);
        EXPECT_EQ(seen.back(), Value::list({ "warningDidOccur", Value::map({ { "message", "Unknown configuration key: probe = " + c.text } }) }));
    }
    // A known key takes the text as given.
    resolved("setConfigDouble", { "sendTimeout", 2.5 });
    // sendTimeout is a known key, so no warning comes and the tracker holds the same dot text.
    EXPECT_EQ(defaultTracker()->config("sendTimeout"), "2.500000");
    // Puts the C locale back so later tests format numbers as usual.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

TEST_F(AtInternetModule, ConfigurationAnswersOnlyOnceTheClientCompletes)
{
    // Hold the tracker's queue, where completions run.
    auto gate = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::shared_future<void>>(gate->get_future());
    // The queued block waits on the future, so nothing behind it on the tracker's queue runs until
    // gate is set.
    defaultTracker()->whenIdle([held] { held->wait(); });

    auto state = std::make_shared<std::atomic<int>>(0);
    // state stays 0 while unanswered, becomes 1 for a resolved true and 2 for any other reply.
    bridge->callMethod("AtInternet", "setConfigString", { "storeUnsentHits", "maybe" }, [state](const MethodReply& reply) {
        *state = reply.kind == MethodReply::Kind::Resolved && reply.value == Value(true) ? 1 : 2;
    });
    // A 300 ms window in which the reply must not arrive, because the client's completion is stuck
    // behind the held queue.
    platform::core::MainRunLoop::runUntil([&] { return *state != 0; }, std::chrono::milliseconds(300));
    EXPECT_EQ(*state, 0);
    // Releasing the gate lets the completion run and the reply through.
    gate->set_value();
    platform::core::MainRunLoop::runUntil([&] { return *state != 0; }, test_support::kHangCap);
    EXPECT_EQ(*state, 1); // true even though the client refused the value
}

TEST_F(AtInternetModule, ScreensAndGesturesNeedANameKey)
{
    struct Case {
        std::string method;
        Value parameters;
    };
    // An empty map, a null, a touch with only a chapter and a search with an empty map: each lacks
    // the name key, and gestures are refused with the same screen message.
    for (const auto& c : { Case { "screen", Value::Map {} }, Case { "screen", Value() }, Case { "touch", Value::map({ { "chapter1", "x" } }) },
             Case { "search", Value::Map {} } }) {
        SCOPED_TRACE(c.method + " " + c.parameters.toJSONString());
        auto reply = call(c.method, { c.parameters });
        ASSERT_EQ(reply.kind, MethodReply::Kind::Rejected);
        // The rejection carries code, message, domain and userInfo.field, each checked here.
        EXPECT_EQ(reply.value["code"], Value("MISSING_PARAMETER"));
        EXPECT_EQ(reply.value["message"], Value("Missing mandatory screen field \"name\""));
        EXPECT_EQ(reply.value["domain"], Value("AtInternetError"));
        EXPECT_EQ(reply.value["userInfo"]["field"], Value("name"));
    }
    // A refused call sends nothing, so once the tracker settles the collector has no request.
    settleTracker();
    EXPECT_EQ(collector->requestCount(), 0u);
}

TEST_F(AtInternetModule, ParametersOfTheWrongKindAreLeftOut)
{
    struct Case {
        std::string label;
        std::string method;
        Value::Map parameters;
        std::vector<std::string> names; // after t (and act)
    };
    // Unlike a missing key, a name of the wrong kind still sends a hit, just without name, and an
    // empty text is kept. level2 counts only as a whole number that fits 32 bits: 2 and 2.0 give
    // l2=2, while 2.5, "2", true and 2^31 are dropped. Unknown keys such as other are ignored.
    const std::vector<Case> cases = {
        { "name null", "screen", { { "name", Value() } }, {} },
        { "name a number", "screen", { { "name", 5 } }, {} },
        { "empty name", "screen", { { "name", "" } }, { "name" } },
        { "chapter 2 alone", "screen", { { "name", "n" }, { "chapter2", "c" } }, { "name", "ch2" } },
        { "level 2 whole", "screen", { { "name", "n" }, { "level2", 2 } }, { "name", "l2" } },
        { "level 2 whole as a double", "screen", { { "name", "n" }, { "level2", 2.0 } }, { "name", "l2" } },
        { "level 2 a fraction", "screen", { { "name", "n" }, { "level2", 2.5 } }, { "name" } },
        { "level 2 text", "screen", { { "name", "n" }, { "level2", "2" } }, { "name" } },
        { "level 2 a boolean", "screen", { { "name", "n" }, { "level2", true } }, { "name" } },
        { "level 2 beyond 32 bits", "screen", { { "name", "n" }, { "level2", int64_t(1) << 31 } }, { "name" } },
        { "custom object text", "touch", { { "name", "n" }, { "customObject", "o" } }, { "name", "co" } },
        { "custom object not text", "download", { { "name", "n" }, { "customObject", Value::map({ { "a", 1 } }) } }, { "name" } },
        { "every chapter", "exit", { { "name", "n" }, { "chapter1", "a" }, { "chapter2", "b" }, { "chapter3", "c" }, { "other", 1 } },
            { "name", "ch1", "ch2", "ch3" } },
        { "navigation", "navigation", { { "name", "n" } }, { "name" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared per case so hits() sees only this case's hit.
        collector->clear();
        EXPECT_EQ(resolved(c.method, { c.parameters }), Value(true));
        settleTracker();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        // The expected order for, say, a touch with customObject "o" is v, hid, ts, t, act, name,
        // co, vid, pm; screens have no act.
        std::vector<std::string> expected = { "v", "hid", "ts", "t" };
        if (c.method != "screen")
            expected.push_back("act");
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        expected.insert(expected.end(), { "vid", "pm" });
        EXPECT_EQ(namesOf(sent[0]), expected);
        // Only screen sends t=screen; every other method sends a gesture with the method name as
        // act.
        EXPECT_EQ(valueOf(sent[0], "t"), c.method == "screen" ? "screen" : "gesture");
        if (c.method != "screen") {
            EXPECT_EQ(valueOf(sent[0], "act"), c.method);
        }
        if (c.label.starts_with("level 2 whole")) {
            EXPECT_EQ(valueOf(sent[0], "l2"), "2");
        }
    }
}

TEST_F(AtInternetModule, TrackerLevel2AndPropertiesGoWithLaterHits)
{
    EXPECT_EQ(resolved("setLevel2", { 4 }), Value(true));
    // With false the property goes with the next hit only; with true it stays on later hits too,
    // as the second hit shows.
    EXPECT_EQ(resolved("setProp", { "edition", "20240515", false }), Value(true));
    EXPECT_EQ(resolved("setProp", { "device", "pad", true }), Value(true));
    resolved("screen", { Value::map({ { "name", "a" } }) });
    // -1 clears the tracker's level 2, so the second hit has no l2.
    resolved("setLevel2", { -1 });
    resolved("screen", { Value::map({ { "name", "b" } }) });
    settleTracker();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(valueOf(sent[0], "l2"), "4");
    EXPECT_EQ(valueOf(sent[0], "p_edition"), "20240515");
    EXPECT_EQ(valueOf(sent[0], "p_device"), "pad");
    EXPECT_EQ(valueOf(sent[1], "l2"), "<absent>");
    EXPECT_EQ(valueOf(sent[1], "p_edition"), "<absent>");
    EXPECT_EQ(valueOf(sent[1], "p_device"), "pad");
}

TEST_F(AtInternetModule, PrivacyModeVariantsFollowTheKeysPresent)
{
    // A virtual clock, so days pass at once through advance.
    platform::core::ScopedVirtualClock clock;
    using days = std::chrono::duration<int64_t, std::ratio<86400>>;
    EXPECT_EQ(resolved("getPrivacyVisitorMode", {}), Value("none"));
    struct Case {
        std::string label;
        Value::Map parameters;
        std::string uc, uid;
        int days;
    };
    // Without a valid duration the mode lasts 397 days, and a duration counts only as a whole
    // number. uc and uid are sent only when consent is a boolean and the user id is text: false
    // gives uc=0, and "u 1" is sent percent-encoded as u%201.
    const std::vector<Case> cases = {
        { "empty", {}, "<absent>", "<absent>", 397 },
        { "duration only", { { "duration", 30 } }, "<absent>", "<absent>", 30 },
        { "consent without user id", { { "visitorConsent", true } }, "<absent>", "<absent>", 397 },
        { "consent without user id, duration", { { "visitorConsent", true }, { "duration", 5 } }, "<absent>", "<absent>", 5 },
        { "consent, user id, duration", { { "visitorConsent", false }, { "customUserIdValue", "u 1" }, { "duration", 10 } }, "0", "u%201", 10 },
        { "consent and user id", { { "visitorConsent", true }, { "customUserIdValue", "u" } }, "1", "u", 397 },
        { "consent of the wrong kind", { { "visitorConsent", "yes" }, { "customUserIdValue", "u" } }, "<absent>", "<absent>", 397 },
        { "user id of the wrong kind", { { "visitorConsent", true }, { "customUserIdValue", Value() } }, "<absent>", "<absent>", 397 },
        { "duration a fraction", { { "duration", 2.5 } }, "<absent>", "<absent>", 397 },
        { "duration a boolean", { { "duration", true } }, "<absent>", "<absent>", 397 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        collector->clear();
        EXPECT_EQ(resolved("setPrivacyVisitorMode", { "optIn", c.parameters }), Value("optIn"));
        resolved("screen", { Value::map({ { "name", "a" } }) });
        settleTracker();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(valueOf(sent[0], "uc"), c.uc);
        EXPECT_EQ(valueOf(sent[0], "uid"), c.uid);
        // One second short of the duration the mode still holds and the next second ends it, so
        // each case starts again from none.
        clock->advance(days(c.days) - std::chrono::seconds(1));
        EXPECT_EQ(resolved("getPrivacyVisitorMode", {}), Value("optIn"));
        clock->advance(std::chrono::seconds(1));
        EXPECT_EQ(resolved("getPrivacyVisitorMode", {}), Value("none"));
    }

    // Below one day the mode set has already expired: it reads "none" at once, in place of
    // the mode before it, and hits carry "none".
    const std::vector<std::pair<std::string, Value::Map>> expired = {
        { "duration zero", { { "duration", 0 } } },
        { "duration -1", { { "duration", -1 } } },
        { "the smallest duration", { { "duration", std::numeric_limits<int32_t>::min() } } },
        { "consent, user id, duration zero", { { "visitorConsent", true }, { "customUserIdValue", "u" }, { "duration", 0 } } },
    };
    for (const auto& [label, parameters] : expired) {
        SCOPED_TRACE(label);
        collector->clear();
        // optOut first, so none below cannot be a mode left over from the previous case.
        EXPECT_EQ(resolved("setPrivacyVisitorOptout", {}), Value("optOut"));
        EXPECT_EQ(resolved("setPrivacyVisitorMode", { "optIn", parameters }), Value("none"));
        EXPECT_EQ(resolved("getPrivacyVisitorMode", {}), Value("none"));
        resolved("screen", { Value::map({ { "name", "a" } }) });
        settleTracker();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(valueOf(sent[0], "pm"), "none");
        EXPECT_EQ(valueOf(sent[0], "uid"), "<absent>");
    }
    // The longest duration holds (and does not overflow the clock).
    EXPECT_EQ(resolved("setPrivacyVisitorMode", { "optIn", Value::map({ { "duration", std::numeric_limits<int32_t>::max() } }) }), Value("optIn"));
    // 36500 days is well inside int32 max days, so the mode still holds.
    clock->advance(days(36500));
    EXPECT_EQ(resolved("getPrivacyVisitorMode", {}), Value("optIn"));

    EXPECT_EQ(resolved("setPrivacyVisitorOptout", {}), Value("optOut"));
    EXPECT_EQ(resolved("setPrivacyVisitorOptin", {}), Value("optIn"));
    // A null parameters value still sets the mode.
    EXPECT_EQ(resolved("setPrivacyVisitorMode", { "optOut", Value() }), Value("optOut"));
    resolved("enableListeners", {});
    // An unknown mode leaves optOut in force and, with listeners on, raises a warning that names
    // it.
    EXPECT_EQ(resolved("setPrivacyVisitorMode", { "later", Value::Map {} }), Value("optOut"));
    auto seen = waitForEvents("warningDidOccur");
    EXPECT_EQ(seen.back(), Value::list({ "warningDidOccur", Value::map({ { "message", "Unknown privacy mode: later" } }) }));
}

TEST_F(AtInternetModule, IncludeListsTakeOnlyTexts)
{
    resolved("setPrivacyVisitorOptout", {});
    // Only the text entries name and ch1 are kept, with 5 and null skipped; a null storage list
    // still resolves true.
    EXPECT_EQ(resolved("extendIncludeBuffer", { "optOut", Value::list({ "name", 5, Value(), "ch1" }) }), Value(true));
    EXPECT_EQ(resolved("extendIncludeStorage", { "optOut", Value() }), Value(true));
    resolved("screen", { Value::map({ { "name", "n" }, { "chapter1", "c" }, { "chapter2", "d" } }) });
    settleTracker();
    ASSERT_EQ(hits().size(), 1u);
    // In optOut the hit carries the fixed fields plus only the included name and ch1, so
    // chapter2's ch2 is left out.
    EXPECT_EQ(namesOf(hits()[0]), (std::vector<std::string> { "v", "hid", "ts", "t", "name", "ch1", "vid", "pm" }));
}

TEST_F(AtInternetModule, TheIdentifiedVisitorAndItsCategory)
{
    struct Case {
        Value identifier, category;
        std::string ivid, ivcat;
    };
    // An empty or null category sends no ivcat; a null identifier still sends ivid, as empty text.
    const std::vector<Case> cases = {
        { "reader", "gold", "reader", "gold" },
        { "reader", "", "reader", "<absent>" },
        { "reader", Value(), "reader", "<absent>" },
        { Value(), Value(), "", "<absent>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier.toJSONString() + " " + c.category.toJSONString());
        collector->clear();
        EXPECT_EQ(resolved("visitor", { c.identifier, c.category }), Value(true));
        resolved("screen", { Value::map({ { "name", "a" } }) });
        // unsetVisitor drops ivid from the next hit, so the second hit of each case has none.
        EXPECT_EQ(resolved("unsetVisitor", {}), Value(true));
        resolved("screen", { Value::map({ { "name", "b" } }) });
        settleTracker();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(valueOf(sent[0], "ivid"), c.ivid);
        EXPECT_EQ(valueOf(sent[0], "ivcat"), c.ivcat);
        EXPECT_EQ(valueOf(sent[1], "ivid"), "<absent>");
    }
    EXPECT_EQ(resolved("unsetVisitor", {}), Value(true));
}

TEST_F(AtInternetModule, EachSaleIsItsOwnHit)
{
    Value cart = Value::map({ { "id", 42 }, { "total", 9.5 }, { "lines", Value::list({ Value::map({ { "sku", "a" } }) }) } });
    Value shipping = Value::map({ { "costTaxIncluded", 4 } });
    Value payment = Value::map({ { "kind", "card" } });
    Value transaction = Value::map({ { "id", "t1" } });
    Value products = Value::list({ Value::map({ { "id", "p1" } }), "junk", Value::map({ { "id", "p2" } }), Value::map({ { "id", "p3" } }) });
    Value product = Value::map({ { "id", "p9" }, { "price", 1.25 } });
    struct Case {
        std::string method;
        Value::List arguments;
        std::string act;
        std::string ec;
    };
    // ec is the arguments as JSON with sorted keys. Non-map entries such as "junk" leave products
    // lists; add and remove reduce the cart to its id as text, so 42 becomes "42", 4.5 becomes
    // "4.5" and true is dropped; other steps keep the whole cart; a null becomes {} or [] by its
    // place.
    const std::vector<Case> cases = {
        { "salesProductsDisplay", { Value::List {} }, "productsDisplay", R"({"products":[]})" },
        { "salesProductsDisplay", { products }, "productsDisplay", R"({"products":[{"id":"p1"},{"id":"p2"},{"id":"p3"}]})" },
        { "salesProductsDisplayPage", { product }, "productsDisplayPage", R"({"product":{"id":"p9","price":1.25}})" },
        { "salesProductsAdd", { cart, product }, "productsAdd", R"({"cart":{"id":"42"},"product":{"id":"p9","price":1.25}})" },
        { "salesProductsRemove", { Value::map({ { "id", "c-7" }, { "x", 1 } }), Value() }, "productsRemove", R"({"cart":{"id":"c-7"},"product":{}})" },
        { "salesProductsAdd", { Value::map({ { "id", true } }), product }, "productsAdd", R"({"cart":{},"product":{"id":"p9","price":1.25}})" },
        { "salesProductsAdd", { Value::map({ { "id", 4.5 } }), product }, "productsAdd", R"({"cart":{"id":"4.5"},"product":{"id":"p9","price":1.25}})" },
        { "salesCartDisplay", { cart }, "cartDisplay", R"({"cart":{"id":42,"lines":[{"sku":"a"}],"total":9.5}})" },
        { "salesCartUpdate", { Value() }, "cartUpdate", R"({"cart":{}})" },
        { "salesCartDelivery", { cart, shipping }, "cartDelivery", R"({"cart":{"id":42,"lines":[{"sku":"a"}],"total":9.5},"shipping":{"costTaxIncluded":4}})" },
        { "salesCartPayment", { Value::Map {}, shipping }, "cartPayment", R"({"cart":{},"shipping":{"costTaxIncluded":4}})" },
        { "salesCartAwaitingPayments", { Value::Map {}, shipping, payment, transaction, Value() }, "cartAwaitingPayments",
            R"({"cart":{},"payment":{"kind":"card"},"products":[],"shipping":{"costTaxIncluded":4},"transaction":{"id":"t1"}})" },
        { "salesTransactionConfirmation", { Value::Map {}, shipping, payment, transaction, products }, "transactionConfirmation",
            R"({"cart":{},"payment":{"kind":"card"},"products":[{"id":"p1"},{"id":"p2"},{"id":"p3"}],"shipping":{"costTaxIncluded":4},"transaction":{"id":"t1"}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.ec);
        collector->clear();
        // Called twice with the same arguments to show that equal calls are neither merged nor
        // deduplicated.
        EXPECT_EQ(resolved(c.method, c.arguments), Value(true));
        EXPECT_EQ(resolved(c.method, c.arguments), Value(true));
        settleTracker();
        auto sent = hits();
        ASSERT_EQ(sent.size(), 2u); // two calls, two hits
        for (auto& hit : sent) {
            EXPECT_EQ(namesOf(hit), (std::vector<std::string> { "v", "hid", "ts", "t", "act", "vid", "pm", "ec" }));
            EXPECT_EQ(valueOf(hit, "t"), "sale");
            EXPECT_EQ(valueOf(hit, "act"), c.act);
            // The collector sees ec percent-encoded, so the expected JSON is encoded the same way.
            EXPECT_EQ(valueOf(hit, "ec"), platform::services::audiencePercentEncode(c.ec));
        }
        // Each hit gets its own hid even when its content is the same.
        EXPECT_NE(valueOf(sent[0], "hid"), valueOf(sent[1], "hid"));
    }
}

TEST_F(AtInternetModule, WrongArgumentKindsAreRefusedByTheRuntime)
{
    // Each call passes an argument of a kind the method does not take, so the runtime answers
    // Invalid.
    for (auto [method, arguments] : std::vector<std::pair<std::string, Value::List>> {
             { "screen", { "name" } }, { "setProp", { 1, "v", false } }, { "salesProductsDisplay", { Value::map({}) } },
             { "setLevel2", { "2" } }, { "visitor", { Value::list({}), Value() } } }) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, arguments).kind, MethodReply::Kind::Invalid);
    }
    // From the script, a number where a map is expected makes the evaluation fail.
    auto thrown = bridge->evaluateScriptAndWait("NativeModules.AtInternet.screen(42)");
    EXPECT_FALSE(thrown.ok());
    settleTracker();
    EXPECT_EQ(collector->requestCount(), 0u);
}

TEST_F(AtInternetModule, EventsFlowOnlyWhileListening)
{
    // The collector answers 503, so the send fails and errorDidOccur joins the events.
    collectorStatus = 503;
    resolved("screen", { Value::map({ { "name", "before" } }) });
    settleTracker();
    // Nothing listens before enableListeners, so the first screen's events never reach the list.
    EXPECT_TRUE(events().empty());

    // On a first launch the approval event comes before enableListeners resolves.
    auto order = evalScript("globalThis.order = [];"
                            "NativeModules.AtInternet.addListener('trackerNeedsFirstLaunchApproval', () => order.push('event'));"
                            "NativeModules.AtInternet.enableListeners().then(v => order.push('resolved ' + v)); 0");
    // Waits until both the event and the resolution are recorded, whatever order they came in.
    platform::core::MainRunLoop::runUntil([&] { return evalScript("order.length").asInteger() == 2; }, test_support::kHangCap);
    EXPECT_EQ(evalScript("order"), Value::list({ "event", "resolved true" }));

    resolved("screen", { Value::map({ { "name", "during" } }) });
    auto seen = waitForEvents("saveDidEnd");
    // After the approval, one hit yields build, send, error and save events in that order.
    EXPECT_EQ(eventNames(), (std::vector<std::string> { "trackerNeedsFirstLaunchApproval", "buildDidEnd", "sendDidEnd", "errorDidOccur", "saveDidEnd" }));
    seen = events();
    EXPECT_EQ(seen[0], Value::list({ "trackerNeedsFirstLaunchApproval", Value::map({ { "message", "Tracker needs first launch approval" } }) }));
    EXPECT_EQ((*seen[1].asList())[1]["status"], Value(1));
    EXPECT_EQ((*seen[2].asList())[1]["status"], Value(0));
    // The error message names the status the collector answered.
    EXPECT_EQ((*seen[3].asList())[1], Value::map({ { "message", "Collector answered HTTP 503" } }));

    // A second enableListeners raises no further approval, and disabling twice resolves true both
    // times.
    resolved("enableListeners", {}); // again: no second approval
    EXPECT_EQ(resolved("disableListeners", {}), Value(true));
    EXPECT_EQ(resolved("disableListeners", {}), Value(true));
    resolved("screen", { Value::map({ { "name", "after" } }) });
    settleTracker();
    // Still five: the hit sent after disableListeners adds no events.
    EXPECT_EQ(events().size(), 5u);
}

TEST_F(AtInternetModule, FirstLaunchApprovalReachesTheScriptOncePerLaunch)
{
    // The script listens, stops and listens again; a second bridge of the same launch too.
    const std::string listenTwice = "globalThis.approvals = 0; globalThis.listened = false;"
                                    "NativeModules.AtInternet.addListener('trackerNeedsFirstLaunchApproval', () => approvals++);"
                                    "(async () => {"
                                    "  const A = NativeModules.AtInternet;"
                                    "  await A.enableListeners(); await A.disableListeners(); await A.enableListeners();"
                                    "  await A.enableListeners(); listened = true;"
                                    "})(); 0";
    // Pass 0 listens twice around a stop, and pass 1 does the same on a new bridge; the approval
    // is counted once in pass 0 and never in pass 1, since it belongs to the launch and not to a
    // bridge or a listening.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first bridge" : "second bridge");
        if (run == 1) {
            stopBridge();
            bridge = platform::runtime::Bridge::create(bundle);
            bridge->flush();
        }
        evalScript(listenTwice);
        // A fixed 120 s cap covers the whole chain of awaits.
        platform::core::MainRunLoop::runUntil([&] { return evalScript("listened") == Value(true); }, std::chrono::seconds(120));
        ASSERT_EQ(evalScript("listened"), Value(true));
        // Flushed so an approval event still pending is counted before approvals is read.
        bridge->flush();
        EXPECT_EQ(evalScript("approvals"), Value(run == 0 ? 1 : 0)) << evalScript("approvals").toJSONString();
    }
}

TEST_F(AtInternetModule, ReleasedWhileTheTrackerReports)
{
    test_support::FaultServer slow;
    test_support::Fault fault;
    // Every response body trickles out as 64 bytes in 8-byte chunks with a 5 ms delay, so the
    // tracker is still sending when the bridge stops.
    fault.kind = test_support::FaultKind::SlowBody;
    fault.body = std::string(64, 'x');
    fault.chunkSize = 8;
    fault.delay = std::chrono::milliseconds(5);
    slow.setDefaultFault(fault);
    resolved("setConfigString", { "collectorURL", slow.baseUrl() });
    resolved("enableListeners", {});
    for (int i = 0; i < 10; ++i)
        resolved("touch", { Value::map({ { "name", "t" + std::to_string(i) } }) });
    // Only a weak reference is held, so it expires once nothing else keeps the module.
    std::weak_ptr<nv::AtInternet> module = bridge->module<nv::AtInternet>();
    stopBridge();
    // The module must be freed even though the ten hits are still in flight.
    platform::core::MainRunLoop::runUntil([&] { return module.expired(); }, test_support::kHangCap);
    EXPECT_TRUE(module.expired());
    settleTracker();
    // All ten hits still reach the server after the module is gone.
    EXPECT_EQ(slow.requests().size(), 10u);
}

}
}
