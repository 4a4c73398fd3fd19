/*
 * Keeps a process-wide, lock-guarded list of call entries and an optional observer, which record()
 * copies under the lock and then calls outside it.
 */
#include "platform/core/CallJournal.h"

namespace platform::core {

CallJournal& CallJournal::shared()
{
    static CallJournal journal;
    return journal;
}

void CallJournal::record(std::string entry)
{
    // Copied under the lock, so the observer may record or read entries without deadlocking, and a
    // concurrent reset cannot destroy it mid-call.
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(entry);
        observer = m_observer;
    }
    if (observer)
        observer(entry);
}

void CallJournal::setObserver(std::function<void(const std::string&)> observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

std::vector<std::string> CallJournal::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void CallJournal::reset()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_observer = nullptr;
}

}
