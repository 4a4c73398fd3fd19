/*
 * Keeps one process-wide device description behind a mutex. It starts as a settable phone in
 * portrait, made on first use and never replaced. currentDevice hands out a copy of the installed
 * pointer, so a caller keeps the description it got alive even after setCurrentDevice swaps it.
 * isIpad and isInLandscape read through currentDevice on every call.
 */
#include "reader/DeviceDescription.h"

#include <mutex>

namespace nv {

DeviceDescription::~DeviceDescription() = default;

UserInterfaceIdiom SettableDeviceDescription::userInterfaceIdiom() const { return m_idiom.load(); }
InterfaceOrientation SettableDeviceDescription::statusBarOrientation() const { return m_orientation.load(); }
void SettableDeviceDescription::setUserInterfaceIdiom(UserInterfaceIdiom idiom) { m_idiom.store(idiom); }
void SettableDeviceDescription::setStatusBarOrientation(InterfaceOrientation orientation) { m_orientation.store(orientation); }

namespace {

// Guards only the installed pointer; the settable description's answers are atomics and are read
// and written without it.
std::mutex s_deviceMutex;

const std::shared_ptr<SettableDeviceDescription>& defaultDevicePtr()
{
    static const auto device = std::make_shared<SettableDeviceDescription>();
    return device;
}

std::shared_ptr<DeviceDescription>& installedDevice()
{
    // Initialised from the default on first call, so until setCurrentDevice runs the default
    // description is the installed one.
    static std::shared_ptr<DeviceDescription> device = defaultDevicePtr();
    return device;
}

}

SettableDeviceDescription& defaultDevice()
{
    return *defaultDevicePtr();
}

std::shared_ptr<DeviceDescription> currentDevice()
{
    std::lock_guard lock(s_deviceMutex);
    return installedDevice();
}

void setCurrentDevice(std::shared_ptr<DeviceDescription> device)
{
    std::lock_guard lock(s_deviceMutex);
    // Null falls back to the shared default, so the installed pointer, and thus currentDevice, is
    // never null.
    installedDevice() = device ? std::move(device) : defaultDevicePtr();
}

bool isIpad()
{
    return currentDevice()->userInterfaceIdiom() == UserInterfaceIdiom::Pad;
}

bool isInLandscape()
{
    auto orientation = currentDevice()->statusBarOrientation();
    return orientation == InterfaceOrientation::LandscapeLeft || orientation == InterfaceOrientation::LandscapeRight;
}

}
