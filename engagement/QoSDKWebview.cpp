/*
 * Hosts the engagement script in a web view and connects it to the app. A load puts the web view
 * into a fresh window, injects the installed or built-in script at document start and loads the
 * loader page; when navigation finishes on that page, the initialize call runs. Commands from the
 * command queue become script strings that run on the main queue, and page messages come back
 * through one handler to restart the load or present a survey. Each load takes a generation
 * number, and m_navigationGeneration, m_noticedGeneration and m_loading let finishLoad tell the
 * delegate once, and only for the newest load, whether it worked. Fields read from both threads
 * sit behind m_mutex, while the web view and navigation fields are used from main-queue code.
 */
#include "engagement/QoSDKWebview.h"

#include "engagement/QoLogger.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoScriptText.h"
#include "engagement/QoSurveyViewController.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/web/WebView.h"

#include <glib.h>

namespace nv {

namespace {

using platform::core::mainQueue;
using platform::core::Value;

// Shared by every instance and settable from any thread; read when a load's initialize script is
// built.
std::mutex s_debugMutex;
bool s_debugEnabled { false };
std::optional<std::string> s_debugUrl;

constexpr const char* kHandlerName = "QONative";

// Unicode lower case; bytes that are not UTF-8 are compared as they are.
std::string lowerCase(const std::string& text)
{
    // Lets QO tags be compared ignoring case, non-ASCII letters included. The copy glib allocates
    // is freed once it has been turned into a std::string.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result(lowered);
    g_free(lowered);
    return result;
}

std::string describe(const Value& value)
{
    return value.description();
}

}

QoSDKWindow::QoSDKWindow(platform::ui::Rect frame)
    : Window(frame)
{
    // No window scenes on this platform: supportWindowScene attaches nothing.
    setWindowLevel(platform::ui::WindowLevelNormal - levelBelowNormal);
}

// Presentation starts from the key window's root; this gives none when no window is key.
std::shared_ptr<platform::ui::ViewController> QoSDKWindow::topViewController()
{
    auto key = platform::ui::Application::shared().keyWindow();
    return key ? key->rootViewController() : nullptr;
}

// The command queue is held weakly and used only to assert where commands are called from; once
// the queue is gone, those assertions are skipped.
std::shared_ptr<QoSDKWebview> QoSDKWebview::create(std::weak_ptr<platform::core::Queue> commandQueue)
{
    std::shared_ptr<QoSDKWebview> host(new QoSDKWebview());
    host->m_commandQueue = std::move(commandQueue);
    return host;
}

QoSDKWebview::~QoSDKWebview()
{
    // The web view and its window belong to the main thread.
    platform::core::releaseOnMainQueue(std::move(m_window));
    platform::core::releaseOnMainQueue(std::move(m_sdkWebView));
}

// Applies to loads initialized afterwards; a page that was already initialized keeps the settings
// it received.
void QoSDKWebview::setDebugEnabled(bool enabled, std::optional<std::string> debugUrl)
{
    std::lock_guard lock(s_debugMutex);
    s_debugEnabled = enabled;
    s_debugUrl = std::move(debugUrl);
}

bool QoSDKWebview::debugEnabled()
{
    std::lock_guard lock(s_debugMutex);
    return s_debugEnabled;
}

std::optional<std::string> QoSDKWebview::debugUrl()
{
    std::lock_guard lock(s_debugMutex);
    return s_debugUrl;
}

void QoSDKWebview::setDelegateQoSDKLoading(std::weak_ptr<QoSDKLoadingDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

void QoSDKWebview::setFacade(std::weak_ptr<QoSDK> facade)
{
    std::lock_guard lock(m_mutex);
    m_facade = std::move(facade);
}

std::optional<platform::core::WallTime> QoSDKWebview::lastInitTime() const
{
    std::lock_guard lock(m_mutex);
    return m_lastInitTime;
}

std::optional<std::string> QoSDKWebview::qoTag() const
{
    std::lock_guard lock(m_mutex);
    return m_qoTag;
}

std::optional<std::string> QoSDKWebview::indexUrl() const
{
    std::lock_guard lock(m_mutex);
    return m_indexUrl;
}

// Made once, on first use, on the main thread. Every callback holds this object weakly, so the web
// view it owns does not keep it alive, and a callback arriving after destruction does nothing.
std::shared_ptr<platform::web::WebView> QoSDKWebview::sdkWebView()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_sdkWebView)
        return m_sdkWebView;
    m_sdkWebView = platform::web::WebView::make();
    std::weak_ptr<QoSDKWebview> weak = weak_from_this();
    m_sdkWebView->setDidFinishNavigation([weak](platform::web::NavigationID navigation) {
        if (auto strong = weak.lock())
            strong->didFinishNavigation(navigation);
    });
    // A failure whose ID is zero or is not the current navigation's is only logged.
    m_sdkWebView->setDidFailNavigation([weak](const platform::web::NavigationFailure& failure) {
        auto strong = weak.lock();
        if (!strong)
            return;
        QoLogger::logFrom("-[QoSDKWebview webView:didFailNavigation:withError:]", "didFailLoadWithError: %@", failure.error.description);
        // A load superseded by a newer one gets no notice of its own: the newer one ends it.
        if (!failure.superseded && failure.navigation != 0 && failure.navigation == strong->m_navigationID)
            strong->finishLoad(strong->m_navigationGeneration, false);
    });
    // During a load, a dead content process ends that load as failed. After a load that worked, it
    // is reported to the delegate once: m_pageLoaded is cleared as it is read, so a second
    // termination, or one after a failed load, sends nothing.
    m_sdkWebView->setWebContentProcessDidTerminate([weak] {
        auto strong = weak.lock();
        if (!strong)
            return;
        QoLogger::logFrom("-[QoSDKWebview webViewWebContentProcessDidTerminate:]", "web content process ended");
        if (strong->m_loading.load()) {
            strong->finishLoad(strong->m_navigationGeneration, false);
            return;
        }
        if (!std::exchange(strong->m_pageLoaded, false))
            return;
        std::shared_ptr<QoSDKLoadingDelegate> delegate;
        {
            std::lock_guard lock(strong->m_mutex);
            delegate = strong->m_delegate.lock();
        }
        if (delegate)
            delegate->onSdkWebProcessEnded();
    });
    m_sdkWebView->addScriptMessageHandler(kHandlerName, [weak](const platform::web::ScriptMessage& message) {
        if (auto strong = weak.lock())
            strong->didReceiveScriptMessage(message);
    });
    return m_sdkWebView;
}

// May run on the command queue or the main thread. The new generation makes an older load's
// pending page load and notices stale. The main-queue blocks below are posted in this order: start
// notice, window, tag reset, script, page.
void QoSDKWebview::loadJavascriptSDKwithQoTag(std::optional<std::string> tag)
{
    if (auto queue = m_commandQueue.lock(); queue && !platform::core::isMainThread())
        NV_ASSERT_ON_QUEUE(*queue);
    uint64_t generation;
    {
        std::lock_guard lock(m_mutex);
        generation = ++m_loadGeneration;
        m_loading = true;
    }
    mainQueue()->async([weak = weak_from_this()] {
        auto strong = weak.lock();
        if (!strong)
            return;
        std::shared_ptr<QoSDKLoadingDelegate> delegate;
        {
            std::lock_guard lock(strong->m_mutex);
            delegate = strong->m_delegate.lock();
        }
        if (delegate)
            delegate->onSdkLoadStarted();
    });

    QoLogger::logFrom("-[QoSDKWebview loadJavascriptSDKwithQoTag:]", "loading JS SDK with QO tag: %@", tag);
    setupWindow();
    updateQoTag(tag);
    loadQoFiles(generation);
    std::lock_guard lock(m_mutex);
    // Records when this load was requested, not when it finished.
    m_lastInitTime = platform::core::clock().wallNow();
}

void QoSDKWebview::setupWindow()
{
    // Each load gets a new window and root controller with the web view added. The old window is
    // dropped only after its replacement holds the web view.
    mainQueue()->async([weak = weak_from_this()] {
        auto strong = weak.lock();
        if (!strong)
            return;
        auto window = std::make_shared<QoSDKWindow>(platform::ui::Rect {});
        auto root = std::make_shared<platform::ui::ViewController>();
        window->setRootViewController(root);
        root->view()->addSubview(strong->sdkWebView());
        window->setHidden(false);
        auto previous = std::exchange(strong->m_window, std::move(window));
        previous.reset();
    });
}

void QoSDKWebview::updateQoTag(const std::optional<std::string>& tag)
{
    // Example: previous "Home" with new "home" gives no reset; previous "home" with no new tag
    // compares against "(null)" and resets.
    std::optional<std::string> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = m_qoTag;
    }
    // A first load never resets; a missing tag compares as "(null)", as it is written.
    if (previous && lowerCase(*previous) != lowerCase(tag.value_or("(null)"))) {
        QoLogger::logFrom("-[QoSDKWebview updateQoTag:]", "QO tag changed, flushing data.");
        runJavascript("NuvarelQO.resetStorage();");
    }
    std::lock_guard lock(m_mutex);
    m_qoTag = tag;
}

void QoSDKWebview::loadQoFiles(uint64_t generation)
{
    // loadIndexHtml
    auto indexUrl = QoSDKHelper::getSdkJsIndexHtmlUrl();
    auto indexHtml = QoSDKHelper::getSdkJsIndexHtmlAsString();
    {
        std::lock_guard lock(m_mutex);
        m_indexUrl = indexUrl;
    }
    // Both the URL and the page text are needed. If either is missing, this load ends as failed
    // through a posted finishLoad, and no navigation starts.
    bool indexReady = indexUrl && indexHtml;
    if (!indexReady)
        QoLogger::logFrom("-[QoSDKWebview loadIndexHtml]", "JS index file is not available! Unable to load QO.");

    // loadSdkJs. The script is in place before the page starts to load: a navigation that
    // starts first may commit with the previous load's script (a new install would then
    // run the old one).
    auto script = QoSDKHelper::getSdkJsAsString();
    if (script) {
        mainQueue()->async([weak = weak_from_this(), script = std::move(*script)] {
            auto strong = weak.lock();
            if (!strong)
                return;
            auto view = strong->sdkWebView();
            // Scripts from earlier loads are removed so the page gets exactly one copy of the
            // current script.
            view->removeAllUserScripts();
            view->addUserScript(script, platform::web::UserScriptInjectionTime::AtDocumentStart, false);
        });
    } else {
        QoLogger::logFrom("-[QoSDKWebview loadSdkJs]", "The main QO JS file is not available! Functionality will not be enabled.");
    }

    if (indexReady) {
        mainQueue()->async([weak = weak_from_this(), generation, url = *indexUrl, html = std::move(*indexHtml)] {
            auto strong = weak.lock();
            // A newer load has begun since this block was posted; that load's own block loads the
            // page, so this one does nothing and sends no notice.
            if (!strong || generation != strong->m_loadGeneration.load())
                return;
            // The generation is recorded together with the navigation ID, so failure and finish
            // callbacks can tell which load they belong to.
            strong->m_navigationGeneration = generation;
            strong->m_navigationID = strong->sdkWebView()->loadHTMLString(html, url);
        });
    } else {
        mainQueue()->async([weak = weak_from_this(), generation] {
            if (auto strong = weak.lock())
                strong->finishLoad(generation, false);
        });
    }
}

// Runs asynchronously and returns nothing. The debug setting is read when the script runs, not
// when it is queued.
void QoSDKWebview::runJavascript(std::string script)
{
    QoLogger::logFrom("-[QoSDKWebview runJavascript:]", "running script: %@", script);
    mainQueue()->async([weak = weak_from_this(), script = std::move(script)] {
        auto strong = weak.lock();
        if (!strong)
            return;
        // Errors are only logged, and only in debug mode: without it nothing waits for the answer.
        if (!QoLogger::debugEnabled()) {
            strong->sdkWebView()->evaluateJavaScript(script);
            return;
        }
        strong->sdkWebView()->evaluateJavaScript(script, [script](platform::core::Result<Value> result) {
            if (!result.ok())
                QoLogger::logFrom("-[QoSDKWebview runJavascript:]_block_invoke", "Error running script: %@ | Script: %@", result.error().description,
                    script);
        });
    });
}

// Main thread only, since it reads m_sdkWebView; false before a web view or index URL exists.
bool QoSDKWebview::atLoadedPage()
{
    auto index = indexUrl();
    return index && m_sdkWebView && qoSameDocumentURL(m_sdkWebView->url(), *index);
}

void QoSDKWebview::didFinishNavigation(platform::web::NavigationID)
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDKWebview webView:didFinishNavigation:]", "webViewDidFinishLoad: %@", m_sdkWebView->url());
    uint64_t generation = m_navigationGeneration;
    // A load that has already ended, for example through a failure notice, ignores a late finish.
    if (generation <= m_noticedGeneration)
        return;
    if (!atLoadedPage()) {
        // The load ended somewhere else: it cannot initialize.
        finishLoad(generation, false);
        return;
    }
    // The initialize call uses the tag and debug settings as they are now, not as they were when
    // the load began.
    std::string script = initializeScript(qoTag(), debugEnabled(), debugUrl());
    QoLogger::logFrom("-[QoSDKWebview runJavascript:]", "running script: %@", script);
    m_sdkWebView->evaluateJavaScript(script, [weak = weak_from_this(), generation, script](platform::core::Result<Value> result) {
        auto strong = weak.lock();
        if (!strong)
            return;
        if (!result.ok())
            QoLogger::logFrom("-[QoSDKWebview runJavascript:]_block_invoke", "Error running script: %@ | Script: %@", result.error().description, script);
        // A script error counts as a failed load; the delegate hears success only when initialize
        // ran without error.
        strong->finishLoad(generation, result.ok());
    });
}

// Example: loads 1 and 2 were started. A notice for 1 finds m_loadGeneration at 2 and is dropped.
// A notice for 2 sets m_noticedGeneration to 2, so a later failure for 2 is dropped by the first
// test. Zero is refused outright.
void QoSDKWebview::finishLoad(uint64_t generation, bool loaded)
{
    NV_ASSERT_MAIN_THREAD();
    if (generation == 0 || generation <= m_noticedGeneration)
        return;
    std::shared_ptr<QoSDKLoadingDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        // A newer load supersedes this one: it sends the notice.
        if (generation != m_loadGeneration.load())
            return;
        m_loading = false;
        delegate = m_delegate.lock();
    }
    m_noticedGeneration = generation;
    // Remembered so that a later end of the content process is reported only after a load that
    // worked.
    m_pageLoaded = loaded;
    if (delegate)
        delegate->onSdkLoadFinished(loaded);
}

// A message is dropped unless it comes from the loader page and parses as a QoJsMessageObject;
// only "restart" and "showSurvey" lead to any action.
void QoSDKWebview::didReceiveScriptMessage(const platform::web::ScriptMessage& message)
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "Received event %@",
        message.error ? message.json : describe(message.body));
    if (message.error) {
        QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "failed to parse body: %@! %@", message.json,
            message.error->description);
        return;
    }
    auto index = indexUrl();
    if (!index || !qoSameDocumentURL(message.mainFrameURL, *index)) {
        QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "message from another page dropped: %@",
            message.mainFrameURL);
        return;
    }
    auto parsed = QoJsMessageObject::parse(message.body);
    if (!parsed.ok()) {
        QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "failed to parse body: %@! %@",
            describe(message.body), parsed.error().description);
        return;
    }
    const auto& object = *parsed.value();
    Value payload = object.payload.value_or(Value());
    QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "%@, %@", object.message,
        object.payload ? std::optional<std::string>(describe(payload)) : std::nullopt);
    const std::string& name = *object.message;
    if (name == "restart") {
        restart();
    } else if (name == "showSurvey") {
        auto surveyId = qoSurveyIdFromValue(payload.find("surveyId"));
        if (!surveyId) {
            QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "surveyId is not a 64-bit number: %@",
                describe(payload["surveyId"]));
            return;
        }
        const Value& cancelableValue = payload["cancelable"];
        // Example: true or 1 makes the survey cancelable; false, 0, 0.0, a string or any other
        // value makes it not cancelable.
        bool cancelable = cancelableValue.isBool() ? *cancelableValue.asBool()
                                                   : ((cancelableValue.isInteger() || cancelableValue.isDouble()) && *cancelableValue.asDouble() != 0);
        showSurvey(*surveyId, payload["surveyData"], cancelable);
    } else {
        QoLogger::logFrom("-[QoSDKWebview userContentController:didReceiveScriptMessage:]", "Unkown JS event with message: %@", name);
    }
}

// Reloads with the current tag, so no storage reset follows. The restart is skipped while a load
// is running or when the reachability check reports no connection.
void QoSDKWebview::restart()
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDKWebview restart]", "running restart()");
    if (m_loading.load()) {
        QoLogger::logFrom("-[QoSDKWebview restart]", "SDK is loading, restart is skipped!");
        return;
    }
    auto status = platform::net::Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    if (status == platform::net::NetworkStatus::NotReachable) {
        QoLogger::logFrom("-[QoSDKWebview restart]", "SDK has no internet access, restart is skipped!");
        return;
    }
    loadJavascriptSDKwithQoTag(qoTag());
}

// Held weakly; a survey counts as shown only while something is presenting it.
std::shared_ptr<platform::ui::ViewController> QoSDKWebview::presentedSurvey() const
{
    auto survey = m_presentedSurvey.lock();
    return survey && survey->presentingViewController() ? survey : nullptr;
}

void QoSDKWebview::showSurvey(int64_t surveyId, const Value& surveyData, bool cancelable)
{
    NV_ASSERT_MAIN_THREAD();
    static constexpr const char* operation = "-[QoSDKWebview showSurvey:::]";
    QoLogger::logFrom(operation, "showSurvey(): %lu, data: %@", surveyId, describe(surveyData));

    // The survey page gets the description as a JSON expression.
    std::string dataText;
    // A string is taken as JSON text and must parse; any other value goes to qoScriptValue as it
    // is. Example: the string {"a":1} and the object {a:1} reach qoScriptValue as the same value.
    if (const auto* text = surveyData.asString()) {
        auto parsed = Value::parseJSON(*text);
        if (!parsed) {
            QoLogger::logFrom(operation, "surveyData is not JSON, no survey is shown: %@", *text);
            return;
        }
        dataText = qoScriptValue(*parsed);
    } else {
        dataText = qoScriptValue(surveyData);
    }
    // Only one survey is shown at a time: a newer request is dropped, not queued, while an earlier
    // one is presented or being presented.
    if (auto shown = m_presentedSurvey.lock(); shown && (shown->presentingViewController() || shown->isBeingPresented())) {
        QoLogger::logFrom(operation, "a survey is already shown, this one is dropped");
        return;
    }

    // Descends one level, into a navigation controller's top screen or a tab bar controller's
    // selected one; a deeper stack is presented from that child.
    auto presenter = QoSDKWindow::topViewController();
    if (auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(presenter))
        presenter = navigation->topViewController();
    else if (auto tabBar = std::dynamic_pointer_cast<platform::ui::TabBarController>(presenter))
        presenter = tabBar->selectedViewController();
    if (!presenter) {
        QoLogger::logFrom(operation, "no screen to present the survey from");
        return;
    }

    auto survey = std::make_shared<QoSurveyViewController>(surveyId, std::move(dataText), cancelable);
    survey->setModalPresentationStyle(platform::ui::ModalPresentationStyle::FormSheet);
    {
        std::lock_guard lock(m_mutex);
        // The facade pointer is copied under m_mutex because setFacade may run on another thread.
        survey->setFacade(m_facade);
    }
    m_presentedSurvey = survey;
    // The presentation is posted instead of done here, so this message handler returns first;
    // meanwhile the survey stays recorded in m_presentedSurvey.
    mainQueue()->async([presenter, survey] {
        presenter->presentViewController(survey, true);
        // The platform refuses a presentation over another one: leave nothing behind.
        if (!survey->presentingViewController())
            survey->tearDown();
    });
}

void QoSDKWebview::track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
    std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData, std::shared_ptr<QoDeviceContext> deviceContext)
{
    // Checked only while the command queue exists; the script itself runs later on the main queue.
    if (auto queue = m_commandQueue.lock())
        NV_ASSERT_ON_QUEUE(*queue);
    runJavascript(trackScript(eventType, eventData.get(), eventOrigin, screenInView, userData.get(), deviceContext.get()));
}

void QoSDKWebview::submitSurvey(std::optional<std::string> result)
{
    if (auto queue = m_commandQueue.lock())
        NV_ASSERT_ON_QUEUE(*queue);
    QoLogger::logFrom("-[QoSDKWebview submitSurvey:]", "running submitSurvey()");
    runJavascript(submitSurveyScript(result));
}

void QoSDKWebview::cancelSurvey(int64_t surveyId, std::optional<std::string> reason)
{
    if (auto queue = m_commandQueue.lock())
        NV_ASSERT_ON_QUEUE(*queue);
    QoLogger::logFrom("-[QoSDKWebview cancelSurvey:reason:]", "running cancelSurvey()");
    runJavascript(cancelSurveyScript(surveyId, reason));
}

void QoSDKWebview::resetStorage()
{
    if (auto queue = m_commandQueue.lock())
        NV_ASSERT_ON_QUEUE(*queue);
    QoLogger::logFrom("-[QoSDKWebview resetStorage]", "running resetStorage()");
    runJavascript("NuvarelQO.resetStorage();");
}

// Example: tag "abc", debug off and no URL give an initialize call with the literal for "abc",
// debug false and an empty-string debugStreamURL.
std::string QoSDKWebview::initializeScript(const std::optional<std::string>& tag, bool debug, const std::optional<std::string>& debugUrl)
{
    return "NuvarelQO.initialize({\"tag\":" + qoScriptLiteral(tag) + ", \"debug\" : " + (debug ? "true" : "false")
        + ", \"debugStreamURL\":" + qoScriptLiteral(debugUrl.value_or(std::string())) + " });";
}

std::string QoSDKWebview::trackScript(const std::optional<std::string>& eventType, const QoEventData* eventData,
    const std::optional<std::string>& eventOrigin, const std::optional<std::string>& screenInView, const QoUserData* userData,
    const QoDeviceContext* deviceContext)
{
    // Each argument keeps its position: an absent string becomes qoScriptLiteral of none, and a
    // missing object becomes null, so the call always has six arguments.
    std::string arguments = qoScriptLiteral(eventType);
    arguments += ", ";
    arguments += eventData ? eventData->toJSONString() : "null";
    arguments += ", ";
    arguments += qoScriptLiteral(eventOrigin);
    arguments += ", ";
    arguments += qoScriptLiteral(screenInView);
    arguments += ", ";
    arguments += userData ? userData->toJSONString() : "null";
    arguments += ", ";
    arguments += deviceContext ? deviceContext->toJSONString() : "null";
    return "NuvarelQO.track(" + arguments + ")";
}

std::string QoSDKWebview::submitSurveyScript(const std::optional<std::string>& result)
{
    return "NuvarelQO.submitSurvey(" + qoScriptLiteral(result) + ")";
}

std::string QoSDKWebview::cancelSurveyScript(int64_t surveyId, const std::optional<std::string>& reason)
{
    // Without a reason, the call has one argument rather than a null second one.
    if (reason)
        return "NuvarelQO.cancelSurvey(" + std::to_string(surveyId) + ", " + qoScriptLiteral(reason) + ")";
    return "NuvarelQO.cancelSurvey(" + std::to_string(surveyId) + ")";
}

}
