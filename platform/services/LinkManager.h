#pragma once

// The script runtime's link manager, as a stand-in: records the links and user activities
// it is handed (here and in the CallJournal) and answers what the test set. Thread-safe.

#include "platform/core/Value.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::services {

class LinkManager {
public:
    static LinkManager& shared();

    bool openURL(const std::string& url, const core::Value::Map& options);
    bool continueUserActivity(const core::Value::Map& activity, std::function<void(core::Value::List)> restorationHandler);

    // Test hooks.
    std::vector<std::string> calls() const;
    void setOpenURLAnswer(bool answer);
    void setContinueUserActivityAnswer(bool answer);
    // The restoration handler of the last activity (empty when none was given).
    std::function<void(core::Value::List)> lastRestorationHandler() const;
    void reset();

private:
    LinkManager() = default;
    void record(std::string call);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_openURLAnswer { false };
    bool m_continueUserActivityAnswer { false };
    std::function<void(core::Value::List)> m_lastRestorationHandler;
};

}
