#pragma once

// The one way text reaches cairo. cairo refuses a whole string that is not UTF-8 or that
// holds a code point it does not draw (a surrogate, a noncharacter: U+FDD0..U+FDEF and the
// last two of every plane) and puts the context into an error state, after which nothing
// more is drawn on it: one bad title would fail the whole screenshot. Every view that
// draws text goes through these helpers.

#include <string>
#include <string_view>

typedef struct _cairo cairo_t;

namespace platform::ui {

// `text` with each invalid UTF-8 sequence, each code point cairo refuses and each NUL
// replaced by U+FFFD. Text cairo draws comes back unchanged.
std::string drawableText(std::string_view text);

struct TextExtents {
    double xAdvance { 0 };
    double width { 0 };
    double height { 0 };
};

// In the context's current font, of drawableText(text).
TextExtents measureText(cairo_t*, std::string_view text);
// Draws drawableText(text) at the current point, as cairo_show_text does.
void showText(cairo_t*, std::string_view text);

}
