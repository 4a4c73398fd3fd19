/*
 * Exercises the module from script on the bridge: calls through NativeModules, pushes callback and
 * promise results onto globalThis.outcome, and reads the array back as JSON text. settle() waits
 * through the module queue, the main run loop and the JS thread in turn, so asynchronous results
 * have arrived before they are compared.
 */
#include "ConsentTestSupport.h"

namespace consent_test {

namespace {

// Adds script evaluation to the ConsentTest fixture.
class ConsentScriptTest : public ConsentTest {
protected:
    Value eval(const std::string& source)
    {
        auto result = bridge->evaluateScriptAndWait(source);
        EXPECT_TRUE(result.ok()) << source << ": " << (result.ok() ? "" : result.error().description);
        // A failed evaluation is reported without stopping the test and yields a null Value.
        return result.valueOr(Value());
    }
    // Runs script and lets everything it started on the module's queue, the main queue and
    // the JS thread settle.
    Value settle(const std::string& source = "0")
    {
        eval(source);
        waitForModuleQueue();
        // Flushes the bridge before and after the main run loop so callbacks the main queue posts
        // also reach the script.
        bridge->flush();
        core::MainRunLoop::runUntilIdle();
        bridge->flush();
        return eval("JSON.stringify(globalThis.outcome)");
    }
};

}

TEST_F(ConsentScriptTest, TheScriptLoadsTheMessageAndReadsTheGrants)
{
    eval("globalThis.outcome = []; globalThis.C = NativeModules.NuvarelRnSourcepointWrapper;");
    // No consent is stored yet, so the grants resolve as "null"; the load has not been served.
    EXPECT_EQ(settle("C.initializeConsentManager(22, 'nuvarel.example');"
                     "C.getAllVendorGrants().then(g => outcome.push('grants ' + g));"
                     "C.loadMessage((...a) => outcome.push('error ' + a.length), (...a) => outcome.push('success ' + a.length));"),
        Value("[\"grants null\"]"));
    advance(1s);
    ASSERT_TRUE(presented());
    // Right half of the bottom bar, which is Accept all.
    tap({ 300, 844 - 32 });
    EXPECT_EQ(settle("C.getAllVendorGrants().then(g => outcome.push(JSON.parse(g).audience.purposeGrants.store));"),
        Value("[\"grants null\",\"success 0\",true]"));
}

TEST_F(ConsentScriptTest, WrongArgumentKindsThrowAndNullTextsAreEmpty)
{
    eval("globalThis.outcome = []; globalThis.C = NativeModules.NuvarelRnSourcepointWrapper;");
    // A string account, a numeric property, non-function callbacks, a numeric view id and a
    // missing argument each make the call throw.
    for (auto call : { "C.initializeConsentManager('22', 'nuvarel.example')", "C.initializeConsentManager(22, 5)",
             "C.loadMessage(1, 2)", "C.loadGDPRPrivacyManager(7, () => 0, () => 0)", "C.initializeConsentManager(22)" }) {
        SCOPED_TRACE(call);
        auto result = bridge->evaluateScriptAndWait(call);
        EXPECT_FALSE(result.ok());
    }
    waitForModuleQueue();
    EXPECT_FALSE(module()->consentManager()) << "nothing made by a refused call";

    // A null property name is empty, which the client refuses; a null view id is empty.
    settle("C.initializeConsentManager(22, null)");
    EXPECT_FALSE(module()->consentManager());
    settle("C.initializeConsentManager(22, 'nuvarel.example');"
           "C.loadGDPRPrivacyManager(null, () => outcome.push('error'), () => outcome.push('success'))");
    advance(1s);
    auto screen = std::dynamic_pointer_cast<services::PrivacyManagerController>(presented());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewId(), "");
}

}
