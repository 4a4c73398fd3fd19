/*
 * Checks where a Label draws its text and how large it measures, that text cairo cannot draw
 * becomes replacement characters without breaking later drawing, and which touches run a Button's
 * action. darkColumns scans a rendered bitmap column by column for opaque pixels with every
 * channel under 100, and returns the first and last column that holds one. onWhite puts a view on
 * a white canvas with margins equal to the frame's origin, so dark pixels can only come from the
 * view's drawing. ButtonTest drives touches through TouchSynthesizer and moves time forward with
 * the fixture's clock, which is how the touch events get delivered.
 */
#include "UITestSupport.h"

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TextDrawing.h"
#include "platform/ui/TouchSynthesizer.h"

#include <cairo.h>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

// The columns (in points) that hold dark pixels, first and last; {-1, -1} for none.
std::pair<int, int> darkColumns(const Bitmap& bitmap)
{
    int first = -1, last = -1;
    for (int x = 0; x < bitmap.width(); ++x) {
        for (int y = 0; y < bitmap.height(); ++y) {
            auto p = bitmap.pixelAt(x, y);
            // A column counts as dark once one pixel passes; break moves on to the next column, so
            // each column is tested at most until its first hit.
            if (p.a > 0 && p.r < 100 && p.g < 100 && p.b < 100) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return { first, last };
}

std::shared_ptr<View> onWhite(std::shared_ptr<View> view, Rect frame)
{
    // The canvas adds a right and bottom margin equal to the frame's origin; frame (0, 0, 300, 40)
    // gives a 300 x 40 canvas.
    auto canvas = std::make_shared<View>(Rect(0, 0, frame.x * 2 + frame.width, frame.y * 2 + frame.height));
    canvas->setBackgroundColor(Color::white());
    view->setFrame(frame);
    canvas->addSubview(view);
    return canvas;
}

}

TEST(Label, TextIsDrawnWhereItsAlignmentPutsIt)
{
    struct Case {
        TextAlignment alignment;
        double minStart;
        double maxEnd;
    };
    // In a 300-point wide label; "Accept all" at 17 points is about 85 points wide.
    const Case cases[] = {
        { TextAlignment::Left, 0, 100 },
        { TextAlignment::Center, 100, 200 },
        { TextAlignment::Right, 200, 300 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.alignment));
        auto label = std::make_shared<Label>("Accept all");
        label->setTextAlignment(c.alignment);
        auto canvas = onWhite(label, { 0, 0, 300, 40 });
        auto bitmap = renderView(*canvas, 1);
        auto [first, last] = darkColumns(bitmap);
        ASSERT_GE(first, 0) << "nothing drawn";
        // Rendering at scale 1 makes columns points, so the bounds compare directly with the
        // 300-point label.
        EXPECT_GE(first, c.minStart);
        EXPECT_LE(last, c.maxEnd);
        // A span over 60 points shows that the whole phrase was drawn, not one stray glyph.
        EXPECT_GT(last - first, 60);
    }
}

TEST(Label, SizeFollowsTheTextAndEmptyTextDrawsNothing)
{
    auto shortLabel = std::make_shared<Label>("Save");
    auto longLabel = std::make_shared<Label>("We value your privacy");
    // The long text must be more than three times as wide, so the size follows the text rather
    // than a fixed minimum.
    EXPECT_GT(longLabel->intrinsicContentSize().width, shortLabel->intrinsicContentSize().width * 3);
    EXPECT_NEAR(shortLabel->intrinsicContentSize().height, 20, 3) << "DejaVu Sans at 17 points";
    longLabel->setFontSize(34);
    // Doubling the font size to 34 roughly doubles the height, from about 20 to about 40.
    EXPECT_NEAR(longLabel->intrinsicContentSize().height, 40, 5);

    auto empty = std::make_shared<Label>(std::string());
    EXPECT_EQ(empty->intrinsicContentSize(), (Size { 0, 0 }));
    // A first column of -1 means no dark pixel anywhere, so empty text draws nothing.
    EXPECT_EQ(darkColumns(renderView(*onWhite(empty, { 0, 0, 100, 30 }), 1)).first, -1);
}

TEST(TextDrawing, WhatCairoCannotDrawBecomesAReplacementCharacter)
{
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* label;
        std::string text;
        std::string drawable;
    };
    // Each case pairs input bytes with what drawableText must yield. Valid text passes unchanged,
    // while disallowed code points, NUL and broken bytes become U+FFFD. The lone surrogate is
    // three bytes and yields three replacements, and the cut sequence yields one.
    const Case cases[] = {
        { "plain", "Accept all", "Accept all" },
        { "accents and CJK", "Zeitung \xC3\xBC \xE6\x96\xB0", "Zeitung \xC3\xBC \xE6\x96\xB0" },
        { "beyond the BMP", "\xF0\x9F\x93\xB0", "\xF0\x9F\x93\xB0" },
        { "U+FFFD itself", fffd, fffd },
        { "U+FFFF", "pm-\xEF\xBF\xBF", "pm-" + fffd },
        { "U+FFFE", "\xEF\xBF\xBE", fffd },
        { "U+FDD0", "a\xEF\xB7\x90", "a" + fffd },
        { "U+1FFFF", "\xF0\x9F\xBF\xBF", fffd },
        { "U+10FFFF", "\xF4\x8F\xBF\xBF", fffd },
        { "a lone surrogate", "x\xED\xA0\x80y", "x" + fffd + fffd + fffd + "y" },
        { "NUL", "a\0b"s, "a" + fffd + "b" },
        { "bytes that are not UTF-8", "\xFF\xFE", fffd + fffd },
        { "a cut sequence", "ok\xC3", "ok" + fffd },
    };
    // One surface serves every case, but each case gets a fresh context, because a cairo context
    // keeps its error status once set.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(drawableText(c.text), c.drawable);
        auto* cr = cairo_create(surface);
        cairo_move_to(cr, 0, 5);
        showText(cr, c.text);
        // Every case, even one reduced to replacements, must advance the pen.
        EXPECT_GT(measureText(cr, c.text).xAdvance, 0);
        // showText and measureText must leave the context free of errors, which is what lets later
        // drawing on it work.
        EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
        cairo_destroy(cr);
    }
    cairo_surface_destroy(surface);
}

TEST(Label, TextCairoRefusesIsDrawnAsReplacementCharactersAndTheScreenStillDraws)
{
    const std::string texts[] = { "pm-\xEF\xBF\xBF", "\xED\xA0\x80", std::string("a\0b", 3), "\xEF\xB7\x90", "\xFF" };
    // One 40-point row for each text, plus one for the button and one for the final label.
    auto canvas = std::make_shared<View>(Rect(0, 0, 200, 40 * (std::size(texts) + 2)));
    canvas->setBackgroundColor(Color::white());
    double y = 0;
    for (const auto& text : texts) {
        auto label = std::make_shared<Label>(text);
        EXPECT_GT(label->intrinsicContentSize().width, 0);
        label->setFrame({ 0, y, 200, 40 });
        canvas->addSubview(label);
        y += 40;
    }
    auto button = std::make_shared<Button>("\xEF\xBF\xBF");
    button->setFrame({ 0, y, 200, 40 });
    canvas->addSubview(button);
    y += 40;
    auto last = std::make_shared<Label>("Save");
    last->setFrame({ 0, y, 200, 40 });
    canvas->addSubview(last);

    Bitmap bitmap;
    // render reports a status instead of only returning a bitmap, so a failed draw shows up here.
    auto status = render(*canvas, 1, bitmap);
    ASSERT_TRUE(status.ok()) << status.error().description;
    // The row check also counts the last two rows, so drawing has to keep working after all the
    // replaced texts.
    for (size_t row = 0; row < std::size(texts) + 2; ++row) {
        SCOPED_TRACE(row);
        int dark = 0;
        for (int py = int(row) * 40; py < int(row + 1) * 40; ++py) {
            for (int px = 0; px < 200; ++px) {
                auto p = bitmap.pixelAt(px, py);
                // The canvas is opaque white, so any dark pixel comes from text.
                dark += p.r < 100 && p.g < 100 && p.b < 100;
            }
        }
        // More than 20 dark pixels in every row, including the button and "Save", shows each row
        // was drawn.
        EXPECT_GT(dark, 20) << "the row is drawn";
    }
}

// A fixture with a clock and a window is needed, since touches are delivered as the clock
// advances.
class ButtonTest : public UITest { };

TEST_F(ButtonTest, OnlyATouchLiftingInsideRunsTheAction)
{
    struct Case {
        const char* name;
        Point from;
        Point to;
        int actions;
    };
    // The button lies at (100, 100) to (300, 164).
    const Case cases[] = {
        { "tap inside", { 150, 130 }, { 150, 130 }, 1 },
        { "moved within", { 110, 110 }, { 290, 160 }, 1 },
        { "dragged out", { 150, 130 }, { 150, 300 }, 0 },
        { "outside", { 50, 50 }, { 50, 50 }, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = std::make_shared<ViewController>();
        auto window = showWindow(root);
        auto button = std::make_shared<Button>("Save");
        button->setFrame({ 100, 100, 200, 64 });
        root->view()->addSubview(button);
        int actions = 0;
        button->setAction([&] { ++actions; });
        TouchSynthesizer fingers(window);
        // Matching start and end points mean a tap; otherwise a pan in 4 steps over 200 ms.
        if (c.from == c.to)
            fingers.tap(c.from);
        else
            fingers.pan(c.from, c.to, 200ms, 4);
        // Advancing one second delivers every scheduled touch, including the lift.
        m_clock->advance(1s);
        EXPECT_EQ(actions, c.actions);
        // Whether the action ran or not, no case may leave the button highlighted.
        EXPECT_FALSE(button->isHighlighted());
    }
}

TEST_F(ButtonTest, CancelledTouchesDoNothingAndAnActionMayReleaseTheButton)
{
    auto root = std::make_shared<ViewController>();
    auto window = showWindow(root);
    auto button = std::make_shared<Button>("Reject all");
    button->setFrame({ 0, 0, 200, 64 });
    root->view()->addSubview(button);
    int actions = 0;
    button->setAction([&] { ++actions; });
    {
        TouchSynthesizer fingers(window);
        // The pan lasts 500 ms, so at 100 ms the finger is still down inside the button and it is
        // highlighted.
        fingers.pan({ 10, 10 }, { 20, 20 }, 500ms, 4);
        m_clock->advance(100ms);
        EXPECT_TRUE(button->isHighlighted());
        // Cancelling mid-pan removes the highlight and runs no action.
        fingers.cancelAll();
        m_clock->advance(1s);
    }
    EXPECT_EQ(actions, 0);
    EXPECT_FALSE(button->isHighlighted());

    std::weak_ptr<Button> weak = button;
    // The action holds the button weakly, so it does not keep the button alive by itself.
    button->setAction([&] {
        if (auto self = weak.lock())
            self->removeFromSuperview();
        ++actions;
    });
    // After this, the superview's subview list holds the only strong reference shown here.
    button.reset();
    TouchSynthesizer fingers(window);
    // (50, 30) lies inside the button at (0, 0, 200, 64).
    fingers.tap({ 50, 30 });
    m_clock->advance(1s);
    EXPECT_EQ(actions, 1);
    // Removing itself from its superview during its own action released the button, and the action
    // still counted.
    EXPECT_TRUE(weak.expired());
}
