#pragma once

// NativeModules.NuvarelRnSourcepointWrapper: the consent client for the script. It makes
// the client for an account and property, shows the consent message or the privacy
// manager over the application, clears the stored consent and hands out the vendor grants.
//
// A load stores its two callbacks (replacing, uncalled, those of an earlier load) and
// starts a 3-second main-queue timer: a screen not ready by then fails the load, and a
// screen that becomes ready later is never shown. Each load has a token; a timer acts only
// on the load that started it. At most one of a load's callbacks is called, once, with no
// arguments. Without a client a load fails at once.
//
// The script methods run on the module's queue, the client's delegate calls and the
// timers on the main thread: the fields are kept under one lock, and callbacks are called
// outside it.

#include "platform/runtime/Callback.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/Promise.h"
#include "platform/services/ConsentClient.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nv {

class NuvarelRnSourcepointWrapper final : public platform::runtime::Module, public platform::services::ConsentDelegate {
public:
    static constexpr auto uiReadyTimeout = std::chrono::seconds(3);
    static constexpr auto messageTimeout = std::chrono::seconds(1);

    static void define(platform::runtime::ModuleDefinition<NuvarelRnSourcepointWrapper>&);

    NuvarelRnSourcepointWrapper() = default;

    void initializeConsentManager(int64_t accountId, std::optional<std::string> propertyName);
    void loadMessage(platform::runtime::Callback errorCallback, platform::runtime::Callback successCallback);
    void loadGDPRPrivacyManager(std::optional<std::string> viewId, platform::runtime::Callback errorCallback,
        platform::runtime::Callback successCallback);
    void clearAllConsentData();
    void getAllVendorGrants(platform::runtime::Promise);

    // The client's delegate calls, on the main thread.
    void onConsentUIReady(std::shared_ptr<platform::ui::ViewController>) override;
    void onConsentAction(std::shared_ptr<platform::ui::ViewController>, platform::services::ConsentActionType) override { }
    void onConsentUIFinished(std::shared_ptr<platform::ui::ViewController>) override;
    void onConsentReady(platform::services::ConsentUserData) override;
    void onError(platform::core::Error) override;

    // For tests.
    std::shared_ptr<platform::services::ConsentClient> consentManager() const;
    bool isUIReady() const;
    bool hasTimedOut() const;

private:
    struct Pending {
        platform::runtime::Callback error;
        platform::runtime::Callback success;
    };

    // Starts a load: replaces the callbacks, clears the flags; the load's token, or none
    // when there is no client (the error callback has then been called).
    std::optional<uint64_t> beginLoad(platform::runtime::Callback error, platform::runtime::Callback success,
        std::shared_ptr<platform::services::ConsentClient>& client);
    void startTimer(uint64_t token);
    void uiReadyTimerFired(uint64_t token);
    // Takes both callbacks out and sets uiReady to false.
    Pending endLoad();

    mutable std::mutex m_mutex;
    std::shared_ptr<platform::services::ConsentClient> m_consentManager;
    platform::runtime::Callback m_errorCallback;
    platform::runtime::Callback m_successCallback;
    bool m_uiReady { false };
    bool m_timedOut { false };
    uint64_t m_loadToken { 0 };
    std::weak_ptr<platform::ui::ViewController> m_presentedScreen;
};

}
