#pragma once

// The marketing-cloud analytics SDK, as a stand-in. It records every call in order (here
// and in the CallJournal) and keeps the state a test asks about: whether it was started
// and whether a lifecycle session is running.
//
// start() calls its completion on the global queue, as the SDK does once its extensions
// are registered; a test may hold completions back (setHoldsStartCompletions) and release
// them later, to act between the start and its completion. waitUntilIdle() waits until
// every released completion has run. Thread-safe.

#include "platform/core/Value.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::services {

class MarketingCloud {
public:
    // Extension names, in the form they are registered and recorded.
    static constexpr const char* identityExtension = "identity";
    static constexpr const char* lifecycleExtension = "lifecycle";
    static constexpr const char* signalExtension = "signal";
    static constexpr const char* analyticsExtension = "analytics";

    static MarketingCloud& shared();

    // 0 errors only, 1 warnings, 2 debug, 3 verbose.
    void setLogLevel(int);
    void configure(const std::string& appId);
    // 0 none, 1 the script runtime.
    void setWrapperType(int);
    void registerExtensions(const std::vector<std::string>& extensions);
    void start(std::function<void()> completion);
    void lifecycleStart(const core::Value::Map& additionalData);
    void lifecyclePause();

    // Test hooks.
    std::vector<std::string> calls() const;
    bool isStarted() const;
    bool isLifecycleRunning() const;
    std::vector<std::string> registeredExtensions() const;
    void setHoldsStartCompletions(bool);
    // Posts the held completions to the global queue.
    void releaseStartCompletions();
    void waitUntilIdle();
    void reset();

private:
    MarketingCloud() = default;
    void record(std::string call);
    void post(std::function<void()> completion);

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_extensions;
    bool m_started { false };
    bool m_lifecycleRunning { false };
    bool m_holdsStartCompletions { false };
    std::vector<std::function<void()>> m_heldCompletions;
    int m_runningCompletions { 0 };
};

}
