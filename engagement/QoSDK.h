#pragma once

// QoSDK: the one entry point of the reader-engagement SDK.
//
// Threads:
// - Starts, tracks, isLastInitTooOld and the class-level debug calls run on the caller's
//   thread (the main thread for starts and tracks). Download outcomes, load notices and
//   reachability changes arrive on the main thread.
// - Sending runs on the serial command queue "com.nuvarelmobile.QoSDK.qoCommandQueue":
//   loads, track sends (device context built there), survey results and erases, in the
//   order posted.
// - sharedSDK() makes the instance once from any thread and never waits on the main thread
//   inside its once-guard; the web view is made by the first main-queue step that needs it.
//
// Loads: every load ends in exactly one notice (true only once initialize ran without an
// exception), except a load superseded by a newer one. One load at a time: a reload, a
// page restart or a day-old track while a load runs starts none. Events tracked while a
// load of a loaded SDK runs wait (at most 1,000, oldest dropped) and are sent after its
// notice with a fresh device context each, or dropped when it is false. A failed reload
// leaves the SDK not loaded (tracks refused) but reloadable: the next reload trigger loads
// again; only a start makes it not reloadable until the start's own load succeeds. A web
// process that ends after a load counts as a failed load: the bundle reloads at once.

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nv {

class QoEventData;
class QoUserData;
class QoDeviceContext;
class QoSDKWebview;

class QoSDK : public std::enable_shared_from_this<QoSDK> {
public:
    using Completion = std::function<void(bool)>;

    // The process's instance, made on the first call from any thread.
    static std::shared_ptr<QoSDK> sharedSDK();
    // A facade of its own (its own host and command queue), for tests and benchmarks.
    static std::shared_ptr<QoSDK> create();
    ~QoSDK();

    // Class-level debug settings; the page learns them at its next load.
    static void setDebugEnabled(bool enabled, std::optional<std::string> debugUrl);
    static bool debugEnabled();
    // Whether a debug stream address is set (not the address).
    static bool debugUrl();
    static std::optional<std::string> debugStreamAddress();

    // Main thread. A missing or blank tag (empty once Zs characters and tabs are trimmed)
    // answers false at once; otherwise checks for a new bundle and loads. The completion
    // is called at the end of every later load too; a replaced one is called with false.
    void initWithQOTag(std::optional<std::string> tag, Completion completion);
    bool isLoaded() const { return m_loaded.load(); }

    // Main thread. Returns at once; sending happens on the command queue.
    void track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
        std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData);
    // The device context given is not used: each event gets a fresh one when it is sent.
    void track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
        std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData, std::shared_ptr<QoDeviceContext> deviceContext);

    // Forwarded to the page in any state, through the command queue. A missing result is
    // the text "(null)".
    void submitSurveyWithResult(std::optional<std::string> result);
    void cancelSurveyWithID(int64_t surveyId, std::optional<std::string> reason);
    void eraseStoredData();

    // Main thread.
    void reloadSDK();
    bool isLastInitTooOld() const;

    std::shared_ptr<QoDeviceContext> generateDeviceContext() const;
    static bool deviceIsPad();
    static std::string deviceType();
    static std::string platform();

    // Notices (main thread).
    void onDownloadCompleted();
    void onDownloadFailed(const platform::core::Error&);
    void onDownloadFailed(const std::optional<platform::core::Error>&);
    void onSdkLoadStarted();
    void onSdkLoadFinished(bool loaded);
    void onSdkWebProcessEnded();
    void checkNetworkStatus(const platform::core::Notification&);

    const std::shared_ptr<QoSDKWebview>& qoSdkWebView() const { return m_qoSdkWebView; }
    const std::shared_ptr<platform::core::Queue>& qoCommandQueue() const { return m_qoCommandQueue; }
    std::optional<std::string> qoTag() const;

private:
    struct PendingEvent;
    struct Delegates;

    QoSDK();
    void setUp();
    void postLoad();
    void sendEvent(const PendingEvent&);
    void holdEvent(PendingEvent, bool dayOld);
    static std::optional<platform::core::WallTime> dayLater(platform::core::WallTime lastInit);

    std::shared_ptr<QoSDKWebview> m_qoSdkWebView;
    std::shared_ptr<platform::core::Queue> m_qoCommandQueue;
    std::shared_ptr<Delegates> m_delegates;
    uint64_t m_reachabilityToken { 0 };

    mutable std::mutex m_dayOldMutex;
    mutable std::optional<platform::core::WallTime> m_dayOldFor;
    mutable std::optional<platform::core::WallTime> m_dayOldAt;
    mutable platform::core::OnceFlag m_infoOnce;
    mutable std::optional<std::string> m_appName;
    mutable std::optional<std::string> m_appVersion;

    std::atomic<bool> m_loaded { false };
    mutable std::mutex m_tagMutex;
    std::optional<std::string> m_qoTag;

    // Main thread only.
    Completion m_initCompletionBlock;
    bool m_reloadHappened { false };
    bool m_loadRunning { false };
    // A load of the current start succeeded: reload triggers are taken even while not loaded.
    bool m_reloadable { false };
    std::list<PendingEvent> m_heldEvents;
    size_t m_waitingDayOldEvents { 0 };
};

}
