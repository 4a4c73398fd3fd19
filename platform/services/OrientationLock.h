#pragma once

// The orientation-lock module of the script runtime's ecosystem, as a stand-in: the mask of
// orientations it currently allows, which the script (here: a test) sets. Thread-safe.

#include "platform/ui/Screen.h"

#include <atomic>

namespace platform::services {

constexpr unsigned orientationMask(ui::InterfaceOrientation orientation)
{
    return 1u << static_cast<unsigned>(orientation);
}

inline constexpr unsigned orientationMaskPortrait = orientationMask(ui::InterfaceOrientation::Portrait);
inline constexpr unsigned orientationMaskLandscape = orientationMask(ui::InterfaceOrientation::LandscapeLeft)
    | orientationMask(ui::InterfaceOrientation::LandscapeRight);
inline constexpr unsigned orientationMaskAllButUpsideDown = orientationMaskPortrait | orientationMaskLandscape;
inline constexpr unsigned orientationMaskAll = orientationMaskAllButUpsideDown
    | orientationMask(ui::InterfaceOrientation::PortraitUpsideDown);

class OrientationLock {
public:
    static OrientationLock& shared();

    unsigned supportedOrientations() const { return m_mask.load(); }
    void setSupportedOrientations(unsigned mask) { m_mask = mask; }
    void reset() { m_mask = orientationMaskAllButUpsideDown; }

private:
    OrientationLock() = default;

    std::atomic<unsigned> m_mask { orientationMaskAllButUpsideDown };
};

}
