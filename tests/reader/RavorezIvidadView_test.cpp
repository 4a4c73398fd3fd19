/*
 * Checks how colour texts become view background colours, first by calling hexStringToColor and
 * the manager's set_color directly, then through a script bridge that creates and updates a
 * RavorezIvidadView. Both tests run the same table, so the direct parser and the script property
 * path must agree on every text, including the texts that give no colour.
 */
#include "reader/RavorezIvidadViewManager.h"

#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "platform/ui/View.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;
using platform::ui::Color;

// Gives the bridge an empty source URL; every script the test runs is passed in through
// evaluateScriptAndWait.
class InlineBundle final : public runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(runtime::Bridge&) override { return {}; }
};

// Divides in float and then widens to double, so expected channels match a parser that works in
// single precision; the check after the loop shows that for 0x34 the double quotient differs.
double channel(unsigned value) { return static_cast<double>(static_cast<float>(value) / 255.0f); }
Color rgb(unsigned r, unsigned g, unsigned b) { return { channel(r), channel(g), channel(b), 1 }; }

// An empty color means the view should end up with no background colour at all.
struct ColorCase {
    const char* text;
    std::optional<Color> color;
};

// These expected colours record the parser's current reading of prefixed, short, long,
// repeated-prefix and non-hex texts.
const ColorCase colorCases[] = {
    { "#FF0000", Color { 1, 0, 0, 1 } },
    { "00ff00", Color { 0, 1, 0, 1 } },
    { "#F00", rgb(0, 15, 0) },
    { "#12345678", rgb(0x34, 0x56, 0x78) },
    { "##0000FF", Color { 0, 0, 1, 1 } },
    { "0x#00#FF#00", Color { 0, 1, 0, 1 } },
    { "  #ff8000 trailing", rgb(0xff, 0x80, 0) },
    { "blue", rgb(0, 0, 11) },
    { "123456789abc", rgb(0xff, 0xff, 0xff) },
    { "zz", std::nullopt },
    { "", std::nullopt },
    { "#", std::nullopt },
    { "-12", std::nullopt },
};

TEST(RavorezIvidadView, HexTextsReadAsColours)
{
    for (auto& c : colorCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nv::hexStringToColor(c.text), c.color);
    }
    // Single precision, not double: 0x34 / 255 differs between the two.
    EXPECT_NE(nv::hexStringToColor("340000")->r, 0x34 / 255.0);

    // The setter colours the view it is given and clears it without a value.
    nv::RavorezIvidadViewManager manager;
    ui::View view;
    ui::View defaultView;
    // The third view is passed only to show that set_color leaves it untouched.
    manager.set_color("#00ff00", view, defaultView);
    EXPECT_EQ(view.backgroundColor(), (Color { 0, 1, 0, 1 }));
    EXPECT_FALSE(defaultView.backgroundColor());
    manager.set_color(std::nullopt, view, defaultView);
    EXPECT_FALSE(view.backgroundColor());
}

TEST(RavorezIvidadView, TheScriptSetsTheColourProperty)
{
    // Binds the run loop first, so that the runUntilIdle calls in settle drain work queued for
    // this thread.
    core::MainRunLoop::bindToCurrentThread();
    auto delegate = std::make_shared<InlineBundle>();
    auto bridge = runtime::Bridge::create(delegate);
    // A run-loop pass can queue more bridge work, so this flushes again until runUntilIdle reports
    // that no tasks ran.
    auto settle = [&] {
        do {
            bridge->flush();
        } while (core::MainRunLoop::runUntilIdle() > 0);
    };
    auto eval = [&](const std::string& source) {
        auto result = bridge->evaluateScriptAndWait(source);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description);
        settle();
        // A failed evaluation yields an empty Value, so asInteger gives tag 0 below and the ASSERT
        // stops the test instead of using a null view.
        return result.valueOr(core::Value());
    };

    auto tag = eval("UIManager.createView('RavorezIvidadView', {color: '#FF0000'})").asInteger().value_or(0);
    auto view = bridge->viewForTag(tag);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->backgroundColor(), (Color { 1, 0, 0, 1 }));

    for (auto& c : colorCases) {
        SCOPED_TRACE(c.text);
        // toJSONString turns the text into a quoted and escaped JavaScript string literal, so
        // texts such as "" or "##0000FF" are passed verbatim.
        eval("UIManager.updateView(" + std::to_string(tag) + ", {color: " + core::Value(c.text).toJSONString() + "})");
        EXPECT_EQ(view->backgroundColor(), c.color);
    }

    // Clearing the property clears the colour; so does a text without digits after a colour.
    eval("UIManager.updateView(" + std::to_string(tag) + ", {color: '#0000ff'})");
    EXPECT_TRUE(view->backgroundColor());
    eval("UIManager.updateView(" + std::to_string(tag) + ", {color: null})");
    EXPECT_FALSE(view->backgroundColor());

    // A wrong kind of value is a script error, not a crash.
    auto result = bridge->evaluateScriptAndWait("try { UIManager.updateView(" + std::to_string(tag) + ", {color: 5}); 'no error' } catch (e) { e.message }");
    // The try/catch makes evaluation succeed either way; only the returned value shows whether
    // updateView threw.
    ASSERT_TRUE(result.ok());
    EXPECT_NE(result.valueOr(core::Value()), core::Value("no error"));

    // Invalidates the bridge, then drains the run loop so that teardown work finishes inside the
    // test.
    bridge->invalidate();
    core::MainRunLoop::runUntilIdle();
}

}
