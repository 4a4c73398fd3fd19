/*
 * Sets the application up at launch and then routes its events. didFinishLaunching configures the
 * shared services and creates the script bridge with this object as its delegate. It then puts the
 * bridge's root view in a view controller inside a screen-sized window, makes itself the
 * notification-centre delegate, registers the background task and, when the build configuration
 * switches it on, starts the marketing SDK. The other handlers assert the main thread and forward
 * to push notifications, the link manager, the orientation lock or the SDK's lifecycle.
 * Background-session completion handlers pass through a process-wide sink guarded by its own
 * mutex.
 */
#include "app/AppDelegate.h"

#include "app/BuildConfig.h"
#include "app/NuvarelAppBackground.h"
#include "filetransfer/Haulix.h"

#include "platform/core/Strings.h"
#include "platform/runtime/RootView.h"
#include "platform/services/ApplicationServices.h"
#include "platform/services/LinkManager.h"
#include "platform/services/MarketingCloud.h"
#include "platform/services/OrientationLock.h"
#include "platform/services/PushNotifications.h"
#include "platform/ui/Application.h"
#include "platform/graphics/Color.h"
#include "platform/ui/Device.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <charconv>
#include <mutex>
#include <system_error>

namespace nv {

using platform::core::Value;
using platform::services::MarketingCloud;
using platform::services::PushNotifications;
using platform::ui::Application;

namespace {

// Leading integer of the device's system version: "13.4" gives 13 and "16" gives 16. Text that
// starts with no digit leaves major at 0, which didFinishLaunching treats as an older system.
int systemMajorVersion()
{
    auto version = platform::ui::Device::current().systemVersion();
    int major = 0;
    std::from_chars(version.data(), version.data() + version.size(), major);
    return major;
}

// The system background colour in the light interface style the window keeps.
platform::ui::Color systemBackgroundColor()
{
    return platform::ui::Color::white();
}

// Function-local static, so it is built on first use whatever the order of static initialisation
// across files.
std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The file-transfer module keeps the handler and calls it once its session has delivered
// the events.
AppDelegate::BackgroundSessionCompletionSink& backgroundSessionSink()
{
    static AppDelegate::BackgroundSessionCompletionSink sink = &Haulix::setBackgroundCompletionHandler;
    return sink;
}

}

// Resolves the /proc/self/exe link to the executable's path and keeps its folder, so
// /opt/app/bin/nuvarel gives /opt/app/bin. When the link cannot be read, the current directory is
// used instead. If that fails too, the path comes back empty and sourceURLForBridge finds no
// bundle.
std::filesystem::path AppDelegate::defaultResourceDirectory()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path(error);
    return executable.parent_path();
}

// A null lookup is replaced here, so m_configLookup is always callable and the marketing methods
// call it without a check.
AppDelegate::AppDelegate(ConfigLookup configLookup, std::filesystem::path resourceDirectory)
    : m_configLookup(configLookup ? std::move(configLookup) : ConfigLookup(&BuildConfig::envFor))
    , m_resourceDirectory(std::move(resourceDirectory))
{
}

void AppDelegate::setBackgroundSessionCompletionSink(BackgroundSessionCompletionSink sink)
{
    // Written under the same mutex that handleEventsForBackgroundURLSession reads it with, so a
    // reader never sees a half-assigned std::function.
    std::lock_guard lock(sinkMutex());
    backgroundSessionSink() = std::move(sink);
}

bool AppDelegate::didFinishLaunching(Application& application, const Value::Map& launchOptions)
{
    NV_ASSERT_MAIN_THREAD();
    auto& services = platform::services::ApplicationServices::shared();
    // Configures the shared services only when no default app exists, so an existing configuration
    // is left alone.
    if (!services.hasDefaultApp())
        services.configure();

    // shared_from_this needs this object to be owned by a std::shared_ptr already; otherwise it
    // throws std::bad_weak_ptr before any window exists.
    auto bridge = platform::runtime::Bridge::create(std::static_pointer_cast<BridgeDelegate>(shared_from_this()), launchOptions);
    auto rootView = platform::runtime::RootView::create(bridge, std::string(rootComponentName), {});

    // One check drives both the root view's colour and the window's light style, so the two switch
    // together at major version 13.
    bool modernSystem = systemMajorVersion() >= 13;
    rootView->setBackgroundColor(modernSystem ? systemBackgroundColor() : platform::ui::Color::white());

    // Built only after the root view exists, so the view controller has its view before the window
    // becomes key and visible.
    m_window = std::make_shared<platform::ui::Window>(platform::ui::Screen::main().bounds());
    if (modernSystem)
        m_window->setOverrideUserInterfaceStyle(platform::ui::UserInterfaceStyle::Light);
    auto rootViewController = std::make_shared<platform::ui::ViewController>();
    rootViewController->setView(rootView);
    m_window->setRootViewController(rootViewController);
    m_window->makeKeyAndVisible();

    platform::services::UserNotificationCenter::current().setDelegate(
        std::static_pointer_cast<UserNotificationCenterDelegate>(shared_from_this()));

    // Registers only where the system has background tasks (13 and later).
    NuvarelAppBackground::registerBackgroundTask();

    // The switch is read from the build configuration; when it is missing or not exactly "true",
    // the SDK is never started.
    if (marketingCloudEnabled())
        startMarketingCloud(application);
    // Launch never reports failure: a missing bundle shows up only as an empty source URL.
    return true;
}

void AppDelegate::startMarketingCloud(Application& application)
{
    auto& cloud = MarketingCloud::shared();
    cloud.setLogLevel(0);
    // An absent id is passed on as an empty string rather than skipping configure.
    cloud.configure(m_configLookup("ADOBE_ID").value_or(""));
    cloud.setWrapperType(1);
    cloud.registerExtensions({ MarketingCloud::identityExtension, MarketingCloud::lifecycleExtension,
        MarketingCloud::signalExtension, MarketingCloud::analyticsExtension });
    // Read now: a launch into the background begins no session until the next foreground.
    bool launchedInBackground = application.applicationState() == platform::ui::ApplicationState::Background;
    // Runs on the SDK's own thread and touches nothing but the SDK.
    cloud.start([launchedInBackground] {
        if (!launchedInBackground)
            MarketingCloud::shared().lifecycleStart({});
    });
}

bool AppDelegate::marketingCloudEnabled() const
{
    // nullopt compares unequal to "true", and the match is exact, so "True" or "true " also keeps
    // the SDK off.
    return m_configLookup("LOAD_ADOBE_SDK") == "true";
}

void AppDelegate::didEnterBackground(Application&)
{
    NV_ASSERT_MAIN_THREAD();
    // The pause here and the start in willEnterForeground test the same switch, so the SDK's
    // lifecycle calls stay paired.
    if (marketingCloudEnabled())
        MarketingCloud::shared().lifecyclePause();
}

void AppDelegate::willEnterForeground(Application&)
{
    NV_ASSERT_MAIN_THREAD();
    if (marketingCloudEnabled())
        MarketingCloud::shared().lifecycleStart({});
}

std::optional<unsigned> AppDelegate::supportedInterfaceOrientationsForWindow(Application&, platform::ui::Window*)
{
    NV_ASSERT_MAIN_THREAD();
    return platform::services::OrientationLock::shared().supportedOrientations();
}

void AppDelegate::handleEventsForBackgroundURLSession(Application&, const std::string& identifier, std::function<void()> completion)
{
    NV_ASSERT_MAIN_THREAD();
    // A null handler has nothing to call, so nothing is routed.
    if (!completion)
        return;
    // Only the file-transfer module's session is its to finish: a handler of another
    // session handed to it would replace its own and never be called for that session.
    BackgroundSessionCompletionSink sink;
    if (identifier == backgroundSessionIdentifier) {
        // Copied under the lock and called after it is released, so a sink that itself calls
        // setBackgroundSessionCompletionSink cannot deadlock on the non-recursive mutex.
        std::lock_guard lock(sinkMutex());
        sink = backgroundSessionSink();
    }
    // Without a sink nothing would ever call the handler: the system is told at once that
    // the events are handled.
    if (sink)
        sink(std::move(completion));
    else
        completion();
}

void AppDelegate::didRegisterUserNotificationSettings(Application&, const Value::Map& settings)
{
    NV_ASSERT_MAIN_THREAD();
    PushNotifications::shared().didRegisterUserNotificationSettings(settings);
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(Application&, const std::vector<uint8_t>& token)
{
    NV_ASSERT_MAIN_THREAD();
    PushNotifications::shared().didRegisterForRemoteNotificationsWithDeviceToken(token);
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(Application&, const platform::core::Error& error)
{
    NV_ASSERT_MAIN_THREAD();
    PushNotifications::shared().didFailToRegisterForRemoteNotificationsWithError(error);
}

void AppDelegate::didReceiveRemoteNotification(Application&, const Value::Map& notification,
    std::function<void(platform::ui::BackgroundFetchResult)> completion)
{
    NV_ASSERT_MAIN_THREAD();
    PushNotifications::shared().didReceiveRemoteNotification(notification, std::move(completion));
}

void AppDelegate::didReceiveLocalNotification(Application&, const Value::Map& notification)
{
    NV_ASSERT_MAIN_THREAD();
    PushNotifications::shared().didReceiveLocalNotification(notification);
}

bool AppDelegate::openURL(Application&, const std::string& url, const Value::Map& options)
{
    NV_ASSERT_MAIN_THREAD();
    return platform::services::LinkManager::shared().openURL(url, options);
}

bool AppDelegate::continueUserActivity(Application&, const Value::Map& activity, std::function<void(Value::List)> restorationHandler)
{
    NV_ASSERT_MAIN_THREAD();
    return platform::services::LinkManager::shared().continueUserActivity(activity, std::move(restorationHandler));
}

std::string AppDelegate::sourceURLForBridge(platform::runtime::Bridge&)
{
    std::error_code error;
    // An explicit bundle path wins; otherwise main.jsbundle in the resource directory is used. A
    // relative path is made absolute against the current directory below.
    auto path = m_bundlePath.empty() ? m_resourceDirectory / bundleResourceName : m_bundlePath;
    // A directory, a missing file or a failed status check all give the empty URL that means a
    // missing bundle.
    if (!std::filesystem::is_regular_file(path, error))
        return {};
    return platform::core::fileURLFromPath(std::filesystem::absolute(path, error).string());
}

void AppDelegate::willPresentNotification(platform::services::UserNotificationCenter&, const Value::Map&,
    std::function<void(unsigned)> completion)
{
    NV_ASSERT_MAIN_THREAD();
    // Every notification presented gets badge, sound and alert; its content is not consulted.
    if (completion)
        completion(platform::services::notificationPresentationBadge | platform::services::notificationPresentationSound
            | platform::services::notificationPresentationAlert);
}

void AppDelegate::didReceiveNotificationResponse(platform::services::UserNotificationCenter&, const Value::Map& response,
    std::function<void()> completion)
{
    NV_ASSERT_MAIN_THREAD();
    // Forwarded before completion runs, so push handling sees the response before the centre is
    // told it is done.
    PushNotifications::shared().didReceiveNotificationResponse(response);
    if (completion)
        completion();
}

}
