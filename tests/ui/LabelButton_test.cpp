#include "UITestSupport.h"

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TouchSynthesizer.h"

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
        EXPECT_GE(first, c.minStart);
        EXPECT_LE(last, c.maxEnd);
        EXPECT_GT(last - first, 60);
    }
}

TEST(Label, SizeFollowsTheTextAndBadTextDrawsNothing)
{
    auto shortLabel = std::make_shared<Label>("Save");
    auto longLabel = std::make_shared<Label>("We value your privacy");
    EXPECT_GT(longLabel->intrinsicContentSize().width, shortLabel->intrinsicContentSize().width * 3);
    EXPECT_NEAR(shortLabel->intrinsicContentSize().height, 20, 3) << "DejaVu Sans at 17 points";
    longLabel->setFontSize(34);
    EXPECT_NEAR(longLabel->intrinsicContentSize().height, 40, 5);

    for (std::string bad : { std::string("\xff\xfe"), std::string("ok\xc3"), std::string() }) {
        auto label = std::make_shared<Label>(bad);
        EXPECT_EQ(label->intrinsicContentSize(), (Size { 0, 0 }));
        auto bitmap = renderView(*onWhite(label, { 0, 0, 100, 30 }), 1);
        EXPECT_EQ(darkColumns(bitmap).first, -1);
    }
}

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
        if (c.from == c.to)
            fingers.tap(c.from);
        else
            fingers.pan(c.from, c.to, 200ms, 4);
        m_clock->advance(1s);
        EXPECT_EQ(actions, c.actions);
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
        fingers.pan({ 10, 10 }, { 20, 20 }, 500ms, 4);
        m_clock->advance(100ms);
        EXPECT_TRUE(button->isHighlighted());
        fingers.cancelAll();
        m_clock->advance(1s);
    }
    EXPECT_EQ(actions, 0);
    EXPECT_FALSE(button->isHighlighted());

    std::weak_ptr<Button> weak = button;
    button->setAction([&] {
        if (auto self = weak.lock())
            self->removeFromSuperview();
        ++actions;
    });
    button.reset();
    TouchSynthesizer fingers(window);
    fingers.tap({ 50, 30 });
    m_clock->advance(1s);
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(weak.expired());
}
