#pragma once

// Views measure in the graphics layer's points, sizes and rectangles.

#include "platform/graphics/Geometry.h"

namespace platform::ui {

using graphics::Point;
using graphics::Rect;
using graphics::Size;

}
