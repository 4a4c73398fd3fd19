/*
 * Keeps one process-wide device description. The names sit behind a mutex for reads from any
 * thread, the idiom in an atomic, and configure() copies a profile into both and into the main
 * screen.
 */
#include "platform/ui/Device.h"

#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"

namespace platform::ui {

DeviceProfile DeviceProfile::phone()
{
    DeviceProfile profile;
    profile.idiom = UserInterfaceIdiom::Phone;
    profile.model = "iPhone";
    profile.portraitSize = { 390, 844 };
    profile.scale = 3;
    return profile;
}

DeviceProfile DeviceProfile::pad()
{
    DeviceProfile profile;
    profile.idiom = UserInterfaceIdiom::Pad;
    profile.model = "iPad";
    profile.portraitSize = { 768, 1024 };
    profile.scale = 2;
    return profile;
}

Device& Device::current()
{
    // Created once and never destroyed, so it stays usable during static destruction.
    static Device* device = new Device;
    return *device;
}

Device::Device()
{
    // Starts with the phone preset's names; the idiom already defaults to the same idiom.
    auto phone = DeviceProfile::phone();
    m_model = phone.model;
    m_systemName = phone.systemName;
    m_systemVersion = phone.systemVersion;
}

std::string Device::model() const
{
    std::lock_guard lock(m_mutex);
    return m_model;
}

std::string Device::systemName() const
{
    std::lock_guard lock(m_mutex);
    return m_systemName;
}

std::string Device::systemVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_systemVersion;
}

void Device::setSystemVersion(std::string version)
{
    std::lock_guard lock(m_mutex);
    m_systemVersion = std::move(version);
}

void Device::configure(const DeviceProfile& profile)
{
    NV_ASSERT_MAIN_THREAD();
    // The idiom is atomic and set on its own; the names change together under the lock.
    m_idiom = profile.idiom;
    {
        std::lock_guard lock(m_mutex);
        m_model = profile.model;
        m_systemName = profile.systemName;
        m_systemVersion = profile.systemVersion;
    }
    auto& screen = Screen::main();
    screen.setPortraitSize(profile.portraitSize);
    screen.setScale(profile.scale);
    screen.setOrientation(InterfaceOrientation::Portrait);
}

}
