#pragma once

// A single line of text, drawn with cairo in DejaVu Sans. The text is placed within the
// bounds by its alignment and centred vertically; what does not fit is clipped by the
// view's bounds when clipsToBounds is set, else drawn past them. The intrinsic content
// size is the text's measured extent. What cairo cannot draw is drawn as U+FFFD
// (TextDrawing.h). Main thread only.

#include "platform/ui/View.h"

#include <string>

namespace platform::ui {

enum class TextAlignment { Left, Center, Right };

class Label : public View {
public:
    static constexpr const char* fontFamily = "DejaVu Sans";

    Label() = default;
    explicit Label(Rect frame) : View(frame) { }
    explicit Label(std::string text) : m_text(std::move(text)) { }

    const std::string& text() const { return m_text; }
    void setText(std::string);
    // In points.
    double fontSize() const { return m_fontSize; }
    void setFontSize(double);
    bool isBold() const { return m_bold; }
    void setBold(bool);
    Color textColor() const { return m_textColor; }
    void setTextColor(Color color) { m_textColor = color; }
    TextAlignment textAlignment() const { return m_alignment; }
    void setTextAlignment(TextAlignment alignment) { m_alignment = alignment; }

    Size intrinsicContentSize() const override;
    void draw(cairo_t*, Rect bounds) override;

private:
    std::string m_text;
    double m_fontSize { 17 };
    bool m_bold { false };
    Color m_textColor { Color::black() };
    TextAlignment m_alignment { TextAlignment::Left };
};

}
