#pragma once

// The visible part of one page at one moment, as the page cell measures it.

#include "platform/core/Clock.h"
#include "platform/core/Value.h"

#include <memory>

namespace nv {

// A rectangle in fractions of the drawn page rectangle, origin at its top-left corner.
struct FractionRect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };

    bool operator==(const FractionRect&) const = default;
};

class NVVisibleArea {
public:
    // The record's date is the process clock's monotonic time: measurements compare by it,
    // and a wall clock set back must not make an older one look newer.
    static std::shared_ptr<const NVVisibleArea> init(FractionRect visibleRect, double percentageInView, platform::core::Value pageId);

    const FractionRect& visibleRect() const { return m_visibleRect; }
    // This page's share, 0 to 1, of the visible page area of its item.
    double percentageInView() const { return m_percentageInView; }
    const platform::core::Value& pageId() const { return m_pageId; }
    platform::core::TimePoint date() const { return m_date; }

private:
    struct Key { };

public:
    NVVisibleArea(Key, FractionRect, double percentageInView, platform::core::Value pageId, platform::core::TimePoint);

private:
    FractionRect m_visibleRect;
    double m_percentageInView { 0 };
    platform::core::Value m_pageId;
    platform::core::TimePoint m_date;
};

}
