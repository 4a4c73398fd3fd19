#pragma once

// One named slot of the application's background execution time: open begins time and
// keeps its identifier, close ends it. Opening a full slot or closing an empty one does
// nothing. When the time runs out, the expiry ends that time and empties the slot only if
// the slot still holds it, so a late expiry never empties a slot that a later open filled.
//
// The application's background time is main-thread only, so open, close and expire run
// there; the identifier is atomic so that other threads may read it.

#include "platform/ui/Application.h"

#include <atomic>
#include <memory>
#include <string>

namespace nv {

class BackgroundTimeSlot : public std::enable_shared_from_this<BackgroundTimeSlot> {
public:
    explicit BackgroundTimeSlot(std::string name) : m_name(std::move(name)) { }

    const std::string& name() const { return m_name; }
    platform::ui::BackgroundTaskIdentifier identifier() const { return m_identifier.load(); }

    // Main thread.
    void open();
    void close();
    // The expiration handler of the time `given` was opened with.
    void expire(platform::ui::BackgroundTaskIdentifier given);

private:
    std::string m_name;
    std::atomic<platform::ui::BackgroundTaskIdentifier> m_identifier { platform::ui::kInvalidBackgroundTask };
};

}
