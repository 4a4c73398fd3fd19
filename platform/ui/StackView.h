#pragma once

// A row or column of arranged subviews, placed by constraints that the stack keeps between
// itself and them: the first view starts at the stack's leading (top) edge, each next one
// follows at `spacing`, the last ends at the trailing (bottom) edge. Fill-equally gives
// every view the same length; fill leaves lengths to their own constraints and intrinsic
// sizes. Across the axis, fill pins both edges and center centres each view inside.
//
// Arranged views are subviews placed by constraints (adding one turns its autoresizing
// translation off). Removing one from the arrangement leaves it a subview, as on the
// platform; removing it from the stack removes it from the arrangement too. The stack
// itself may be placed by a frame or by constraints.

#include "platform/ui/View.h"

#include <memory>
#include <vector>

namespace platform::ui {

class LayoutConstraint;

class StackView : public View {
public:
    enum class Axis { Horizontal, Vertical };
    enum class Distribution { Fill, FillEqually };
    enum class Alignment { Fill, Center };

    StackView() = default;
    explicit StackView(Rect frame) : View(frame) { }

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return m_arrangedSubviews; }
    void addArrangedSubview(std::shared_ptr<View>);
    // An index past the end appends; an arranged view moves to the index.
    void insertArrangedSubview(std::shared_ptr<View>, size_t index);
    void removeArrangedSubview(const View&);

    Axis axis() const { return m_axis; }
    void setAxis(Axis);
    double spacing() const { return m_spacing; }
    void setSpacing(double);
    Distribution distribution() const { return m_distribution; }
    void setDistribution(Distribution);
    Alignment alignment() const { return m_alignment; }
    void setAlignment(Alignment);

protected:
    void willRemoveSubview(View&) override;

private:
    void rebuildArrangement();

    std::vector<std::shared_ptr<View>> m_arrangedSubviews;
    std::vector<std::shared_ptr<LayoutConstraint>> m_arrangement;
    Axis m_axis { Axis::Horizontal };
    double m_spacing { 0 };
    Distribution m_distribution { Distribution::Fill };
    Alignment m_alignment { Alignment::Fill };
};

}
