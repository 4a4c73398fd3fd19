/*
 * Keeps constraints between the stack and its arranged views in step with their order and the
 * stack's settings. Each mutator changes one list or field, then calls rebuildArrangement, which
 * drops every constraint it made before and builds a fresh set. Insertion first makes a view a
 * subview. A subview removed from the stack leaves the arrangement through willRemoveSubview.
 * Setters given the current value return early, with no rebuild or layout pass.
 */
#include "platform/ui/StackView.h"

#include "platform/ui/LayoutConstraint.h"
#include "platform/core/ThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

void StackView::addArrangedSubview(std::shared_ptr<View> view)
{
    insertArrangedSubview(std::move(view), m_arrangedSubviews.size());
}

void StackView::insertArrangedSubview(std::shared_ptr<View> view, size_t index)
{
    NV_ASSERT_MAIN_THREAD();
    if (!view || view.get() == this)
        return;
    if (view->superview().get() != this) {
        addSubview(view);
        // addSubview can refuse the view, so its superview is checked again before the view is
        // arranged.
        if (view->superview().get() != this)
            return; // refused (an ancestor of the stack)
    }
    // Erasing first turns insertion of an arranged view into a move: [A,B,C] with A inserted at 2
    // erases to [B,C], clamps 2 to 2 and gives [B,C,A].
    std::erase(m_arrangedSubviews, view);
    index = std::min(index, m_arrangedSubviews.size());
    m_arrangedSubviews.insert(m_arrangedSubviews.begin() + index, view);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    rebuildArrangement();
}

void StackView::removeArrangedSubview(const View& view)
{
    auto it = std::find_if(m_arrangedSubviews.begin(), m_arrangedSubviews.end(), [&](auto& arranged) { return arranged.get() == &view; });
    if (it == m_arrangedSubviews.end())
        return;
    m_arrangedSubviews.erase(it);
    rebuildArrangement();
}

void StackView::willRemoveSubview(View& view)
{
    // Runs before the base call, so the arrangement never keeps a view that is leaving the stack.
    removeArrangedSubview(view);
    View::willRemoveSubview(view);
}

void StackView::setAxis(Axis axis)
{
    if (axis == m_axis)
        return;
    m_axis = axis;
    rebuildArrangement();
}

void StackView::setSpacing(double spacing)
{
    // A non-finite spacing such as NaN is ignored.
    if (!std::isfinite(spacing) || spacing == m_spacing)
        return;
    m_spacing = spacing;
    rebuildArrangement();
}

void StackView::setDistribution(Distribution distribution)
{
    if (distribution == m_distribution)
        return;
    m_distribution = distribution;
    rebuildArrangement();
}

void StackView::setAlignment(Alignment alignment)
{
    if (alignment == m_alignment)
        return;
    m_alignment = alignment;
    rebuildArrangement();
}

void StackView::rebuildArrangement()
{
    // The old set is deactivated before the list is cleared, so none stays active. Layout is
    // requested even when no views remain.
    LayoutConstraint::deactivate(m_arrangement);
    m_arrangement.clear();
    setNeedsLayout();
    if (m_arrangedSubviews.empty())
        return;

    bool horizontal = m_axis == Axis::Horizontal;
    auto add = [&](std::shared_ptr<LayoutConstraint> constraint) {
        if (constraint)
            m_arrangement.push_back(std::move(constraint));
    };
    // Along the axis: edge to edge with spacing.
    auto alongStart = [&](View& view, View& other, bool otherEnd, double constant) {
        if (horizontal)
            return view.leftAnchor().equalTo(otherEnd ? other.rightAnchor() : other.leftAnchor(), constant);
        return view.topAnchor().equalTo(otherEnd ? other.bottomAnchor() : other.topAnchor(), constant);
    };
    auto& first = *m_arrangedSubviews.front();
    auto& last = *m_arrangedSubviews.back();
    // The first view is pinned to the leading edge, each next one to its predecessor at spacing,
    // and the last to the trailing edge. Three views with spacing 8 leave two gaps of 8.
    add(alongStart(first, *this, false, 0));
    for (size_t i = 1; i < m_arrangedSubviews.size(); ++i)
        add(alongStart(*m_arrangedSubviews[i], *m_arrangedSubviews[i - 1], true, m_spacing));
    add(horizontal ? last.rightAnchor().equalTo(rightAnchor()) : last.bottomAnchor().equalTo(bottomAnchor()));
    // Equal lengths come from tying each view to the first: a stack 100 wide with two views and
    // spacing 10 gives each 45.
    if (m_distribution == Distribution::FillEqually) {
        for (size_t i = 1; i < m_arrangedSubviews.size(); ++i) {
            auto& view = *m_arrangedSubviews[i];
            add(horizontal ? view.widthAnchor().equalTo(first.widthAnchor()) : view.heightAnchor().equalTo(first.heightAnchor()));
        }
    }
    // Across the axis.
    for (auto& view : m_arrangedSubviews) {
        if (m_alignment == Alignment::Fill) {
            if (horizontal) {
                add(view->topAnchor().equalTo(topAnchor()));
                add(view->bottomAnchor().equalTo(bottomAnchor()));
            } else {
                add(view->leftAnchor().equalTo(leftAnchor()));
                add(view->rightAnchor().equalTo(rightAnchor()));
            }
        } else {
            if (horizontal) {
                add(view->centerYAnchor().equalTo(centerYAnchor()));
                // Being centred with the top edge at or below the stack's also keeps the bottom
                // edge inside.
                add(view->topAnchor().greaterThanOrEqualTo(topAnchor()));
            } else {
                add(view->centerXAnchor().equalTo(centerXAnchor()));
                add(view->leftAnchor().greaterThanOrEqualTo(leftAnchor()));
            }
        }
    }
    LayoutConstraint::activate(m_arrangement);
}

}
