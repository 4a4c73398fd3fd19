#pragma once

// The arithmetic of visible-area reports: which measured rectangles count, each page's
// share of the visible page area, and the newest area of each page for a report.

#include "platform/graphics/Geometry.h"
#include "reader/NVVisibleArea.h"

#include <memory>
#include <vector>

namespace nv {

// x and y finite, width and height above 0.
bool isValidRectangle(const platform::graphics::Rect&);
bool isValidRectangle(const FractionRect&);

// The sum of width x height.
double calculateTotalArea(const std::vector<platform::graphics::Rect>&);

// One share per intersection: 1.0 when there is exactly one, else its area over the total.
std::vector<double> calculatePercentagesInView(const std::vector<platform::graphics::Rect>& intersections);

// One area per page, in the order the pages first appear: the newest by date; of areas
// with the same date, the one gathered last.
std::vector<std::shared_ptr<const NVVisibleArea>> newestAreaPerPage(const std::vector<std::shared_ptr<const NVVisibleArea>>&);

}
