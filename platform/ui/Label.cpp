#include "platform/ui/Label.h"

#include <cairo.h>

#include <cmath>

namespace platform::ui {

namespace {

// Invalid UTF-8 makes cairo refuse the text and put the context in an error state.
bool isValidUTF8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (!length || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

void selectFont(cairo_t* cr, double size, bool bold)
{
    cairo_select_font_face(cr, Label::fontFamily, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

}

void Label::setText(std::string text)
{
    if (text == m_text)
        return;
    m_text = std::move(text);
    invalidateIntrinsicContentSize();
}

void Label::setFontSize(double size)
{
    if (!std::isfinite(size) || size <= 0 || size == m_fontSize)
        return;
    m_fontSize = size;
    invalidateIntrinsicContentSize();
}

void Label::setBold(bool bold)
{
    if (bold == m_bold)
        return;
    m_bold = bold;
    invalidateIntrinsicContentSize();
}

Size Label::intrinsicContentSize() const
{
    if (m_text.empty() || !isValidUTF8(m_text))
        return {};
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    auto* cr = cairo_create(surface);
    selectFont(cr, m_fontSize, m_bold);
    cairo_text_extents_t text {};
    cairo_font_extents_t font {};
    cairo_text_extents(cr, m_text.c_str(), &text);
    cairo_font_extents(cr, &font);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return { std::ceil(text.x_advance), std::ceil(font.ascent + font.descent) };
}

void Label::draw(cairo_t* cr, Rect bounds)
{
    (void)bounds;
    if (m_text.empty() || !isValidUTF8(m_text))
        return;
    cairo_save(cr);
    selectFont(cr, m_fontSize, m_bold);
    cairo_text_extents_t text {};
    cairo_font_extents_t font {};
    cairo_text_extents(cr, m_text.c_str(), &text);
    cairo_font_extents(cr, &font);
    Rect area = this->bounds();
    double x = area.x;
    if (m_alignment == TextAlignment::Center)
        x += (area.width - text.x_advance) / 2;
    else if (m_alignment == TextAlignment::Right)
        x += area.width - text.x_advance;
    // The line box (ascent + descent) centred vertically; the baseline sits at its ascent.
    double baseline = area.y + (area.height - (font.ascent + font.descent)) / 2 + font.ascent;
    cairo_set_source_rgba(cr, m_textColor.r, m_textColor.g, m_textColor.b, m_textColor.a);
    cairo_move_to(cr, x, baseline);
    cairo_show_text(cr, m_text.c_str());
    cairo_restore(cr);
}

}
