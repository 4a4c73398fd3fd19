/*
 * Keeps one process-wide screen with its size stored in portrait and atomics for each value.
 * bounds swaps the sides in landscape, so 390×844 reads as 844×390, and the setters ignore sizes
 * and scales that are not positive and finite.
 */
#include "platform/ui/Screen.h"

#include <cmath>

namespace platform::ui {

Screen& Screen::main()
{
    static Screen* screen = new Screen;
    return *screen;
}

Rect Screen::bounds() const
{
    double width = m_portraitWidth.load();
    double height = m_portraitHeight.load();
    if (isLandscape(orientation()))
        return { 0, 0, height, width };
    return { 0, 0, width, height };
}

void Screen::setPortraitSize(Size size)
{
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
        return;
    m_portraitWidth = size.width;
    m_portraitHeight = size.height;
}

void Screen::setScale(double scale)
{
    if (scale > 0 && std::isfinite(scale))
        m_scale = scale;
}

}
