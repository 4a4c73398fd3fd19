#include "platform/services/LinkManager.h"

#include "platform/core/CallJournal.h"

namespace platform::services {

LinkManager& LinkManager::shared()
{
    static LinkManager manager;
    return manager;
}

void LinkManager::record(std::string call)
{
    // The journal entry is written before the lock is taken, so concurrent calls may appear in the
    // two records in different orders.
    platform::core::CallJournal::shared().record("LinkManager." + call);
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

bool LinkManager::openURL(const std::string& url, const core::Value::Map& options)
{
    record("openURL " + url + " " + core::Value(options).toJSONString());
    std::lock_guard lock(m_mutex);
    return m_openURLAnswer;
}

bool LinkManager::continueUserActivity(const core::Value::Map& activity, std::function<void(core::Value::List)> restorationHandler)
{
    record("continueUserActivity " + core::Value(activity).toJSONString());
    std::lock_guard lock(m_mutex);
    // Each activity replaces the previous handler; the handler is kept for tests and is never
    // called here.
    m_lastRestorationHandler = std::move(restorationHandler);
    return m_continueUserActivityAnswer;
}

std::vector<std::string> LinkManager::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void LinkManager::setOpenURLAnswer(bool answer)
{
    std::lock_guard lock(m_mutex);
    m_openURLAnswer = answer;
}

void LinkManager::setContinueUserActivityAnswer(bool answer)
{
    std::lock_guard lock(m_mutex);
    m_continueUserActivityAnswer = answer;
}

std::function<void(core::Value::List)> LinkManager::lastRestorationHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_lastRestorationHandler;
}

// Clears only this manager's state; the CallJournal keeps its entries.
void LinkManager::reset()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_openURLAnswer = false;
    m_continueUserActivityAnswer = false;
    m_lastRestorationHandler = nullptr;
}

}
