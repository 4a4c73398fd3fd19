#pragma once

// The audience-measurement client, as a stand-in that sends real hits to a collector over
// platform/net. docs/services.md gives the hit and store formats.
//
// Threads. Every public method may be called from any thread. A hit is built, filtered by
// the privacy mode and reported ("buildDidEnd") before sendScreen / sendGesture / dispatch
// returns. Sending, storing and the configuration completions run on the tracker's own
// serial queue ("com.nuvarel.audience"), one hit at a time in build order. Delegate
// callbacks come on the thread that causes them (build and approval reports: the caller's;
// the rest: the tracker's queue), never under the tracker's lock. The delegate is held
// weakly; a callback keeps it alive only while it runs.
//
// State. The visitor id, the privacy record and, where the mode allows it, the identified
// visitor and the user id live in the user defaults; unsent hits in
// Library/Application Support/audience/. A new tracker made on the same home takes them up
// again, as a relaunched app would.

#include "platform/services/AudienceTrackerDelegate.h"
#include "platform/services/AudienceTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::services {

class AudienceSender;

class AudienceTracker : public std::enable_shared_from_this<AudienceTracker> {
public:
    // Text of the approval report.
    static constexpr const char* firstLaunchApprovalMessage = "Tracker needs first launch approval";
    static constexpr int defaultModeDays = 397;
    static constexpr int64_t maximumModeDays = 73000;
    // Query size above which a hit is POSTed as a form, and beyond which it is not built.
    static constexpr size_t maximumGetQuery = 8192;
    static constexpr size_t maximumHitSize = 1024 * 1024;

    // The process-wide default tracker, made on first use on the container's home.
    static std::shared_ptr<AudienceTracker> defaultTracker();
    // The first value of "collectorURL" for trackers made afterwards (the app's --collector);
    // one that isValidCollectorURL refuses leaves them without a collector.
    static void setInitialCollectorURL(std::string);
    // http or https, a host, no blanks, control characters, query or fragment.
    static bool isValidCollectorURL(std::string_view);
    // A tracker of its own on the container's home: what a relaunched app would see.
    static std::shared_ptr<AudienceTracker> make();
    // Tests: the next defaultTracker() makes a new one.
    static void resetDefaultTracker();

    ~AudienceTracker();
    AudienceTracker(const AudienceTracker&) = delete;
    AudienceTracker& operator=(const AudienceTracker&) = delete;

    // Configuration. The completion runs on the tracker's queue once the change is applied
    // (true) or refused with a warning (false). `synchronous` is accepted and ignored.
    void setConfig(const std::string& key, const std::string& value, bool synchronous, std::function<void(bool)> completion);
    // The value in force, as text; empty for an unknown key.
    std::string config(std::string_view key) const;

    // A negative number clears it.
    void setLevel2(int32_t);
    void setProp(const std::string& key, const std::string& value, bool persistent);

    // None (a null or expired pointer) removes it. The first delegate set reports the need
    // for first-launch approval, on the calling thread, when no visitor id was stored when
    // the tracker was made; later ones (after none, or another) do not: once per launch.
    void setDelegate(std::weak_ptr<AudienceTrackerDelegate>);

    void setIdentifiedVisitor(const std::string& identifier, std::optional<std::string> category = std::nullopt);
    void unsetIdentifiedVisitor();

    // Privacy (the client's whole). Modes: "optIn", "optOut", "noConsent", "exempt", "none".
    // The mode holds for durationDays (defaultModeDays when absent); below 1 it has expired
    // as it is set, and reads "none".
    void setPrivacyMode(const std::string& mode, const AudiencePrivacyOptions& = {});
    std::string privacyMode();
    void extendIncludeBuffer(const std::string& mode, const std::vector<std::string>& parameterNames);
    void extendIncludeStorage(const std::string& mode, const std::vector<std::string>& features);

    // Hits.
    void sendScreen(const AudienceHitContent&);
    void sendGesture(const AudienceHitContent&, AudienceGestureAction);
    void addSale(AudienceSale);
    // Builds a hit for each sale added since the last dispatch, in order.
    void dispatch();

    const std::string& visitorId() const;
    std::string storeDirectory() const;
    // Runs `done` on the tracker's queue once every hit built before the call has been
    // sent, saved or dropped (tests and benchmarks).
    void whenIdle(std::function<void()> done);

    // Internal.
    struct State;

private:
    AudienceTracker();
    void start();

    std::shared_ptr<State> m_state;
    std::shared_ptr<AudienceSender> m_sender;
};

// Percent-encoding of hit values: every byte but A-Z a-z 0-9 - . _ ~ as upper-case %XX.
std::string audiencePercentEncode(std::string_view);

}
