#pragma once

// What the audience tracker reports to the app. AudienceTracker.h says on which thread
// each report comes.

#include <string>

namespace platform::services {

class AudienceTrackerDelegate {
public:
    virtual ~AudienceTrackerDelegate() = default;
    virtual void trackerNeedsFirstLaunchApproval(const std::string& /*message*/) { }
    // status: 1 success, 0 failure.
    virtual void buildDidEnd(int /*status*/, const std::string& /*message*/) { }
    virtual void sendDidEnd(int /*status*/, const std::string& /*message*/) { }
    virtual void didCallPartner(const std::string& /*response*/) { }
    virtual void warningDidOccur(const std::string& /*message*/) { }
    virtual void saveDidEnd(const std::string& /*message*/) { }
    virtual void errorDidOccur(const std::string& /*message*/) { }
};

}
