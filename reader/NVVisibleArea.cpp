/*
 * Builds immutable visible-area records; the private Key tag lets only init reach the public
 * constructor through make_shared, and init stamps each record with the clock's current time.
 */
#include "reader/NVVisibleArea.h"

namespace nv {

NVVisibleArea::NVVisibleArea(Key, FractionRect visibleRect, double percentageInView, platform::core::Value pageId, platform::core::TimePoint date)
    : m_visibleRect(visibleRect)
    , m_percentageInView(percentageInView)
    , m_pageId(std::move(pageId))
    , m_date(date)
{
}

std::shared_ptr<const NVVisibleArea> NVVisibleArea::init(FractionRect visibleRect, double percentageInView, platform::core::Value pageId)
{
    return std::make_shared<const NVVisibleArea>(Key {}, visibleRect, percentageInView, std::move(pageId), platform::core::clock().now());
}

}
