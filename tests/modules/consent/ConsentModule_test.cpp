/*
 * Drives the consent module through the bridge as the script would, under a virtual clock, and
 * checks what each step leaves behind: which controller is presented and when, what the screenshot
 * pixels show, how often each load's error and success callbacks fire, what getAllVendorGrants
 * resolves with, and what plistlib reads back from the user defaults file. Each test gets a fresh
 * ConsentTest fixture. Most tests call initialize() first, start a load, advance the clock until
 * the screen is served and then tap it. Timing tests change the client's service delays before
 * initializing, and those delays are reset between tests.
 */
#include "ConsentTestSupport.h"

#include "platform/core/Log.h"
#include "platform/files/UserDefaults.h"

#include <fstream>

namespace consent_test {

namespace {

// The phone preset's size in points. Probes are given in points; the landscape check that the
// width is 844 * 3 shows the bitmaps are drawn at scale 3.
constexpr double W = 390;
constexpr double H = 844;
// The exact text getAllVendorGrants resolves with after Accept all. The comparison is textual, so
// the sorted vendor and purpose keys and the absence of whitespace both matter. Every vendor and
// purpose grant is true.
const std::string allGranted = "{\"ads\":{\"purposeGrants\":{\"personalise\":true,\"store\":true},\"vendorGrant\":true},"
                               "\"audience\":{\"purposeGrants\":{\"measure\":true,\"store\":true},\"vendorGrant\":true},"
                               "\"engagement\":{\"purposeGrants\":{\"measure\":true},\"vendorGrant\":true}}";
// Same shape and order as allGranted with every grant false, as Reject all stores it.
const std::string allRefused = "{\"ads\":{\"purposeGrants\":{\"personalise\":false,\"store\":false},\"vendorGrant\":false},"
                               "\"audience\":{\"purposeGrants\":{\"measure\":false,\"store\":false},\"vendorGrant\":false},"
                               "\"engagement\":{\"purposeGrants\":{\"measure\":false},\"vendorGrant\":false}}";

// Fails the check (printing the reply's JSON) unless the promise resolved. A non-text value
// becomes "<not text>", so string comparisons fail visibly instead of dereferencing nothing.
std::string resolvedText(const MethodReply& reply)
{
    EXPECT_EQ(reply.kind, MethodReply::Kind::Resolved) << reply.value.toJSONString();
    return reply.value.asString() ? *reply.value.asString() : std::string("<not text>");
}

}

TEST_F(ConsentTest, MessageIsShownOverTheFullScreenAndAcceptAllSucceedsOnce)
{
    initialize();
    auto calls = loadMessage();
    // With the default delays the screen is ready 300 ms after the load, so it is absent at 299 ms
    // and present after one more millisecond.
    advance(299ms);
    EXPECT_FALSE(presented()) << "the screen is ready 0.1 + 0.2 s after the load";
    advance(1ms);
    auto screen = std::dynamic_pointer_cast<services::ConsentMessageController>(presented());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->modalPresentationStyle(), ui::ModalPresentationStyle::OverFullScreen);
    EXPECT_TRUE(screen->isBeingPresented()) << "animated";
    // isUIReady only turns true once the animated presentation has run its full duration.
    advance(ui::ViewController::presentationDuration);
    EXPECT_TRUE(module()->isUIReady());

    auto shot = screenshot("consent-message");
    // The app below shows through 40% black; the panel is white; the buttons halve its bottom.
    EXPECT_TRUE(near(shot.pixelAtPoint({ 20, 20 }), overWhite(services::consent_colors::dimming)));
    // The panel's top edge is at H - 240. Probes 2 points either side of it separate the dimmed
    // app from the panel. The buttons fill the bottom 64 points, split at W / 2, with the
    // secondary one on the left and the primary on the right.
    EXPECT_TRUE(near(shot.pixelAtPoint({ 20, H - 240 - 2 }), overWhite(services::consent_colors::dimming)));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 5, H - 240 + 2 }), services::consent_colors::panel));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 5, H - 64 - 2 }), services::consent_colors::panel));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 5, H - 60 }), services::consent_colors::secondaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ W / 2 - 3, H - 5 }), services::consent_colors::secondaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ W / 2 + 3, H - 5 }), services::consent_colors::primaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ W - 5, H - 60 }), services::consent_colors::primaryButton));
    // darkPixels uses its default threshold of 128 here; the title band starts 24 points below the
    // panel's top.
    EXPECT_GT(darkPixels(shot, { 16, H - 240 + 24, W - 32, 40 }), 200) << "the title is drawn";
    EXPECT_GT(darkPixels(shot, { 0, H - 64, W / 2, 64 }), 100) << "\"Reject all\" is drawn";

    // Middle of the right-hand (primary) button, which is Accept all.
    tap({ W * 3 / 4, H - 32 });
    EXPECT_FALSE(presented()) << "dismissed when the client reports the UI finished";
    EXPECT_EQ(calls->successCount(), 1);
    EXPECT_EQ(calls->errorCount(), 0);
    // One entry per callback call, so { 0 } means exactly one call carrying no arguments.
    EXPECT_EQ(calls->argumentCounts, std::vector<size_t> { 0 }) << "no arguments";
    EXPECT_FALSE(module()->isUIReady());
    advance(5s);
    EXPECT_EQ(calls->errorCount(), 0) << "the timer no longer matters once the screen is shown";
    // Grants are read after the screen is gone, so the decision has been kept by the module.
    EXPECT_EQ(resolvedText(grants()), allGranted);
    auto defaults = consentDefaultsByPlistlib();
    // The stored key is "consent." + account + "." + property. Sorted keys put grants before uuid;
    // only the uuid's opening quote is matched because its value varies.
    EXPECT_NE(defaults.find("\"consent.22.nuvarel.example\":{\"grants\":" + allGranted + ",\"uuid\":\""), std::string::npos) << defaults;
}

TEST_F(ConsentTest, RejectAllOnTheMessageStoresEveryGrantRefused)
{
    initialize();
    auto calls = loadMessage();
    advance(1s);
    ASSERT_TRUE(presented());
    // Middle of the left-hand (secondary) button, which is Reject all.
    tap({ W / 4, H - 32 });
    EXPECT_FALSE(presented());
    EXPECT_EQ(calls->successCount(), 1);
    EXPECT_EQ(resolvedText(grants()), allRefused);
    auto defaults = consentDefaultsByPlistlib();
    // The leading "{" makes this the first consent key in plistlib's sorted output.
    EXPECT_NE(defaults.find("{\"consent.22.nuvarel.example\":{\"grants\":" + allRefused + ",\"uuid\":\""), std::string::npos) << defaults;

    // A stored consent is reported without a screen; the uuid stays across decisions.
    auto again = loadMessage();
    // One answer delay (100 ms) is enough: with a consent stored, success comes without waiting
    // for a screen.
    advance(100ms);
    EXPECT_EQ(again->successCount(), 1);
    EXPECT_FALSE(presented());
    advance(5s);
    EXPECT_EQ(again->errorCount(), 0);
}

TEST_F(ConsentTest, PrivacyManagerStartsFromTheStoredGrantsAndSavesTheToggles)
{
    initialize();
    auto calls = loadPrivacyManager(Value("view-4711"));
    advance(1s);
    auto screen = std::dynamic_pointer_cast<services::PrivacyManagerController>(presented());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewId(), "view-4711");
    // Rows run audience, ads, engagement from the top. Nothing is stored yet, so every toggle
    // starts off.
    for (auto vendor : { "audience", "ads", "engagement" })
        EXPECT_FALSE(screen->isVendorOn(vendor)) << vendor << ": off without stored grants";

    auto shot = screenshot("privacy-manager");
    EXPECT_TRUE(near(shot.pixelAtPoint({ 3, 3 }), services::consent_colors::titleBar));
    EXPECT_GT(darkPixels(shot, { 16, 0, W / 2, 64 }), 200) << "\"Privacy settings\"";
    // A threshold of 160 also counts the view id's lighter text.
    EXPECT_GT(darkPixels(shot, { W / 2, 0, W / 2 - 16, 64 }, 160), 50) << "the view id";
    for (int row = 0; row < 3; ++row) {
        // Rows start under the 64-point title bar and are 56 points tall. For example, row 2's
        // middle is 64 + 112 + 28 = 204, and its toggle is probed at W - 41 = 349.
        double middle = 64 + 56 * row + 28;
        EXPECT_TRUE(near(shot.pixelAtPoint({ W - 16 - 25, middle }), services::consent_colors::toggleOff)) << "row " << row;
        EXPECT_GT(darkPixels(shot, { 16, middle - 20, 150, 40 }), 50) << "vendor name in row " << row;
    }
    // 100 points below the last row the screen is opaque white, unlike the message's dimmed
    // backdrop.
    EXPECT_TRUE(near(shot.pixelAtPoint({ W / 2, 64 + 56 * 3 + 100 }), graphics::Color::white())) << "opaque white";
    // Three equal buttons: the first two are secondary and the last is primary.
    EXPECT_TRUE(near(shot.pixelAtPoint({ 3, H - 3 }), services::consent_colors::secondaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ W / 3 + 3, H - 3 }), services::consent_colors::secondaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 2 * W / 3 + 3, H - 3 }), services::consent_colors::primaryButton));

    tap({ W / 2, 64 + 28 }); // audience
    EXPECT_TRUE(screen->isVendorOn("audience"));
    // Two taps on the same row return it to off, so only audience ends up on.
    tap({ W / 2, 64 + 56 + 28 }); // ads on, then off again
    tap({ W / 2, 64 + 56 + 28 });
    EXPECT_FALSE(screen->isVendorOn("ads"));
    auto toggled = screenshot("privacy-manager-audience-on");
    EXPECT_TRUE(near(toggled.pixelAtPoint({ W - 16 - 25, 64 + 28 }), services::consent_colors::toggleOn));
    EXPECT_TRUE(near(toggled.pixelAtPoint({ W - 16 - 25, 64 + 56 + 28 }), services::consent_colors::toggleOff));
    // Toggling alone calls nothing; only a button finishes the load.
    EXPECT_EQ(calls->successCount(), 0);

    // Middle third of the bottom bar, which is Save.
    tap({ W / 2, H - 32 }); // Save
    EXPECT_FALSE(presented());
    EXPECT_EQ(calls->successCount(), 1);
    // Only the audience vendor and its purposes are granted, matching the toggles at Save.
    const std::string saved = "{\"ads\":{\"purposeGrants\":{\"personalise\":false,\"store\":false},\"vendorGrant\":false},"
                              "\"audience\":{\"purposeGrants\":{\"measure\":true,\"store\":true},\"vendorGrant\":true},"
                              "\"engagement\":{\"purposeGrants\":{\"measure\":false},\"vendorGrant\":false}}";
    EXPECT_EQ(resolvedText(grants()), saved);
    EXPECT_NE(consentDefaultsByPlistlib().find(saved), std::string::npos);

    // Shown again, even with a consent stored, from what was saved.
    auto again = loadPrivacyManager(Value());
    advance(1s);
    auto second = std::dynamic_pointer_cast<services::PrivacyManagerController>(presented());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->viewId(), "") << "a null view id is empty";
    EXPECT_TRUE(second->isVendorOn("audience"));
    EXPECT_FALSE(second->isVendorOn("engagement"));
    // Right third of the bottom bar, which is Accept all; it overrides the saved toggles.
    tap({ 5 * W / 6, H - 32 }); // Accept all
    EXPECT_EQ(again->successCount(), 1);
    EXPECT_EQ(resolvedText(grants()), allGranted);
}

// Renders through ui::render rather than screenshot() so a drawing failure is reported through the
// status instead of being lost.
TEST_F(ConsentTest, AViewIdCairoCannotDrawIsShownWithAReplacementCharacter)
{
    initialize();
    // "pm-\uFFFF", as the script passes it.
    auto calls = loadPrivacyManager(Value("pm-\xEF\xBF\xBF"));
    advance(1s);
    ASSERT_TRUE(presented());
    window->layoutIfNeeded();
    ui::Bitmap shot;
    auto status = ui::render(*window, 0, shot);
    ASSERT_TRUE(status.ok()) << status.error().description;
    EXPECT_GT(darkPixels(shot, { 16, 0, W / 2, 64 }), 200) << "\"Privacy settings\"";
    EXPECT_GT(darkPixels(shot, { W / 2, 0, W / 2 - 16, 64 }, 160), 50) << "the view id";
    // The first vendor row starts 8 points under the 64-point title bar.
    EXPECT_GT(darkPixels(shot, { 16, 64 + 8, 150, 40 }), 50) << "the first vendor";
    tap({ W / 2, H - 32 }); // Save
    EXPECT_EQ(calls->successCount(), 1);
}

TEST_F(ConsentTest, ClearAllConsentDataRemovesEveryConsentKeyAndWorksBeforeInitializing)
{
    auto& defaults = platform::files::UserDefaults::standard();
    // Another account's key, which must go as well; the plain key reading.lastPage must stay.
    ASSERT_TRUE(defaults.set("consent.7.other.property", platform::files::PropertyValue::Map { { "uuid", "x" } }));
    ASSERT_TRUE(defaults.set("reading.lastPage", 12));
    // Called before initializeConsentManager, so clearing needs no client.
    call("clearAllConsentData", {});
    EXPECT_EQ(consentDefaultsByPlistlib(), "{}\n");
    EXPECT_EQ(defaults.integer("reading.lastPage"), 12);

    initialize();
    loadMessage();
    advance(1s);
    tap({ W * 3 / 4, H - 32 });
    EXPECT_NE(consentDefaultsByPlistlib(), "{}\n");
    call("clearAllConsentData", {});
    EXPECT_EQ(consentDefaultsByPlistlib(), "{}\n");
    // Grants read null afterwards, so nothing of the cleared consent is served from memory.
    EXPECT_EQ(resolvedText(grants()), "null");
}

TEST_F(ConsentTest, AScreenNotReadyWithinThreeSecondsFailsTheLoadAndIsNeverShown)
{
    // The answer comes at 0.5 s and the screen 3 s later, at 3.5 s, past the module's 3 s limit.
    services::ConsentClient::setServiceDelays(500ms, 3s);
    initialize();
    auto calls = loadMessage();
    advance(2999ms);
    EXPECT_EQ(calls->errorCount(), 0);
    // The error fires at exactly 3000 ms.
    advance(1ms);
    EXPECT_EQ(calls->errorCount(), 1);
    EXPECT_TRUE(module()->hasTimedOut());
    // This moves to 4 s, past the 3.5 s readiness, which must now be ignored.
    advance(1s);
    EXPECT_FALSE(presented()) << "ready at 3.5 s, after the time-out";
    EXPECT_EQ(calls->errorCount(), 1);
    EXPECT_EQ(calls->successCount(), 0);
}

TEST_F(ConsentTest, AServiceSlowerThanTheMessageTimeoutFailsTheLoadOnce)
{
    // A 1.5 s answer overruns the client's 1 s message timeout (see setMessageTimeout in the
    // journal test).
    services::ConsentClient::setServiceDelays(1500ms, 100ms);
    initialize();
    auto calls = loadMessage();
    advance(999ms);
    EXPECT_EQ(calls->errorCount(), 0);
    advance(1ms);
    EXPECT_EQ(calls->errorCount(), 1) << "the client's error at its 1.0 s message timeout";
    advance(5s);
    EXPECT_EQ(calls->errorCount(), 1);
    EXPECT_FALSE(presented());
}

TEST_F(ConsentTest, ASecondLoadReplacesTheFirstAndAnEarlierTimerLeavesItAlone)
{
    // A load's screen is ready 0.5 + 1.5 = 2 s after it starts.
    services::ConsentClient::setServiceDelays(500ms, 1500ms);
    initialize();
    auto first = loadMessage();
    advance(1s);
    auto second = loadMessage(); // at 1 s: its screen is ready at 3 s, as the first load's timer fires
    // The first load would have been ready at 2 s but was replaced at 1 s. The second is ready at
    // 3 s, the same moment the first load's time-out fires.
    advance(1999ms);
    EXPECT_FALSE(presented());
    advance(1ms);
    ASSERT_TRUE(presented()) << "the first load's screen was never served";
    EXPECT_EQ(second->errorCount(), 0) << "the first load's timer (at 3 s) acts only on the first load";
    // Lets the presentation animation finish before the tap.
    advance(1s);
    tap({ W * 3 / 4, H - 32 });
    EXPECT_EQ(second->successCount(), 1);
    advance(5s);
    EXPECT_EQ(first->errorCount() + first->successCount(), 0) << "a replaced load's callbacks are never called";
    EXPECT_EQ(second->errorCount(), 0);
}

TEST_F(ConsentTest, ConsentReadyWithNoPendingLoadCallsNothing)
{
    initialize();
    auto calls = loadMessage();
    advance(1s);
    tap({ W * 3 / 4, H - 32 });
    ASSERT_EQ(calls->successCount(), 1);
    // Both are called directly after the load has already succeeded. With no pending load, neither
    // may reach a callback.
    module()->onConsentReady({});
    module()->onError(core::Error("test", 1, "late"));
    // Drains anything the two calls might have posted to the main queue before counting.
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(calls->successCount(), 1);
    EXPECT_EQ(calls->errorCount(), 0);
    EXPECT_FALSE(module()->isUIReady());
}

TEST_F(ConsentTest, WithoutAClientLoadsFailAtOnceAndGrantsReject)
{
    // No initialize: the error arrives while load() waits on the module queue, with no clock
    // advance.
    auto message = loadMessage();
    EXPECT_EQ(message->errorCount(), 1);
    auto manager = loadPrivacyManager();
    EXPECT_EQ(manager->errorCount(), 1);
    auto reply = grants();
    ASSERT_EQ(reply.kind, MethodReply::Kind::Rejected);
    EXPECT_EQ(reply.value["code"], Value("Error"));
    EXPECT_EQ(reply.value["message"], Value("Consent manager is not initialized"));
    // Later time passing adds no calls, so each load failed exactly once.
    advance(5s);
    EXPECT_EQ(message->errorCount() + manager->errorCount(), 2);
    EXPECT_FALSE(presented());
}

TEST_F(ConsentTest, GrantsWithNoConsentStoredAreNull)
{
    initialize();
    EXPECT_EQ(resolvedText(grants()), "null");
}

TEST_F(ConsentTest, TheClientRefusesBadPropertyNamesAndAccounts)
{
    struct Case {
        int64_t account;
        Value property;
        bool made;
    };
    // Letters, digits, dots and a URL-like name with a scheme, port, path and hyphen are accepted.
    // Empty, null, space, underscore and the escaped-byte name are refused, and the account must
    // be positive.
    const Case cases[] = {
        { 22, Value("nuvarel.example"), true },
        { 1, Value("https://a.b:8080/x-y"), true },
        { 22, Value("Nuvarel2"), true },
        { 22, Value(""), false },
        { 22, Value(), false },
        { 22, Value("with space"), false },
        { 22, Value("under_score"), false },
        { 22, Value("caf\xc3\xa9"), false },
        { 0, Value("nuvarel.example"), false },
        { -5, Value("nuvarel.example"), false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.property.toJSONString() + " account " + std::to_string(c.account));
        // Each case starts from a working client, so a refusal must also drop the earlier client.
        initialize(22, "nuvarel.example");
        ASSERT_TRUE(module()->consentManager());
        core::LogCapture log;
        call("initializeConsentManager", { Value(c.account), c.property });
        EXPECT_EQ(bool(module()->consentManager()), c.made);
        bool warned = false;
        // Any warning line containing the message counts.
        for (auto& [level, line] : log.entries())
            warned |= level == core::LogLevel::Warning && line.find("Consent client not made") != std::string::npos;
        EXPECT_EQ(warned, !c.made);
        if (!c.made) {
            // The refused call left no client behind, so a load fails at once.
            EXPECT_EQ(loadMessage()->errorCount(), 1) << "no earlier client is used";
        }
    }
}

TEST_F(ConsentTest, TheClientIsMadeAsTheModuleAsksAndLoadsAreJournaled)
{
    initialize(22, "nuvarel.example");
    loadMessage();
    loadPrivacyManager(Value("pm-9"));
    advance(1s);
    // The journal records the client calls in order; SetUp cleared it.
    auto entries = platform::core::CallJournal::shared().entries();
    std::vector<std::string> expected = {
        "Consent.make 22 \"nuvarel.example\" {\"gdpr\":{},\"ios14\":{}} \"prod\"",
        "Consent.setMessageTimeout 1",
        "Consent.loadMessage \"\"",
        "Consent.loadPrivacyManager \"pm-9\" \"\"",
    };
    EXPECT_EQ(entries, expected);
    // The privacy manager load replaced the message load, so its controller is the one presented.
    EXPECT_TRUE(std::dynamic_pointer_cast<services::PrivacyManagerController>(presented())) << "only the newest load is served";
}

TEST_F(ConsentTest, ARefusedPresentationCallsTheErrorCallback)
{
    initialize();
    // The top-most controller is mid-presentation: the platform refuses another.
    auto other = std::make_shared<ui::ViewController>();
    auto calls = loadMessage();
    advance(299ms);
    // Presented 1 ms before the consent screen becomes ready at 300 ms.
    root->presentViewController(other, true);
    advance(1ms);
    EXPECT_EQ(calls->errorCount(), 1);
    EXPECT_EQ(presented(), other);
    // A refused presentation leaves the module not ready.
    EXPECT_FALSE(module()->isUIReady());
}

TEST_F(ConsentTest, UIFinishedDismissesOnlyTheModulesOwnScreen)
{
    initialize();
    auto calls = loadMessage();
    advance(1s);
    auto screen = std::dynamic_pointer_cast<services::ConsentMessageController>(presented());
    ASSERT_TRUE(screen);
    // Someone else takes the screen away and presents their own.
    root->dismissViewControllerAnimated(false);
    auto other = std::make_shared<ui::ViewController>();
    root->presentViewController(other, false);
    // Fires Accept all directly, because the button is no longer on screen to tap.
    screen->acceptAllButton()->sendAction();
    advance(1s);
    // The module's dismissal on UI finished must not remove a controller it did not present.
    EXPECT_EQ(presented(), other);
    EXPECT_EQ(calls->successCount(), 1);
}

TEST_F(ConsentTest, TheModuleGoingAwayLeavesItsTimersAndScreensHarmless)
{
    initialize();
    auto calls = loadMessage();
    advance(100ms);
    // Invalidated 100 ms in, before the screen is ready at 300 ms; timers that fire later must do
    // nothing.
    bridge->invalidate();
    bridge.reset();
    advance(5s);
    EXPECT_EQ(calls->errorCount() + calls->successCount(), 0);
    EXPECT_FALSE(presented());
}

}

namespace consent_test {

// What another program may have left in the user defaults: unusable entries read as no
// consent or are skipped; the user defaults repair text that is not UTF-8 (U+FFFD), so the
// grants still encode.
TEST_F(ConsentTest, StoredConsentIsReadDefensively)
{
    struct Case {
        const char* name;
        std::string entry;
        std::string grants;
    };
    // Wraps one entry as the value of consent.22.nuvarel.example in a complete XML plist.
    auto plist = [](const std::string& entry) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>consent.22.nuvarel.example</key>"
            + entry + "</dict></plist>\n";
    };
    // Each case gives the raw entry and the grants text it must read as. In the mixed case, ads (a
    // string) and measure (an integer) are dropped while store = false is kept.
    const Case cases[] = {
        { "not a dictionary", "<string>yes</string>", std::string("null") },
        { "grants not a dictionary", "<dict><key>uuid</key><string>u</string><key>grants</key><array/></dict>", std::string("null") },
        { "no uuid", "<dict><key>grants</key><dict/></dict>", std::string("null") },
        { "entries of the wrong kind skipped",
            "<dict><key>uuid</key><string>u</string><key>grants</key><dict>"
            "<key>ads</key><string>on</string>"
            "<key>audience</key><dict><key>vendorGrant</key><true/><key>purposeGrants</key><dict><key>measure</key><integer>1</integer>"
            "<key>store</key><false/></dict></dict></dict></dict>",
            std::string("{\"audience\":{\"purposeGrants\":{\"store\":false},\"vendorGrant\":true}}") },
        { "a vendor that is not UTF-8",
            "<dict><key>uuid</key><string>u</string><key>grants</key><dict><key>ad\xff</key><dict><key>vendorGrant</key><true/></dict></dict></dict>",
            std::string("{\"ad\xef\xbf\xbd\":{\"purposeGrants\":{},\"vendorGrant\":true}}") },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home each time: the user defaults read their file once per home.
        home = std::make_unique<test_support::TempHome>();
        fs::create_directories(defaultsPath().parent_path());
        // The file is written before initialize so the module's first read sees it.
        std::ofstream(defaultsPath(), std::ios::binary) << plist(c.entry);
        initialize();
        EXPECT_EQ(resolvedText(grants()), c.grants);
    }
}

}

namespace consent_test {

TEST_F(ConsentTest, TheMessageFollowsARotation)
{
    initialize();
    loadMessage();
    advance(1s);
    ASSERT_TRUE(presented());
    ui::Application::shared().rotate(ui::InterfaceOrientation::LandscapeLeft, false);
    advance(1s);
    auto shot = screenshot("consent-message-landscape");
    // Landscape swaps the points to 844 wide and 390 tall at scale 3.
    ASSERT_EQ(shot.width(), 844 * 3);
    // The same layout in landscape: the panel top is at 390 - 240, and the buttons split at 844 /
    // 2.
    EXPECT_TRUE(near(shot.pixelAtPoint({ 20, 390 - 240 - 2 }), overWhite(services::consent_colors::dimming)));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 5, 390 - 240 + 2 }), services::consent_colors::panel));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 844 / 2 - 3, 390 - 5 }), services::consent_colors::secondaryButton));
    EXPECT_TRUE(near(shot.pixelAtPoint({ 844 - 5, 390 - 5 }), services::consent_colors::primaryButton));
}

}
