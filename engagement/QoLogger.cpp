/*
 * Keeps the process-wide debug flag, off at start, that the header's log calls read; both
 * accessors here take the mutex.
 */
#include "engagement/QoLogger.h"

namespace nv {

std::mutex QoLogger::s_mutex;
std::atomic<bool> QoLogger::s_enabled { false };

bool QoLogger::debugEnabled()
{
    std::lock_guard lock(s_mutex);
    return s_enabled.load();
}

void QoLogger::setDebugEnabled(bool enabled)
{
    std::lock_guard lock(s_mutex);
    s_enabled.store(enabled);
}

}
