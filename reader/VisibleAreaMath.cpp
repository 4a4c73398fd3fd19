/*
 * Checks measured rectangles, splits the visible page area into per-page shares, and keeps the
 * newest visible area of each page.
 */
#include "reader/VisibleAreaMath.h"

#include <algorithm>
#include <cmath>

namespace nv {

bool isValidRectangle(const platform::graphics::Rect& r)
{
    // A NaN width or height fails, since NaN > 0 is false.
    return std::isfinite(r.x) && std::isfinite(r.y) && r.width > 0 && r.height > 0;
}

bool isValidRectangle(const FractionRect& r)
{
    return std::isfinite(r.x) && std::isfinite(r.y) && r.width > 0 && r.height > 0;
}

double calculateTotalArea(const std::vector<platform::graphics::Rect>& rects)
{
    double total = 0;
    for (auto& r : rects)
        total += r.width * r.height;
    return total;
}

std::vector<double> calculatePercentagesInView(const std::vector<platform::graphics::Rect>& intersections)
{
    // A single intersection counts as the whole view, whatever its area.
    if (intersections.size() == 1)
        return { 1.0 };
    double total = calculateTotalArea(intersections);
    std::vector<double> shares;
    shares.reserve(intersections.size());
    for (auto& r : intersections)
        shares.push_back(r.width * r.height / total);
    return shares;
}

std::vector<std::shared_ptr<const NVVisibleArea>> newestAreaPerPage(const std::vector<std::shared_ptr<const NVVisibleArea>>& areas)
{
    std::vector<std::shared_ptr<const NVVisibleArea>> newest;
    for (auto& area : areas) {
        auto same = std::find_if(newest.begin(), newest.end(), [&](auto& kept) { return kept->pageId().numericEquals(area->pageId()); });
        if (same == newest.end())
            newest.push_back(area);
        else if (area->date() >= (*same)->date())
            *same = area;
    }
    return newest;
}

}
