/*
 * Keeps one process-wide instance: configure() records the call in the call journal, bumps the
 * count and marks the default application configured, and reset() clears both.
 */
#include "platform/services/ApplicationServices.h"

#include "platform/core/CallJournal.h"

namespace platform::services {

ApplicationServices& ApplicationServices::shared()
{
    static ApplicationServices services;
    return services;
}

void ApplicationServices::configure()
{
    platform::core::CallJournal::shared().record("ApplicationServices.configure");
    ++m_configureCount;
    m_hasDefaultApp = true;
}

void ApplicationServices::reset()
{
    m_hasDefaultApp = false;
    m_configureCount = 0;
}

}
