#pragma once

// The device we pretend to be: its idiom, model and system version, and through
// configure() its screen. Readable from any thread.
//
// The presets are a phone of 390 x 844 points at scale 3 and a pad of 768 x 1024 points
// at scale 2, both in portrait and without safe-area insets.

#include "platform/ui/Geometry.h"

#include <atomic>
#include <mutex>
#include <string>

namespace platform::ui {

enum class UserInterfaceIdiom { Phone, Pad };

struct DeviceProfile {
    UserInterfaceIdiom idiom { UserInterfaceIdiom::Phone };
    std::string model;
    std::string systemName { "iOS" };
    std::string systemVersion { "17.0" };
    Size portraitSize;
    double scale { 1 };

    static DeviceProfile phone();
    static DeviceProfile pad();
};

class Device {
public:
    static Device& current();

    UserInterfaceIdiom userInterfaceIdiom() const { return m_idiom.load(); }
    std::string model() const;
    std::string systemName() const;
    std::string systemVersion() const;
    void setSystemVersion(std::string);

    // Makes this device the profile's: idiom, names, and the main screen's size and scale,
    // in portrait. Main thread.
    void configure(const DeviceProfile&);

private:
    Device();

    std::atomic<UserInterfaceIdiom> m_idiom { UserInterfaceIdiom::Phone };
    mutable std::mutex m_mutex;
    std::string m_model;
    std::string m_systemName;
    std::string m_systemVersion;
};

}
