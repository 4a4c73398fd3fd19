#include "platform/services/MarketingCloud.h"

#include "platform/core/Queue.h"
#include "platform/core/CallJournal.h"

namespace platform::services {

MarketingCloud& MarketingCloud::shared()
{
    static MarketingCloud cloud;
    return cloud;
}

void MarketingCloud::record(std::string call)
{
    platform::core::CallJournal::shared().record("MarketingCloud." + call);
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void MarketingCloud::setLogLevel(int level)
{
    record("setLogLevel " + std::to_string(level));
}

void MarketingCloud::configure(const std::string& appId)
{
    record("configure " + appId);
}

void MarketingCloud::setWrapperType(int type)
{
    record("setWrapperType " + std::to_string(type));
}

void MarketingCloud::registerExtensions(const std::vector<std::string>& extensions)
{
    std::string joined;
    for (auto& extension : extensions)
        joined += (joined.empty() ? "" : ",") + extension;
    record("registerExtensions " + joined);
    std::lock_guard lock(m_mutex);
    m_extensions.insert(m_extensions.end(), extensions.begin(), extensions.end());
}

void MarketingCloud::start(std::function<void()> completion)
{
    record("start");
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
        // A held start still counts as started; its completion waits for releaseStartCompletions.
        if (m_holdsStartCompletions) {
            m_heldCompletions.push_back(std::move(completion));
            return;
        }
    }
    post(std::move(completion));
}

void MarketingCloud::post(std::function<void()> completion)
{
    // An empty completion is neither counted nor queued.
    if (!completion)
        return;
    {
        std::lock_guard lock(m_mutex);
        ++m_runningCompletions;
    }
    core::globalQueue()->async([this, completion = std::move(completion)] {
        completion();
        std::lock_guard lock(m_mutex);
        // The count drops only after the completion returns, so waitUntilIdle also covers
        // completions that are still running.
        if (--m_runningCompletions == 0)
            m_idle.notify_all();
    });
}

void MarketingCloud::lifecycleStart(const core::Value::Map& additionalData)
{
    record("lifecycleStart " + core::Value(additionalData).toJSONString());
    std::lock_guard lock(m_mutex);
    m_lifecycleRunning = true;
}

void MarketingCloud::lifecyclePause()
{
    record("lifecyclePause");
    std::lock_guard lock(m_mutex);
    m_lifecycleRunning = false;
}

std::vector<std::string> MarketingCloud::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool MarketingCloud::isStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool MarketingCloud::isLifecycleRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_lifecycleRunning;
}

std::vector<std::string> MarketingCloud::registeredExtensions() const
{
    std::lock_guard lock(m_mutex);
    return m_extensions;
}

void MarketingCloud::setHoldsStartCompletions(bool holds)
{
    std::lock_guard lock(m_mutex);
    m_holdsStartCompletions = holds;
}

void MarketingCloud::releaseStartCompletions()
{
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        // The held list is swapped out under the lock and posted after it is released, because
        // post takes the same mutex; completions held afterwards wait for the next release.
        held.swap(m_heldCompletions);
    }
    for (auto& completion : held)
        post(std::move(completion));
}

void MarketingCloud::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    // Returns at once when nothing is in flight; it covers only completions posted before it
    // returns.
    m_idle.wait(lock, [this] { return m_runningCompletions == 0; });
}

void MarketingCloud::reset()
{
    // Waiting first lets running completions finish before their state is cleared; the CallJournal
    // is not cleared.
    waitUntilIdle();
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_extensions.clear();
    m_started = false;
    m_lifecycleRunning = false;
    m_holdsStartCompletions = false;
    m_heldCompletions.clear();
}

}
