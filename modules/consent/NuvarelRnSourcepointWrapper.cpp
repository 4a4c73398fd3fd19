/*
 * Connects the script to the consent client: it makes and replaces the client, runs one load at a
 * time of the consent message or the privacy manager, and ends each load through the client's
 * delegate calls or a timer. A load goes beginLoad, then startTimer, then the client's load; the
 * client then reports onConsentUIReady, which presents the screen, and onConsentReady or onError,
 * which take the stored callbacks through endLoad and call one. The token, the two flags, the
 * callbacks and the client are shared between the module's queue and the main thread under
 * m_mutex, and callbacks are called, and a replaced client dropped, after the lock is let go.
 */
#include "modules/consent/NuvarelRnSourcepointWrapper.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

#include <nlohmann/json.hpp>

namespace nv {

using platform::runtime::Callback;
using platform::runtime::Promise;
using platform::services::ConsentCampaign;
using platform::services::ConsentClient;

NV_EXPORT_MODULE(NuvarelRnSourcepointWrapper);

void NuvarelRnSourcepointWrapper::define(platform::runtime::ModuleDefinition<NuvarelRnSourcepointWrapper>& d)
{
    // Script names map one to one onto the methods below; only getAllVendorGrants answers through
    // a promise, the loads through their callbacks.
    d.method("initializeConsentManager", &NuvarelRnSourcepointWrapper::initializeConsentManager);
    d.method("loadMessage", &NuvarelRnSourcepointWrapper::loadMessage);
    d.method("loadGDPRPrivacyManager", &NuvarelRnSourcepointWrapper::loadGDPRPrivacyManager);
    d.method("clearAllConsentData", &NuvarelRnSourcepointWrapper::clearAllConsentData);
    d.method("getAllVendorGrants", &NuvarelRnSourcepointWrapper::getAllVendorGrants);
}

void NuvarelRnSourcepointWrapper::initializeConsentManager(int64_t accountId, std::optional<std::string> propertyName)
{
    std::vector<ConsentCampaign> campaigns = {
        { ConsentCampaign::Kind::GDPR, {} },
        { ConsentCampaign::Kind::IOS14, {} },
    };
    // The client holds the module only weakly as its delegate, so a client kept alive elsewhere
    // does not keep the module alive.
    auto self = std::static_pointer_cast<NuvarelRnSourcepointWrapper>(shared_from_this());
    // A name the client refuses leaves no client: later loads then fail at once rather
    // than show the consent of the property set up before.
    auto client = ConsentClient::make(accountId, propertyName.value_or(""), std::move(campaigns), "prod",
        std::weak_ptr<platform::services::ConsentDelegate>(self));
    // Without a client there is nothing to set; the null is still stored below, replacing any
    // earlier client.
    if (client)
        client->setMessageTimeout(messageTimeout);
    // Declared before the lock so that the old client is destroyed after the lock is released,
    // outside m_mutex.
    std::shared_ptr<ConsentClient> previous;
    std::lock_guard lock(m_mutex);
    previous = std::exchange(m_consentManager, std::move(client));
}

std::optional<uint64_t> NuvarelRnSourcepointWrapper::beginLoad(Callback error, Callback success, std::shared_ptr<ConsentClient>& client)
{
    // Receives the earlier load's callbacks; they are dropped uncalled when the function returns,
    // after the lock is released.
    Pending replaced;
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(m_mutex);
        replaced = { std::exchange(m_errorCallback, std::move(error)), std::exchange(m_successCallback, std::move(success)) };
        m_uiReady = false;
        m_timedOut = false;
        // A new token makes any timer of an earlier load stale, since uiReadyTimerFired compares
        // it.
        ++m_loadToken;
        client = m_consentManager;
        if (client)
            token = m_loadToken;
    }
    if (!token) {
        platform::core::systemLog("NuvarelRnSourcepointWrapper: consent manager is not initialized");
        // Takes the callbacks just stored and calls the error one outside the lock.
        endLoad().error();
    }
    return token;
}

void NuvarelRnSourcepointWrapper::startTimer(uint64_t token)
{
    // Weak, so a pending timer does not keep the module alive; once the module is gone the timer
    // does nothing.
    std::weak_ptr<Module> weak = weak_from_this();
    platform::core::mainQueue()->asyncAfter(uiReadyTimeout, [weak, token] {
        if (auto self = std::static_pointer_cast<NuvarelRnSourcepointWrapper>(weak.lock()))
            self->uiReadyTimerFired(token);
    });
}

void NuvarelRnSourcepointWrapper::uiReadyTimerFired(uint64_t token)
{
    Callback error;
    {
        std::lock_guard lock(m_mutex);
        // A newer load or a screen already ready makes the timer do nothing. Example: load 1, then
        // load 2 within 3 seconds: load 1's timer sees token 1 against 2 and returns.
        if (token != m_loadToken || m_uiReady)
            return;
        // m_timedOut keeps a later onConsentUIReady of this load from showing anything; clearing
        // the success callback leaves none for a later onConsentReady.
        m_timedOut = true;
        error = std::exchange(m_errorCallback, {});
        m_successCallback = {};
    }
    error();
}

void NuvarelRnSourcepointWrapper::loadMessage(Callback errorCallback, Callback successCallback)
{
    std::shared_ptr<ConsentClient> client;
    auto token = beginLoad(std::move(errorCallback), std::move(successCallback), client);
    if (!token)
        return;
    // The timer starts before the client is asked, so the 3 seconds cover the whole load.
    startTimer(*token);
    client->loadMessage("");
}

void NuvarelRnSourcepointWrapper::loadGDPRPrivacyManager(std::optional<std::string> viewId, Callback errorCallback, Callback successCallback)
{
    std::shared_ptr<ConsentClient> client;
    auto token = beginLoad(std::move(errorCallback), std::move(successCallback), client);
    if (!token)
        return;
    startTimer(*token);
    std::weak_ptr<Module> weak = weak_from_this();
    // The privacy manager is opened from the main queue, and the client is read again there: one
    // replaced meanwhile is the one used, and with none nothing is opened and the timer is left to
    // fail the load.
    platform::core::mainQueue()->async([weak, viewId = viewId.value_or("")] {
        auto self = std::static_pointer_cast<NuvarelRnSourcepointWrapper>(weak.lock());
        if (!self)
            return;
        if (auto client = self->consentManager())
            client->loadPrivacyManager(viewId, "");
    });
}

void NuvarelRnSourcepointWrapper::clearAllConsentData()
{
    // Touches neither the stored client nor a pending load's callbacks.
    ConsentClient::clearAllData();
}

void NuvarelRnSourcepointWrapper::getAllVendorGrants(Promise promise)
{
    auto client = consentManager();
    if (!client) {
        promise.reject("Error", "Consent manager is not initialized");
        return;
    }
    auto data = client->userData();
    if (!data.gdpr) {
        // Without GDPR data the promise gets the text "null", not a null value.
        promise.resolve(std::string("null"));
        return;
    }
    try {
        nlohmann::json grants = nlohmann::json::object();
        // Result shape, as one line of JSON text: {vendor: {"purposeGrants": {purpose: bool},
        // "vendorGrant": bool}}.
        for (auto& [vendor, grant] : data.gdpr->vendorGrants) {
            nlohmann::json purposes = nlohmann::json::object();
            for (auto& [purpose, granted] : grant.purposeGrants)
                purposes[purpose] = granted;
            grants[vendor] = { { "purposeGrants", std::move(purposes) }, { "vendorGrant", grant.vendorGrant } };
        }
        // Strict: text that is not UTF-8 fails the encoding rather than being altered.
        promise.resolve(grants.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const nlohmann::json::exception& e) {
        // The JSON library's exception id becomes the error number in the consent error domain.
        promise.reject("Error", "error", platform::core::Error(platform::services::ConsentErrorDomain, e.id, e.what()));
    }
}

void NuvarelRnSourcepointWrapper::onConsentUIReady(std::shared_ptr<platform::ui::ViewController> screen)
{
    NV_ASSERT_MAIN_THREAD();
    if (!screen)
        return;
    {
        std::lock_guard lock(m_mutex);
        // A screen that arrives after the timer failed the load, or a second one for the same
        // load, is not shown. Setting m_uiReady under the lock before presenting stops this load's
        // timer from failing it.
        if (m_timedOut || m_uiReady)
            return;
        m_uiReady = true;
    }
    screen->setModalPresentationStyle(platform::ui::ModalPresentationStyle::OverFullScreen);
    if (auto presenter = platform::ui::topMostPresentedViewController())
        presenter->presentViewController(screen, true);
    // With no top view controller, or a presentation that did not take, the screen has no
    // presenter and the load fails at once.
    if (!screen->presentingViewController()) {
        platform::core::systemLog("NuvarelRnSourcepointWrapper: the consent screen could not be presented");
        endLoad().error();
        return;
    }
    std::lock_guard lock(m_mutex);
    // Held weakly, so a screen that is already gone is simply skipped in onConsentUIFinished.
    m_presentedScreen = screen;
}

void NuvarelRnSourcepointWrapper::onConsentUIFinished(std::shared_ptr<platform::ui::ViewController>)
{
    NV_ASSERT_MAIN_THREAD();
    std::shared_ptr<platform::ui::ViewController> screen;
    {
        std::lock_guard lock(m_mutex);
        // Taken out so that a second finish report finds nothing to dismiss.
        screen = std::exchange(m_presentedScreen, {}).lock();
    }
    // A screen already being dismissed is left alone rather than dismissed twice.
    if (!screen || screen->isBeingDismissed())
        return;
    // Through the presenter, so that the screen goes with anything it presents.
    if (auto presenter = screen->presentingViewController())
        presenter->dismissViewControllerAnimated(true);
}

void NuvarelRnSourcepointWrapper::onConsentReady(platform::services::ConsentUserData)
{
    NV_ASSERT_MAIN_THREAD();
    // Success ends the load; its error callback is dropped uncalled.
    endLoad().success();
}

void NuvarelRnSourcepointWrapper::onError(platform::core::Error error)
{
    NV_ASSERT_MAIN_THREAD();
    platform::core::systemLog("NuvarelRnSourcepointWrapper: consent client error: %@", error.description);
    endLoad().error();
}

NuvarelRnSourcepointWrapper::Pending NuvarelRnSourcepointWrapper::endLoad()
{
    std::lock_guard lock(m_mutex);
    m_uiReady = false;
    // Taking both out leaves nothing stored for a later end of the same load to call.
    return { std::exchange(m_errorCallback, {}), std::exchange(m_successCallback, {}) };
}

std::shared_ptr<ConsentClient> NuvarelRnSourcepointWrapper::consentManager() const
{
    std::lock_guard lock(m_mutex);
    return m_consentManager;
}

bool NuvarelRnSourcepointWrapper::isUIReady() const
{
    std::lock_guard lock(m_mutex);
    return m_uiReady;
}

bool NuvarelRnSourcepointWrapper::hasTimedOut() const
{
    std::lock_guard lock(m_mutex);
    return m_timedOut;
}

}
