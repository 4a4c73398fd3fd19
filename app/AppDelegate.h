#pragma once

// The application's delegate. Its launch handler starts the script runtime with the
// application's bundle, builds the one window whose root view is the script's root view
// and wires the outside services; afterwards it only forwards system events, each on the
// main thread, to the component that handles it.
//
// It must be owned through a std::shared_ptr: the bridge and the notification centre hold
// it weakly. It keeps no reference to the bridge or the root view; they live on with the
// window's root view controller.

#include "platform/runtime/Bridge.h"
#include "platform/services/UserNotificationCenter.h"
#include "platform/ui/ApplicationDelegate.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui {
class Window;
}

namespace nv {

class AppDelegate final
    : public platform::ui::ApplicationDelegate
    , public platform::runtime::BridgeDelegate
    , public platform::services::UserNotificationCenterDelegate
    , public std::enable_shared_from_this<AppDelegate> {
public:
    using ConfigLookup = std::function<std::optional<std::string>(std::string_view key)>;
    // Takes the completion handler of the background download session's events.
    using BackgroundSessionCompletionSink = std::function<void(std::function<void()>)>;

    static constexpr std::string_view rootComponentName = "nuvarelAppV4";
    static constexpr std::string_view bundleResourceName = "main.jsbundle";
    static constexpr std::string_view backgroundSessionIdentifier = "download.background.session";

    // The folder of the running executable.
    static std::filesystem::path defaultResourceDirectory();

    // The lookup defaults to BuildConfig::envFor.
    explicit AppDelegate(ConfigLookup = {}, std::filesystem::path resourceDirectory = defaultResourceDirectory());

    std::shared_ptr<platform::ui::Window> window() const override { return m_window; }
    void setWindow(std::shared_ptr<platform::ui::Window> window) { m_window = std::move(window); }

    const std::filesystem::path& resourceDirectory() const { return m_resourceDirectory; }
    void setResourceDirectory(std::filesystem::path directory) { m_resourceDirectory = std::move(directory); }
    // Runs this file instead of the bundle resource (the app's --bundle option).
    void setBundlePath(std::filesystem::path path) { m_bundlePath = std::move(path); }

    // The sink of the background download session's handler: Haulix::setBackgroundCompletionHandler
    // unless replaced (null: the handler is called at once). Main thread.
    static void setBackgroundSessionCompletionSink(BackgroundSessionCompletionSink);

    // ApplicationDelegate
    bool didFinishLaunching(platform::ui::Application&, const platform::core::Value::Map& launchOptions) override;
    void didEnterBackground(platform::ui::Application&) override;
    void willEnterForeground(platform::ui::Application&) override;
    std::optional<unsigned> supportedInterfaceOrientationsForWindow(platform::ui::Application&, platform::ui::Window*) override;
    void handleEventsForBackgroundURLSession(platform::ui::Application&, const std::string& identifier, std::function<void()> completion) override;
    void didRegisterUserNotificationSettings(platform::ui::Application&, const platform::core::Value::Map& settings) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(platform::ui::Application&, const std::vector<uint8_t>& token) override;
    void didFailToRegisterForRemoteNotificationsWithError(platform::ui::Application&, const platform::core::Error&) override;
    void didReceiveRemoteNotification(platform::ui::Application&, const platform::core::Value::Map& notification,
        std::function<void(platform::ui::BackgroundFetchResult)> completion) override;
    void didReceiveLocalNotification(platform::ui::Application&, const platform::core::Value::Map& notification) override;
    bool openURL(platform::ui::Application&, const std::string& url, const platform::core::Value::Map& options) override;
    bool continueUserActivity(platform::ui::Application&, const platform::core::Value::Map& activity,
        std::function<void(platform::core::Value::List)> restorationHandler) override;

    // BridgeDelegate: the bundle's file URL; empty when the file is missing.
    std::string sourceURLForBridge(platform::runtime::Bridge&) override;

    // UserNotificationCenterDelegate
    void willPresentNotification(platform::services::UserNotificationCenter&, const platform::core::Value::Map& notification,
        std::function<void(unsigned)> completion) override;
    void didReceiveNotificationResponse(platform::services::UserNotificationCenter&, const platform::core::Value::Map& response,
        std::function<void()> completion) override;

private:
    bool marketingCloudEnabled() const;
    void startMarketingCloud(platform::ui::Application&);

    ConfigLookup m_configLookup;
    std::filesystem::path m_resourceDirectory;
    std::filesystem::path m_bundlePath;
    std::shared_ptr<platform::ui::Window> m_window;
};

}
