/*
 * Checks the platform::ui::View tree: the order of subviews and how a view moves to a new parent,
 * superview links that do not keep the parent alive, autoresizing of subviews when the parent's
 * frame changes, and how often layoutIfNeeded runs layoutSubviews.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

namespace runtime_test {
namespace {

using namespace platform::ui;

// Counts each layoutSubviews call, so the test can tell how many layout passes ran.
class CountingView final : public View {
public:
    int layouts { 0 };

protected:
    void layoutSubviews() override { ++layouts; }
};

TEST(UIView, SubviewsKeepOrderAndKnowTheirSuperviewWeakly)
{
    auto parent = std::make_shared<View>();
    auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
    parent->addSubview(a);
    parent->addSubview(b);
    // Inserting at index 0 puts c behind a and b, which gives the order c, a, b.
    parent->insertSubview(c, 0);
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>> { c, a, b }));
    EXPECT_EQ(a->superview(), parent);

    // Adding an existing subview brings it to the front; another parent takes it away.
    parent->addSubview(c);
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>> { a, b, c }));
    auto other = std::make_shared<View>();
    other->addSubview(a);
    EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>> { b, c }));
    EXPECT_EQ(a->superview(), other);

    // No cycles.
    a->addSubview(other);
    // other is already a's superview, so adding other under a would make a cycle; the call is
    // refused and a keeps no subviews.
    EXPECT_TRUE(a->subviews().empty());
    b->removeFromSuperview();
    EXPECT_FALSE(b->superview());

    std::weak_ptr<View> weakParent = parent;
    // Dropping the only strong reference must destroy parent, so subviews may hold their superview
    // only weakly; c's superview then reads empty.
    parent.reset();
    EXPECT_TRUE(weakParent.expired());
    EXPECT_FALSE(c->superview());
}

TEST(UIView, FlexibleSubviewsFollowTheSuperviewsSize)
{
    auto parent = std::make_shared<View>(Rect(0, 0, 100, 200));
    auto fill = std::make_shared<View>(Rect(0, 0, 100, 200));
    fill->setAutoresizingMask(Autoresizing::FlexibleSize);
    auto pinnedRight = std::make_shared<View>(Rect(80, 10, 20, 20));
    pinnedRight->setAutoresizingMask(Autoresizing::FlexibleLeftMargin);
    auto fixed = std::make_shared<View>(Rect(5, 5, 10, 10));
    parent->addSubview(fill);
    parent->addSubview(pinnedRight);
    parent->addSubview(fixed);

    // Size goes from 100x200 to 300x400. The flexible-size view takes the full 300x400.
    // pinnedRight keeps its right margin of 0, so x = 80 + 200 = 280. The fixed view keeps its
    // frame, and the new origin 50,50 does not move bounds.
    parent->setFrame({ 50, 50, 300, 400 });
    EXPECT_EQ(fill->frame(), Rect(0, 0, 300, 400));
    EXPECT_EQ(pinnedRight->frame(), Rect(280, 10, 20, 20));
    EXPECT_EQ(fixed->frame(), Rect(5, 5, 10, 10));
    EXPECT_EQ(parent->bounds(), Rect(0, 0, 300, 400));
}

TEST(UIView, LayoutRunsOncePerRequest)
{
    auto view = std::make_shared<CountingView>();
    view->layoutIfNeeded();
    // With no new request in between, the second call must not lay out again.
    view->layoutIfNeeded();
    EXPECT_EQ(view->layouts, 1);
    view->setFrame({ 0, 0, 10, 10 });
    view->layoutIfNeeded();
    EXPECT_EQ(view->layouts, 2);
    // Only the origin changes and the size stays 10x10, so no new layout is requested.
    view->setFrame({ 5, 5, 10, 10 });
    view->layoutIfNeeded();
    EXPECT_EQ(view->layouts, 2);
}

}
}
