#pragma once

// What the reader asks of the device: its user-interface idiom and the application's
// interface orientation as the status bar reports it (not the physical orientation).
// The ui layer installs the real description; until then a settable one stands in,
// a phone in portrait.

#include <atomic>
#include <memory>

namespace nv {

enum class UserInterfaceIdiom { Phone, Pad };

enum class InterfaceOrientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };

class DeviceDescription {
public:
    virtual ~DeviceDescription();
    virtual UserInterfaceIdiom userInterfaceIdiom() const = 0;
    virtual InterfaceOrientation statusBarOrientation() const = 0;
};

// A description whose answers are set by hand. Thread-safe.
class SettableDeviceDescription final : public DeviceDescription {
public:
    UserInterfaceIdiom userInterfaceIdiom() const override;
    InterfaceOrientation statusBarOrientation() const override;
    void setUserInterfaceIdiom(UserInterfaceIdiom);
    void setStatusBarOrientation(InterfaceOrientation);

private:
    std::atomic<UserInterfaceIdiom> m_idiom { UserInterfaceIdiom::Phone };
    std::atomic<InterfaceOrientation> m_orientation { InterfaceOrientation::Portrait };
};

// The installed description; the default one is a SettableDeviceDescription.
std::shared_ptr<DeviceDescription> currentDevice();
// The default description, for tests and for the time before the ui layer installs its own.
SettableDeviceDescription& defaultDevice();
// Null restores the default description.
void setCurrentDevice(std::shared_ptr<DeviceDescription>);

// The current device's idiom is the pad idiom.
bool isIpad();
// The application's orientation is landscape left or right; portrait, upside-down and an
// undetermined orientation are not.
bool isInLandscape();

}
