#pragma once

// The device's screen: a size in points and a scale, and the interface orientation the
// application is in. The bounds follow the orientation: landscape swaps width and height.
// Readable from any thread; changed on the main thread (by Device::configure and
// Application::rotate).

#include "platform/ui/Geometry.h"

#include <atomic>

namespace platform::ui {

enum class InterfaceOrientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };

constexpr bool isLandscape(InterfaceOrientation o)
{
    return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

class Screen {
public:
    static Screen& main();

    // In points, at the origin, for the current orientation (portrait when unknown).
    Rect bounds() const;
    // Pixels per point.
    double scale() const { return m_scale.load(); }
    // The bounds in pixels, always in portrait.
    Size nativeSize() const { return { m_portraitWidth.load() * scale(), m_portraitHeight.load() * scale() }; }
    InterfaceOrientation orientation() const { return m_orientation.load(); }

    void setPortraitSize(Size);
    void setScale(double);
    void setOrientation(InterfaceOrientation orientation) { m_orientation = orientation; }

private:
    Screen() = default;

    std::atomic<double> m_portraitWidth { 390 };
    std::atomic<double> m_portraitHeight { 844 };
    std::atomic<double> m_scale { 3 };
    std::atomic<InterfaceOrientation> m_orientation { InterfaceOrientation::Portrait };
};

}
