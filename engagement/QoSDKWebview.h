#pragma once

// The hidden web view that runs the engagement bundle: it loads the loader page with the
// engagement script as a user script, tells the page to initialize with the SDK's tag,
// forwards tracked events and survey results to `NuvarelQO` as script calls, and answers
// the page's "QONative" messages (restart, showSurvey).
//
// Threads: loads and calls come from the facade's command queue (a restart from the main
// thread), which debug builds check when the host was made with it; everything that touches the web view, its window or a survey screen is posted
// to the main queue, in order, so calls reach the page in the order they were made. The
// web view itself is made by the first main-queue step that needs it.
//
// Loads: each load ends in exactly one load-finished notice to the delegate, on the main
// thread: true once initialize ran in the page without an exception; false when the
// loader page is missing or unreadable, the navigation fails, initialize throws or the web
// process ends. A load superseded by a newer one sends none. A web process that ends
// outside a load takes the loaded page with it: the delegate hears onSdkWebProcessEnded.
//
// Values put into script text are JSON literals (U+2028 and U+2029 escaped). Page messages
// count only while the view's main frame is at the page this host loaded.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/ui/Window.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::web {
class WebView;
struct ScriptMessage;
}

namespace nv {

class QoEventData;
class QoUserData;
class QoDeviceContext;
class QoSDK;

class QoSDKLoadingDelegate {
public:
    virtual ~QoSDKLoadingDelegate() = default;
    // Main thread, before the load's first main-queue step.
    virtual void onSdkLoadStarted() { }
    virtual void onSdkLoadFinished(bool loaded) = 0;
    // Main thread: the web process ended while no load ran, so the page of the last load is gone.
    virtual void onSdkWebProcessEnded() { }
};

// The window that holds the hidden web view: one level below the normal windows, zero
// frame, never key.
class QoSDKWindow final : public platform::ui::Window {
public:
    static constexpr double levelBelowNormal = 1.0;
    explicit QoSDKWindow(platform::ui::Rect frame);
    // The key window's root view controller; null without a key window.
    static std::shared_ptr<platform::ui::ViewController> topViewController();
};

class QoSDKWebview : public std::enable_shared_from_this<QoSDKWebview> {
public:
    // `commandQueue`, held weakly, is where loads and calls must come from; a host made
    // without one takes them from any thread.
    static std::shared_ptr<QoSDKWebview> create(std::weak_ptr<platform::core::Queue> commandQueue = {});
    ~QoSDKWebview();

    // Command queue, or main thread for a restart.
    void loadJavascriptSDKwithQoTag(std::optional<std::string> tag);
    void track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
        std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData, std::shared_ptr<QoDeviceContext> deviceContext);
    // A missing result is the text "(null)".
    void submitSurvey(std::optional<std::string> result);
    void cancelSurvey(int64_t surveyId, std::optional<std::string> reason);
    void resetStorage();

    std::optional<platform::core::WallTime> lastInitTime() const;
    // True from a load's start until its notice.
    bool isLoading() const { return m_loading.load(); }
    std::optional<std::string> qoTag() const;
    std::optional<std::string> indexUrl() const;

    // Held weakly: the facade owns the host.
    void setDelegateQoSDKLoading(std::weak_ptr<QoSDKLoadingDelegate>);
    // The facade whose survey operations a survey screen shown by this host reaches.
    void setFacade(std::weak_ptr<QoSDK> facade);

    static void setDebugEnabled(bool enabled, std::optional<std::string> debugUrl);
    static bool debugEnabled();
    static std::optional<std::string> debugUrl();

    // Main thread.
    std::shared_ptr<platform::web::WebView> sdkWebView();
    std::shared_ptr<QoSDKWindow> window() const { return m_window; }
    // The survey screen this host presented last, while it is presented.
    std::shared_ptr<platform::ui::ViewController> presentedSurvey() const;
    void restart();
    void showSurvey(int64_t surveyId, const platform::core::Value& surveyData, bool cancelable);

    // The texts of the script calls, as they are evaluated.
    static std::string initializeScript(const std::optional<std::string>& tag, bool debug, const std::optional<std::string>& debugUrl);
    static std::string trackScript(const std::optional<std::string>& eventType, const QoEventData* eventData,
        const std::optional<std::string>& eventOrigin, const std::optional<std::string>& screenInView, const QoUserData* userData,
        const QoDeviceContext* deviceContext);
    static std::string submitSurveyScript(const std::optional<std::string>& result);
    static std::string cancelSurveyScript(int64_t surveyId, const std::optional<std::string>& reason);

private:
    QoSDKWebview() = default;
    void setupWindow();
    void updateQoTag(const std::optional<std::string>& tag);
    void loadQoFiles(uint64_t generation);
    void runJavascript(std::string script);
    void didFinishNavigation(uint64_t navigation);
    void finishLoad(uint64_t generation, bool loaded);
    void didReceiveScriptMessage(const platform::web::ScriptMessage&);
    bool atLoadedPage();

    // Main thread.
    std::shared_ptr<platform::web::WebView> m_sdkWebView;
    std::shared_ptr<QoSDKWindow> m_window;
    std::weak_ptr<platform::ui::ViewController> m_presentedSurvey;
    // The load whose page the view runs, its navigation, and the last load that was noticed.
    uint64_t m_navigationGeneration { 0 };
    uint64_t m_navigationID { 0 };
    uint64_t m_noticedGeneration { 0 };
    // Whether the view holds the page of a load noticed as loaded.
    bool m_pageLoaded { false };

    mutable std::mutex m_mutex;
    std::optional<std::string> m_qoTag;
    std::optional<std::string> m_indexUrl;
    std::optional<platform::core::WallTime> m_lastInitTime;
    std::weak_ptr<QoSDKLoadingDelegate> m_delegate;
    std::weak_ptr<QoSDK> m_facade;
    std::atomic<uint64_t> m_loadGeneration { 0 };
    std::atomic<bool> m_loading { false };
    std::weak_ptr<platform::core::Queue> m_commandQueue;
};

}
