#pragma once

// Layout by constraints: linear relations between the anchors of views,
//     first  (==, >=, <=)  multiplier x second + constant
// or, for a width or height, against a constant alone. Each has a priority: 1000 is
// required; lower ones are preferences, and a higher priority always wins over any number
// of lower ones.
//
// While active, a constraint is held by the nearest common ancestor of its views; removing
// a view from its superview deactivates the constraints of the old ancestors that reach
// into the removed subtree. When a view is laid out (View::layoutIfNeeded) the constraints
// held in its subtree, and those of its ancestors that reach into it, are solved together,
// before its own layoutSubviews() runs. The results set the bounds size and the centre (not
// the frame, so a transform survives) of each view of the subtree whose
// translatesAutoresizingMaskIntoConstraints is off; every other view, and the laid-out
// view itself, keeps its geometry and is a fixed reference.
//
// Rules of the solver:
// - Anchors are measured in a view's untransformed frame, in its superview's coordinates
//   without the bounds origin (scrolling does not move constrained content). Leading and
//   trailing are left and right.
// - Edges (not width, height or centres) of a view whose View::edgesBoundContent() is true,
//   constrained against its descendants, are the edges of its scrollable content, which
//   starts at (0, 0) and whose solved size the view is told through
//   View::didResolveContentSize().
// - Intrinsic content sizes are preferences: each side at least its intrinsic length at
//   kLayoutPriorityDefaultHigh (compression resistance) and at most at
//   kLayoutPriorityDefaultLow (hugging). An aspect-fit image view with an image also
//   prefers its image's aspect ratio at kLayoutPriorityImageAspectRatio, above compression
//   resistance: when the image fits in what the constraints allow it shows at its own size,
//   and when it must shrink it shrinks keeping its aspect ratio.
// - What the constraints leave open keeps its current value.
// - Required constraints that cannot all hold: inequalities give way before equalities,
//   and later activated constraints before earlier ones; what gives way does so as little
//   as possible. Each broken constraint is logged once. The work is bounded; the solver
//   never loops.

#include "platform/ui/Geometry.h"
#include "platform/ui/LayoutSolver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class View;

enum class LayoutAttribute { Left, Right, Top, Bottom, Leading, Trailing, Width, Height, CenterX, CenterY, NotAnAttribute };

constexpr double kLayoutPriorityRequired = 1000;
constexpr double kLayoutPriorityImageAspectRatio = 760;
constexpr double kLayoutPriorityDefaultHigh = 750;
constexpr double kLayoutPriorityDefaultLow = 250;

class LayoutConstraint : public std::enable_shared_from_this<LayoutConstraint> {
public:
    // Null (with a logged error) when the attributes do not fit together: positions relate
    // to positions of the same axis, sizes to sizes, and only a size stands alone (second
    // item null, attribute NotAnAttribute).
    static std::shared_ptr<LayoutConstraint> create(std::shared_ptr<View> first, LayoutAttribute, LayoutRelation,
        std::shared_ptr<View> second, LayoutAttribute, double multiplier = 1, double constant = 0);

    std::shared_ptr<View> firstItem() const { return m_first.lock(); }
    LayoutAttribute firstAttribute() const { return m_firstAttribute; }
    LayoutRelation relation() const { return m_relation; }
    std::shared_ptr<View> secondItem() const { return m_second.lock(); }
    LayoutAttribute secondAttribute() const { return m_secondAttribute; }
    double multiplier() const { return m_multiplier; }
    double constant() const { return m_constant; }
    void setConstant(double);
    double priority() const { return m_priority; }
    // Clamped to 1...1000.
    void setPriority(double);
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(std::string identifier) { m_identifier = std::move(identifier); }

    bool isActive() const { return m_active; }
    // Activation fails (logged, stays inactive) when the views share no ancestor.
    void setActive(bool);
    static void activate(const std::vector<std::shared_ptr<LayoutConstraint>>&);
    static void deactivate(const std::vector<std::shared_ptr<LayoutConstraint>>&);

    // For logs: "name: View(0x...).width == 0.5 x View(0x...).height + 10 @750".
    std::string description() const;

    LayoutConstraint(std::shared_ptr<View> first, LayoutAttribute, LayoutRelation, std::shared_ptr<View> second,
        LayoutAttribute, double multiplier, double constant);
    LayoutConstraint(const LayoutConstraint&) = delete;
    LayoutConstraint& operator=(const LayoutConstraint&) = delete;

private:
    friend class LayoutEngine;

    // The views whose layout must run again after a change of this constraint.
    void markNeedsLayout() const;

    std::weak_ptr<View> m_first;
    LayoutAttribute m_firstAttribute { LayoutAttribute::NotAnAttribute };
    LayoutRelation m_relation { LayoutRelation::Equal };
    std::weak_ptr<View> m_second;
    LayoutAttribute m_secondAttribute { LayoutAttribute::NotAnAttribute };
    double m_multiplier { 1 };
    double m_constant { 0 };
    double m_priority { kLayoutPriorityRequired };
    std::string m_identifier;
    bool m_active { false };
    std::weak_ptr<View> m_holder;
    // Activation order: among required constraints that conflict, the later ones yield.
    uint64_t m_activationOrder { 0 };
    bool m_reportedBroken { false };
};

// An attribute of one view, from which constraints are made.
class LayoutAnchor {
public:
    std::shared_ptr<View> view() const { return m_view.lock(); }
    LayoutAttribute attribute() const { return m_attribute; }

protected:
    LayoutAnchor(std::weak_ptr<View> view, LayoutAttribute attribute) : m_view(std::move(view)), m_attribute(attribute) { }
    std::shared_ptr<LayoutConstraint> make(LayoutRelation, const LayoutAnchor* other, double multiplier, double constant) const;

private:
    std::weak_ptr<View> m_view;
    LayoutAttribute m_attribute;
};

// A position along one axis; relates only to positions along the same axis.
template<typename Self>
class PositionAnchor : public LayoutAnchor {
public:
    std::shared_ptr<LayoutConstraint> equalTo(const Self& other, double constant = 0) const { return make(LayoutRelation::Equal, &other, 1, constant); }
    std::shared_ptr<LayoutConstraint> greaterThanOrEqualTo(const Self& other, double constant = 0) const { return make(LayoutRelation::GreaterThanOrEqual, &other, 1, constant); }
    std::shared_ptr<LayoutConstraint> lessThanOrEqualTo(const Self& other, double constant = 0) const { return make(LayoutRelation::LessThanOrEqual, &other, 1, constant); }

protected:
    using LayoutAnchor::LayoutAnchor;
};

class XAxisAnchor final : public PositionAnchor<XAxisAnchor> {
private:
    friend class View;
    XAxisAnchor(std::weak_ptr<View> view, LayoutAttribute attribute) : PositionAnchor(std::move(view), attribute) { }
};

class YAxisAnchor final : public PositionAnchor<YAxisAnchor> {
private:
    friend class View;
    YAxisAnchor(std::weak_ptr<View> view, LayoutAttribute attribute) : PositionAnchor(std::move(view), attribute) { }
};

// A width or height; relates to any width or height (a view's width to its own height
// gives an aspect ratio) or to a constant.
class DimensionAnchor final : public LayoutAnchor {
public:
    std::shared_ptr<LayoutConstraint> equalTo(const DimensionAnchor& other, double constant = 0) const { return make(LayoutRelation::Equal, &other, 1, constant); }
    std::shared_ptr<LayoutConstraint> equalTo(const DimensionAnchor& other, double multiplier, double constant) const { return make(LayoutRelation::Equal, &other, multiplier, constant); }
    std::shared_ptr<LayoutConstraint> greaterThanOrEqualTo(const DimensionAnchor& other, double constant = 0) const { return make(LayoutRelation::GreaterThanOrEqual, &other, 1, constant); }
    std::shared_ptr<LayoutConstraint> greaterThanOrEqualTo(const DimensionAnchor& other, double multiplier, double constant) const { return make(LayoutRelation::GreaterThanOrEqual, &other, multiplier, constant); }
    std::shared_ptr<LayoutConstraint> lessThanOrEqualTo(const DimensionAnchor& other, double constant = 0) const { return make(LayoutRelation::LessThanOrEqual, &other, 1, constant); }
    std::shared_ptr<LayoutConstraint> lessThanOrEqualTo(const DimensionAnchor& other, double multiplier, double constant) const { return make(LayoutRelation::LessThanOrEqual, &other, multiplier, constant); }
    std::shared_ptr<LayoutConstraint> equalToConstant(double constant) const { return make(LayoutRelation::Equal, nullptr, 1, constant); }
    std::shared_ptr<LayoutConstraint> greaterThanOrEqualToConstant(double constant) const { return make(LayoutRelation::GreaterThanOrEqual, nullptr, 1, constant); }
    std::shared_ptr<LayoutConstraint> lessThanOrEqualToConstant(double constant) const { return make(LayoutRelation::LessThanOrEqual, nullptr, 1, constant); }

private:
    friend class View;
    DimensionAnchor(std::weak_ptr<View> view, LayoutAttribute attribute) : LayoutAnchor(std::move(view), attribute) { }
};

// Makes a view to be placed by constraints: its autoresizing translation is off.
template<typename T, typename... Args>
std::shared_ptr<T> makeViewForConstraints(Args&&... args)
{
    auto view = std::make_shared<T>(std::forward<Args>(args)...);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}

// The view tree's side of constraints; View calls it, nothing else should.
class LayoutEngine {
public:
    // Solves and applies the constraints that place `view`'s subtree.
    static void layOutSubviews(View&);
    // Deactivates the constraints of `view`'s ancestors that reach into its subtree.
    static void viewWillLeaveSuperview(View&);

private:
    class Solve;
};

}
