/*
 * Exposes a plain view whose background colour the script sets from a hexadecimal text, which
 * hexStringToColor parses.
 */
#include "reader/RavorezIvidadViewManager.h"

#include "platform/core/Strings.h"

#include <algorithm>
#include <cstdint>

namespace nv {

std::optional<platform::graphics::Color> hexStringToColor(std::string_view text)
{
    std::string digits(text);
    std::erase(digits, '#');
    auto number = platform::core::scanHexUInt32(digits);
    if (!number)
        return std::nullopt;
    // Single precision, as the platform's colour components are.
    auto component = [&](int shift) { return static_cast<double>(static_cast<float>((*number >> shift) & 0xFF) / 255.0f); };
    return platform::graphics::Color { component(16), component(8), component(0), 1 };
}

void RavorezIvidadViewManager::define(platform::runtime::ModuleDefinition<RavorezIvidadViewManager>& d)
{
    d.property("color", &RavorezIvidadViewManager::set_color);
}

void RavorezIvidadViewManager::set_color(std::optional<std::string> value, platform::ui::View& view, const platform::ui::View&)
{
    // An absent value and an unreadable text both pass nullopt on to the view.
    view.setBackgroundColor(value ? hexStringToColor(*value) : std::nullopt);
}

}

NV_EXPORT_MODULE(nv::RavorezIvidadViewManager);
