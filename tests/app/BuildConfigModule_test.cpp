/*
 * Starts a script bridge whose delegate returns an empty source URL. It then asks the script for
 * every string-valued constant of its build-config native module, as key/value pairs sorted by
 * key, and checks them against BuildConfig::env(). A std::map iterates its keys in sorted order,
 * so for these plain-letter keys both lists come out in the same order.
 */
#include "app/BuildConfig.h"

#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

class InlineBundle final : public runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(runtime::Bridge&) override { return {}; }
};

}

TEST(BuildConfigModule, TheScriptSeesTheWholeTableAsConstants)
{
    core::MainRunLoop::bindToCurrentThread();
    auto delegate = std::make_shared<InlineBundle>();
    auto bridge = runtime::Bridge::create(delegate);
    auto result = bridge->evaluateScriptAndWait(R"(
        const c = NativeModules.NuvarelBuildConfig;
        JSON.stringify(Object.keys(c).filter(k => typeof c[k] === 'string').sort().map(k => [k, c[k]]));
    )");
    ASSERT_TRUE(result.ok()) << result.error().description;
    core::Value::List expected;
    for (auto& [key, value] : nv::BuildConfig::env()) {
        core::Value::List pair;
        pair.emplace_back(key);
        pair.emplace_back(value);
        expected.emplace_back(std::move(pair));
    }
    EXPECT_EQ(core::Value::parseJSON(*result->asString()), core::Value(expected));
    // The bridge is invalidated before it and its delegate go out of scope at the end of the test.
    bridge->invalidate();
}
