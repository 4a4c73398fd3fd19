#include "app/BackgroundTimeSlot.h"

namespace nv {

using platform::ui::Application;
using platform::ui::BackgroundTaskIdentifier;
using platform::ui::kInvalidBackgroundTask;

void BackgroundTimeSlot::open()
{
    if (m_identifier.load() != kInvalidBackgroundTask)
        return;
    // The handler learns its identifier once begin returns; it cannot run before that,
    // since expiry runs on this (the main) thread.
    auto given = std::make_shared<std::atomic<BackgroundTaskIdentifier>>(kInvalidBackgroundTask);
    auto identifier = Application::shared().beginBackgroundTask(m_name, [weak = weak_from_this(), given] {
        if (auto self = weak.lock())
            self->expire(given->load());
    });
    given->store(identifier);
    m_identifier.store(identifier);
}

void BackgroundTimeSlot::close()
{
    auto identifier = m_identifier.exchange(kInvalidBackgroundTask);
    if (identifier != kInvalidBackgroundTask)
        Application::shared().endBackgroundTask(identifier);
}

void BackgroundTimeSlot::expire(BackgroundTaskIdentifier given)
{
    if (given == kInvalidBackgroundTask)
        return;
    // Whoever emptied or refilled the slot since has ended `given` already.
    if (m_identifier.compare_exchange_strong(given, kInvalidBackgroundTask))
        Application::shared().endBackgroundTask(given);
}

}
