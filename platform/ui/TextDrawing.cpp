/*
 * Makes text drawable by cairo. drawableText first repairs invalid UTF-8, then walks the result
 * one code point at a time, copying each sequence or putting the replacement character in its
 * place. measureText and showText hand cairo only that result.
 */
#include "platform/ui/TextDrawing.h"

#include "platform/core/Strings.h"

#include <cairo.h>

namespace platform::ui {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Noncharacters: U+FDD0..U+FDEF and U+xFFFE, U+xFFFF of every plane.
bool isNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

}

std::string drawableText(std::string_view text)
{
    std::string valid = core::isValidUTF8(text) ? std::string(text) : core::toValidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    size_t i = 0;
    while (i < valid.size()) {
        auto lead = static_cast<unsigned char>(valid[i]);
        // Length comes from the lead byte, which is reliable because the string was repaired; for
        // example, C3 A9 gives length 2 and c = (0x03 << 6) | 0x29 = 0xE9.
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        // NUL is replaced too, because cairo receives c_str(), and a NUL would end the string
        // there.
        if (c == 0 || isNoncharacter(c))
            out += replacementCharacter;
        else
            out.append(valid, i, length);
        i += length;
    }
    return out;
}

TextExtents measureText(cairo_t* cr, std::string_view text)
{
    std::string drawable = drawableText(text);
    cairo_text_extents_t extents {};
    cairo_text_extents(cr, drawable.c_str(), &extents);
    return { extents.x_advance, extents.width, extents.height };
}

void showText(cairo_t* cr, std::string_view text)
{
    std::string drawable = drawableText(text);
    cairo_show_text(cr, drawable.c_str());
}

}
