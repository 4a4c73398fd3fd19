/*
 * Drives the engagement SDK's lifecycle on the native side. A start stores the tag and asks the
 * shared downloader for a bundle, and either download outcome posts a load to the host web view on
 * the serial command queue. Load notices come back through the Delegates object, which holds the
 * facade weakly, and set whether the SDK is loaded and reloadable. Tracks are checked on the main
 * thread and are either sent through the command queue, with a device context built there, or held
 * in a bounded list until the running load's notice flushes them. Reachability changes and an
 * ended web process lead to reloadSDK, which starts no load while one runs.
 */
#include "engagement/QoSDK.h"

#include "engagement/QoLogger.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "platform/core/Clock.h"
#include "platform/core/ThreadCheck.h"
#include "platform/files/MainBundle.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

#include <ctime>

namespace nv {

namespace {

constexpr const char* kCommandQueueLabel = "com.nuvarelmobile.QoSDK.qoCommandQueue";
// Cap on events held while a load runs; holdEvent drops the oldest to stay within it.
constexpr size_t kMaxHeldEvents = 1000;

// Guards the class-level debug settings below, which belong to no instance, so every facade and
// thread sees the same values.
std::mutex s_debugMutex;
bool s_debugEnabled { false };
std::optional<std::string> s_debugUrl;

// The platform's white-space set: Unicode Zs and the tab; line breaks are not in it.
bool isWhitespaceCodePoint(char32_t c)
{
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// True when the text holds only white space; invalid UTF-8 counts as content.
bool isBlank(const std::string& text)
{
    // Decodes one UTF-8 sequence per step: the lead byte gives the length and its payload bits,
    // and each continuation byte adds six bits. For example, "\t" followed by 0xC2 0xA0 decodes as
    // tab, then (0x02 << 6) | 0x20 = 0xA0, so the text is blank. Empty text is blank.
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        size_t length = 0;
        if (byte < 0x80) {
            c = byte;
            length = 1;
        } else if ((byte & 0xE0) == 0xC0) {
            c = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            c = byte & 0x0F;
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            c = byte & 0x07;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text counts as content, not blank.
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!isWhitespaceCodePoint(c))
            return false;
        i += length;
    }
    return true;
}

}

// A track's arguments, kept so they can be sent later; dayOld marks an event held because the last
// init was too old.
struct QoSDK::PendingEvent {
    std::optional<std::string> eventType;
    std::shared_ptr<QoEventData> eventData;
    std::optional<std::string> eventOrigin;
    std::optional<std::string> screenInView;
    std::shared_ptr<QoUserData> userData;
    bool dayOld { false };
};

// The facade's delegate roles, held weakly by the host and the downloader.
struct QoSDK::Delegates final : QoSDKLoadingDelegate, QoSDKDownloaderDelegate {
    // Weak, so notices arriving after the facade is gone are dropped rather than keeping it alive.
    std::weak_ptr<QoSDK> facade;

    void onSdkLoadStarted() override
    {
        if (auto strong = facade.lock())
            strong->onSdkLoadStarted();
    }
    void onSdkLoadFinished(bool loaded) override
    {
        if (auto strong = facade.lock())
            strong->onSdkLoadFinished(loaded);
    }
    void onSdkWebProcessEnded() override
    {
        if (auto strong = facade.lock())
            strong->onSdkWebProcessEnded();
    }
    void onDownloadCompleted() override
    {
        if (auto strong = facade.lock())
            strong->onDownloadCompleted();
    }
    void onDownloadFailed(const std::optional<::platform::core::Error>& error) override
    {
        if (auto strong = facade.lock())
            strong->onDownloadFailed(error);
    }
};

std::shared_ptr<QoSDK> QoSDK::sharedSDK()
{
    // Never destroyed: the host's web view lives for the process.
    static ::platform::core::OnceFlag once;
    // callOnce makes concurrent first calls create exactly one facade. The heap-held pointer never
    // runs a static destructor at exit.
    static std::shared_ptr<QoSDK>* shared = nullptr;
    ::platform::core::callOnce(once, [] { shared = new std::shared_ptr<QoSDK>(create()); });
    return *shared;
}

std::shared_ptr<QoSDK> QoSDK::create()
{
    // The constructor is private and setUp runs only after the shared_ptr owns the object, because
    // weak_from_this is empty until then and the host, delegates and observer would get dead
    // references.
    std::shared_ptr<QoSDK> sdk(new QoSDK());
    sdk->setUp();
    return sdk;
}

QoSDK::QoSDK() = default;

void QoSDK::setUp()
{
    m_qoCommandQueue = ::platform::core::makeSerialQueue(kCommandQueueLabel);
    m_qoSdkWebView = QoSDKWebview::create(m_qoCommandQueue);
    m_qoSdkWebView->setFacade(weak_from_this());
    m_delegates = std::make_shared<Delegates>();
    m_delegates->facade = weak_from_this();
    // The observer captures the facade weakly and is removed in the destructor, so a late
    // notification reaches no destroyed facade.
    m_reachabilityToken = ::platform::core::NotificationCenter::defaultCenter().addObserver(::platform::net::kReachabilityChangedNotification, nullptr,
        [weak = weak_from_this()](const ::platform::core::Notification& notification) {
            if (auto strong = weak.lock())
                strong->checkNetworkStatus(notification);
        });
    ::platform::net::Reachability::reachabilityForInternetConnection()->startNotifier();
}

QoSDK::~QoSDK()
{
    ::platform::core::NotificationCenter::defaultCenter().removeObserver(m_reachabilityToken);
}

void QoSDK::setDebugEnabled(bool enabled, std::optional<std::string> debugUrl)
{
    // The logger and host are updated under the same lock, so concurrent calls cannot leave them
    // with different settings.
    std::lock_guard lock(s_debugMutex);
    s_debugEnabled = enabled;
    s_debugUrl = std::move(debugUrl);
    QoLogger::setDebugEnabled(enabled);
    QoSDKWebview::setDebugEnabled(enabled, s_debugUrl);
}

bool QoSDK::debugEnabled()
{
    std::lock_guard lock(s_debugMutex);
    return s_debugEnabled;
}

bool QoSDK::debugUrl()
{
    std::lock_guard lock(s_debugMutex);
    return s_debugUrl.has_value();
}

std::optional<std::string> QoSDK::debugStreamAddress()
{
    std::lock_guard lock(s_debugMutex);
    return s_debugUrl;
}

std::optional<std::string> QoSDK::qoTag() const
{
    std::lock_guard lock(m_tagMutex);
    return m_qoTag;
}

void QoSDK::initWithQOTag(std::optional<std::string> tag, Completion completion)
{
    NV_ASSERT_MAIN_THREAD();
    // A new start clears both flags: tracks are refused and reload triggers ignored until this
    // start's load succeeds.
    m_loaded = false;
    m_reloadable = false;
    auto replaced = std::exchange(m_initCompletionBlock, std::move(completion));
    // The replaced completion hears false before anything else, so each completion learns the
    // outcome of its own start.
    if (replaced)
        replaced(false);

    if (!tag || isBlank(*tag)) {
        // Reports the refusal through the normal notice path, so the new completion gets false and
        // any held events are settled.
        onSdkLoadFinished(false);
        return;
    }
    {
        std::lock_guard lock(m_tagMutex);
        // Stored before the download starts, because postLoad reads the tag when it posts the
        // load.
        m_qoTag = std::move(tag);
    }
    // Delegates are set before update so the download outcome and load notices reach this facade.
    m_qoSdkWebView->setDelegateQoSDKLoading(m_delegates);
    auto downloader = QoSDKDownloader::sharedDownloader();
    downloader->setDelegateQoSDKDownloader(m_delegates);
    downloader->update();
}

void QoSDK::onDownloadCompleted()
{
    NV_ASSERT_MAIN_THREAD();
    postLoad();
}

void QoSDK::onDownloadFailed(const ::platform::core::Error& error)
{
    // Wraps the error so both overloads share one body.
    onDownloadFailed(std::optional<::platform::core::Error>(error));
}

void QoSDK::onDownloadFailed(const std::optional<::platform::core::Error>& error)
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDK onDownloadFailed:]", "%@", error ? error->description : std::optional<std::string>());
    // A failed download still posts a load, just as a completed one does.
    postLoad();
}

void QoSDK::postLoad()
{
    // Set on the main thread before the queued load begins, so tracks made in the meantime are
    // held instead of sent to a page that is being replaced.
    m_loadRunning = true;
    // The tag is copied when the load is posted; a later start does not change a load already
    // queued.
    m_qoCommandQueue->async([host = m_qoSdkWebView, tag = qoTag()] { host->loadJavascriptSDKwithQoTag(tag); });
}

void QoSDK::onSdkLoadStarted()
{
    NV_ASSERT_MAIN_THREAD();
    m_loadRunning = true;
}

void QoSDK::onSdkLoadFinished(bool loaded)
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDK onSdkLoadFinished:]", "onSdkLoadFinished: %d", loaded);
    m_loaded = loaded;
    if (loaded)
        m_reloadable = true;
    // Taken from the host rather than set to false, so a notice from a superseded load while a
    // newer one runs keeps the events held.
    m_loadRunning = m_qoSdkWebView->isLoading();
    QoLogger::logFrom("-[QoSDK onSdkLoadFinished:]", "onSdkLoadFinished reloadHappened: %d", m_reloadHappened);
    QoLogger::logFrom("-[QoSDK onSdkLoadFinished:]", "onSdkLoadFinished localReloadCompletionBlock: %d", m_waitingDayOldEvents > 0);

    if (!m_loadRunning) {
        // Held events leave the list before sending, and the day-old count resets with it. When
        // the load failed they are dropped, not kept for a later load.
        auto events = std::move(m_heldEvents);
        m_heldEvents.clear();
        m_waitingDayOldEvents = 0;
        for (auto& event : events) {
            if (event.dayOld)
                QoLogger::logFrom("-[QoSDK track:withEventData:withEventOrigin:withScreenInView:withUserData:withDeviceContext:]_block_invoke",
                    "localReloadCompletionBlock");
            if (loaded)
                sendEvent(event);
        }
    }
    // A copy: the completion may start again and replace itself.
    if (auto completion = m_initCompletionBlock)
        completion(loaded);
}

void QoSDK::reloadSDK()
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDK reloadSDK]", "reloadSDK");
    // A failed reload leaves the SDK not loaded but still reloadable; only a start's own
    // load decides whether there is anything to reload.
    if (!m_loaded && !m_reloadable) {
        QoLogger::logFrom("-[QoSDK reloadSDK]", "SDK was not yet loaded...");
        return;
    }
    // Recorded even when the reload is skipped below; it is only read by the log in
    // onSdkLoadFinished.
    m_reloadHappened = true;
    // Both checks are needed: m_loadRunning covers a load posted but not yet started in the host,
    // and isLoading covers one the host runs.
    if (m_loadRunning || m_qoSdkWebView->isLoading()) {
        QoLogger::logFrom("-[QoSDK reloadSDK]", "SDK is loading, reload is skipped!");
        return;
    }
    postLoad();
}

void QoSDK::onSdkWebProcessEnded()
{
    NV_ASSERT_MAIN_THREAD();
    QoLogger::logFrom("-[QoSDK onSdkWebProcessEnded]", "Web process ended, reload!");
    // The page is gone as after a failed load: reload at once; tracks wait for it as for
    // any reload, and a failed one leaves the next reload trigger to try again.
    reloadSDK();
}

void QoSDK::checkNetworkStatus(const ::platform::core::Notification&)
{
    NV_ASSERT_MAIN_THREAD();
    // Any reachable status, Wi-Fi or mobile, triggers a reload attempt; reloadSDK itself refuses
    // when nothing is loaded or a load runs.
    if (::platform::net::Reachability::reachabilityForInternetConnection()->currentReachabilityStatus() != ::platform::net::NetworkStatus::NotReachable)
        reloadSDK();
}

void QoSDK::track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
    std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData)
{
    track(std::move(eventType), std::move(eventData), std::move(eventOrigin), std::move(screenInView), std::move(userData), nullptr);
}

void QoSDK::track(std::optional<std::string> eventType, std::shared_ptr<QoEventData> eventData, std::optional<std::string> eventOrigin,
    std::optional<std::string> screenInView, std::shared_ptr<QoUserData> userData, std::shared_ptr<QoDeviceContext>)
{
    NV_ASSERT_MAIN_THREAD();
    static constexpr const char* operation = "-[QoSDK track:withEventData:withEventOrigin:withScreenInView:withUserData:withDeviceContext:]";
    // Checks run in this order: loaded, required arguments, too-old init, running load; only an
    // event passing all four is sent at once.
    if (!m_loaded) {
        QoLogger::logFrom(operation, "SDK need to be initialized!");
        return;
    }
    if (!eventType || eventType->empty() || !eventData) {
        QoLogger::logFrom(operation, "eventType and eventData can not be null!");
        return;
    }
    PendingEvent event { std::move(eventType), std::move(eventData), std::move(eventOrigin), std::move(screenInView), std::move(userData) };
    if (isLastInitTooOld()) {
        QoLogger::logFrom(operation, "Last init too old, reload!");
        // Held as day-old before the reload is requested, so the reload's notice sends it. If a
        // load is already running, reloadSDK skips and the event waits for that load instead.
        holdEvent(std::move(event), true);
        reloadSDK();
        return;
    }
    if (m_loadRunning) {
        holdEvent(std::move(event), false);
        return;
    }
    sendEvent(event);
}

void QoSDK::holdEvent(PendingEvent event, bool dayOld)
{
    event.dayOld = dayOld;
    // For example, with 1,000 events held the 1,001st drops the front one, and the day-old count
    // drops too when that event was day-old.
    if (m_heldEvents.size() >= kMaxHeldEvents) {
        QoLogger::logFrom("-[QoSDK track:withEventData:withEventOrigin:withScreenInView:withUserData:withDeviceContext:]",
            "Too many events wait for the load, the oldest one is dropped!");
        if (m_heldEvents.front().dayOld)
            --m_waitingDayOldEvents;
        m_heldEvents.pop_front();
    }
    if (dayOld)
        ++m_waitingDayOldEvents;
    m_heldEvents.push_back(std::move(event));
}

void QoSDK::sendEvent(const PendingEvent& event)
{
    // The facade is captured weakly, so sends still queued after it is destroyed do nothing. The
    // event is copied into the closure, and the device context is built at send time on the queue.
    m_qoCommandQueue->async([weak = weak_from_this(), host = m_qoSdkWebView, event] {
        auto strong = weak.lock();
        if (!strong)
            return;
        host->track(event.eventType, event.eventData, event.eventOrigin, event.screenInView, event.userData, strong->generateDeviceContext());
    });
}

void QoSDK::submitSurveyWithResult(std::optional<std::string> result)
{
    // None of these check m_loaded; they reach the page in any state, in queue order.
    m_qoCommandQueue->async([host = m_qoSdkWebView, result = std::move(result)] { host->submitSurvey(result); });
}

void QoSDK::cancelSurveyWithID(int64_t surveyId, std::optional<std::string> reason)
{
    m_qoCommandQueue->async([host = m_qoSdkWebView, surveyId, reason = std::move(reason)] { host->cancelSurvey(surveyId, reason); });
}

void QoSDK::eraseStoredData()
{
    m_qoCommandQueue->async([host = m_qoSdkWebView] { host->resetStorage(); });
}

bool QoSDK::isLastInitTooOld() const
{
    auto last = m_qoSdkWebView->lastInitTime();
    // Before any init time is known, tracks are never treated as too old.
    if (!last)
        return false;
    std::lock_guard lock(m_dayOldMutex);
    // The day-later instant changes only with the load time: work it out once per load.
    if (!m_dayOldFor || *m_dayOldFor != *last) {
        m_dayOldFor = *last;
        m_dayOldAt = dayLater(*last);
    }
    // If dayLater failed, m_dayOldAt stays empty and the init never counts as too old.
    return m_dayOldAt && *m_dayOldAt <= ::platform::core::clock().wallNow();
}

std::optional<::platform::core::WallTime> QoSDK::dayLater(::platform::core::WallTime last)
{
    // For example, a last init at 12.7 s past a minute converts to 13 s; from_time_t(13) is later
    // than the instant, so it becomes 12.
    time_t lastSeconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(last));
    // to_time_t may round; the components must be those of the instant, so floor it.
    if (std::chrono::system_clock::from_time_t(lastSeconds) > last)
        --lastSeconds;
    std::tm components {};
    localtime_r(&lastSeconds, &components);
    // The result is the same local clock time on the next calendar day with seconds cleared: an
    // init at 10:15:42 is too old from 10:15:00 the next day.
    components.tm_sec = 0;
    components.tm_mday += 1;
    // Lets mktime choose daylight saving for the new day, so a day spanning a clock change still
    // lands on the same wall-clock time.
    components.tm_isdst = -1;
    time_t later = mktime(&components);
    if (later == static_cast<time_t>(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(later);
}

std::shared_ptr<QoDeviceContext> QoSDK::generateDeviceContext() const
{
    // The info dictionary does not change while the app runs: read it once.
    ::platform::core::callOnce(m_infoOnce, [this] {
        auto bundle = ::platform::files::Bundle::mainBundle();
        m_appName = bundle.objectForInfoDictionaryKey("CFBundleName");
        m_appVersion = bundle.objectForInfoDictionaryKey("CFBundleVersion");
    });
    auto app = std::make_shared<QoApp>();
    // Set to an empty string, so it is written as "" rather than null. appContext is left unset
    // and is written as null.
    app->appInstanceReference = std::string();
    app->appName = m_appName;
    app->appVersion = m_appVersion;

    auto device = std::make_shared<QoDevice>();
    device->deviceType = deviceType();
    device->os = ::platform::ui::Device::current().systemVersion();
    device->brand = std::string("Apple");
    device->model = platform();
    auto bounds = ::platform::ui::Screen::main().bounds();
    // Single precision, as the platform's float properties hold them.
    device->screenHeight = ::platform::core::Value(static_cast<float>(bounds.height));
    device->screenWidth = ::platform::core::Value(static_cast<float>(bounds.width));

    auto context = std::make_shared<QoDeviceContext>();
    context->app = std::move(app);
    context->device = std::move(device);
    return context;
}

bool QoSDK::deviceIsPad()
{
    return ::platform::ui::Device::current().userInterfaceIdiom() == ::platform::ui::UserInterfaceIdiom::Pad;
}

std::string QoSDK::deviceType()
{
    // Every idiom other than the pad, including any non-phone one, reports "iPhone".
    return deviceIsPad() ? "iPad" : "iPhone";
}

std::string QoSDK::platform()
{
    return ::platform::files::hardwareMachine();
}

}
