/*
 * Maps the ui layer's device idiom and status-bar orientation onto the reader's own enums, reading
 * both afresh on each call.
 */
#include "app/PlatformDeviceDescription.h"

#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

namespace nv {

UserInterfaceIdiom PlatformDeviceDescription::userInterfaceIdiom() const
{
    // Only Pad is carried over; every other platform idiom is reported as Phone.
    return platform::ui::Device::current().userInterfaceIdiom() == platform::ui::UserInterfaceIdiom::Pad ? UserInterfaceIdiom::Pad
                                                                                                         : UserInterfaceIdiom::Phone;
}

InterfaceOrientation PlatformDeviceDescription::statusBarOrientation() const
{
    using Platform = platform::ui::InterfaceOrientation;
    switch (platform::ui::Application::shared().statusBarOrientation()) {
    case Platform::Portrait:
        return InterfaceOrientation::Portrait;
    case Platform::PortraitUpsideDown:
        return InterfaceOrientation::PortraitUpsideDown;
    case Platform::LandscapeLeft:
        return InterfaceOrientation::LandscapeLeft;
    case Platform::LandscapeRight:
        return InterfaceOrientation::LandscapeRight;
    case Platform::Unknown:
        // Unknown leaves the switch and reaches the shared Unknown return below, which also covers
        // any platform value this switch does not name.
        break;
    }
    return InterfaceOrientation::Unknown;
}

}
