#pragma once

// The "RavorezIvidadView" component: a plain view whose background colour the script sets
// with a hexadecimal text in its "color" property.

#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/ViewManager.h"
#include "platform/graphics/Color.h"

#include <optional>
#include <string>
#include <string_view>

namespace nv {

// "#" characters are dropped wherever they stand; the rest reads as a hexadecimal number
// (leading white space, an optional 0x, the longest digit run; too long a run gives all
// bits set). Red is bits 16-23, green 8-15, blue 0-7, alpha 1. Absent without any digit.
std::optional<platform::graphics::Color> hexStringToColor(std::string_view);

class RavorezIvidadViewManager final : public platform::runtime::ViewManager {
public:
    static void define(platform::runtime::ModuleDefinition<RavorezIvidadViewManager>&);

    std::shared_ptr<platform::ui::View> view() override { return std::make_shared<platform::ui::View>(); }

    // A colour text without digits, or none, clears the background colour.
    void set_color(std::optional<std::string> value, platform::ui::View& view, const platform::ui::View& defaultView);
};

}
