#pragma once

// The reader's view of the device, answered by the ui layer: the device's idiom and the
// application's status-bar orientation, read live on every call. Any thread.

#include "reader/DeviceDescription.h"

namespace nv {

class PlatformDeviceDescription final : public DeviceDescription {
public:
    UserInterfaceIdiom userInterfaceIdiom() const override;
    InterfaceOrientation statusBarOrientation() const override;
};

}
