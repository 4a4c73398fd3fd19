/*
 * Measures and draws the label's single line of text with cairo. The setters ignore unchanged
 * values and otherwise call invalidateIntrinsicContentSize, so layout measures again.
 * intrinsicContentSize and draw pick the font through the same selectFont and measureText calls,
 * so the size that layout reserves matches the text that is drawn.
 */
#include "platform/ui/Label.h"

#include "platform/ui/TextDrawing.h"

#include <cairo.h>

#include <cmath>

namespace platform::ui {

namespace {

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
    // The negated isfinite test turns away NaN and both infinities; with the `<= 0` test, the font
    // size stays a positive, finite number.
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
    if (m_text.empty())
        return {};
    // The scratch surface exists only to get a cairo context for reading font metrics, so its 1x1
    // size does not matter. It is destroyed before returning.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    auto* cr = cairo_create(surface);
    selectFont(cr, m_fontSize, m_bold);
    auto text = measureText(cr, m_text);
    cairo_font_extents_t font {};
    cairo_font_extents(cr, &font);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    // Height comes from the font's ascent plus descent, not from the glyphs, so any text at one
    // size and weight has the same height. Both sides round up to whole points: an advance of 40.2
    // gives a width of 41.
    return { std::ceil(text.xAdvance), std::ceil(font.ascent + font.descent) };
}

void Label::draw(cairo_t* cr, Rect bounds)
{
    (void)bounds;
    if (m_text.empty())
        return;
    // The save and restore keep the font and colour chosen here out of the caller's context.
    cairo_save(cr);
    selectFont(cr, m_fontSize, m_bold);
    auto text = measureText(cr, m_text);
    cairo_font_extents_t font {};
    cairo_font_extents(cr, &font);
    // Placement uses the view's own bounds; the `bounds` argument is ignored.
    Rect area = this->bounds();
    double x = area.x;
    // With Center, a width of 100 and an advance of 40, x starts 30 points in. With Right it
    // starts 60 points in.
    if (m_alignment == TextAlignment::Center)
        x += (area.width - text.xAdvance) / 2;
    else if (m_alignment == TextAlignment::Right)
        x += area.width - text.xAdvance;
    // The line box (ascent + descent) centred vertically; the baseline sits at its ascent.
    double baseline = area.y + (area.height - (font.ascent + font.descent)) / 2 + font.ascent;
    cairo_set_source_rgba(cr, m_textColor.r, m_textColor.g, m_textColor.b, m_textColor.a);
    cairo_move_to(cr, x, baseline);
    showText(cr, m_text);
    cairo_restore(cr);
}

}
