/*
 * Creates consent clients per account id and property name, answers their load requests through
 * the delegate after process-wide delays on the main queue, and keeps each client's vendor grants
 * in the user defaults. A load first waits the answer delay (or fails at the message timeout). A
 * message load with stored consent then reports it directly; otherwise the load waits the screen
 * delay and hands the delegate a screen. A decision on that screen comes back through decide(),
 * which saves the grants and reports the outcome. Each load takes a new token, and every queued
 * step that finds a newer token returns without reporting, so only the latest load reaches the
 * delegate.
 */
#include "platform/services/ConsentClient.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/files/UserDefaults.h"
#include "platform/files/Uuid.h"
#include "platform/core/CallJournal.h"
#include "platform/services/ConsentScreens.h"

#include <atomic>
#include <cctype>
#include <cstdio>

namespace platform::services {

namespace {

using files::PropertyValue;

// Kept as raw counts in atomics so that setServiceDelays and loads on any thread can share them
// without a lock; they hold for every client.
std::atomic<core::Duration::rep> gAnswerDelay { ConsentClient::defaultAnswerDelay.count() };
std::atomic<core::Duration::rep> gScreenDelay { ConsentClient::defaultScreenDelay.count() };

// Every journal entry gets the "Consent." prefix, so "loadMessage" is recorded as
// "Consent.loadMessage".
void record(const std::string& call) { platform::core::CallJournal::shared().record("Consent." + call); }

std::string quoted(const std::string& text) { return core::Value(text).toJSONString(); }

// %g gives the shortest form up to six significant digits: 10 s becomes "10" and 0.25 s becomes
// "0.25".
std::string secondsText(core::Duration duration)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", core::toSeconds(duration));
    return buffer;
}

const char* campaignName(ConsentCampaign::Kind kind)
{
    switch (kind) {
    case ConsentCampaign::Kind::GDPR:
        return "gdpr";
    case ConsentCampaign::Kind::IOS14:
        return "ios14";
    case ConsentCampaign::Kind::CCPA:
        return "ccpa";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Reads what the user defaults hold; entries of the wrong kind are left out.
std::optional<GDPRConsent> parseStored(const PropertyValue& stored)
{
    auto* map = stored.asMap();
    if (!map)
        return std::nullopt;
    auto uuid = map->find("uuid");
    auto grants = map->find("grants");
    if (uuid == map->end() || !uuid->second.asString() || grants == map->end() || !grants->second.asMap())
        return std::nullopt;
    GDPRConsent consent;
    consent.uuid = *uuid->second.asString();
    for (auto& [vendor, entry] : *grants->second.asMap()) {
        auto* fields = entry.asMap();
        if (!fields)
            continue;
        auto vendorGrant = fields->find("vendorGrant");
        if (vendorGrant == fields->end() || !vendorGrant->second.asBool())
            continue;
        ConsentVendorGrant grant;
        grant.vendorGrant = *vendorGrant->second.asBool();
        if (auto purposes = fields->find("purposeGrants"); purposes != fields->end() && purposes->second.asMap()) {
            for (auto& [purpose, granted] : *purposes->second.asMap()) {
                if (granted.asBool())
                    grant.purposeGrants[purpose] = *granted.asBool();
            }
        }
        consent.vendorGrants[vendor] = std::move(grant);
    }
    return consent;
}

}

bool ConsentClient::isValidPropertyName(std::string_view name)
{
    if (name.empty())
        return false;
    // The byte is converted to unsigned char so that isalnum gets a valid argument for bytes above
    // 127. For example, "app.one:2/x-y" passes, while "a b" fails at the blank.
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '.' && c != ':' && c != '/' && c != '-')
            return false;
    }
    return true;
}

const std::vector<ConsentVendor>& ConsentClient::vendors()
{
    static const std::vector<ConsentVendor> list = {
        { "audience", { "measure", "store" } },
        { "ads", { "personalise", "store" } },
        { "engagement", { "measure" } },
    };
    return list;
}

// The call is journalled before validation, so refused calls appear in the journal too. The client
// is built with new inside a shared_ptr because its constructor is private, and it must be
// shared-owned: load() uses weak_from_this, which would be empty otherwise, and then no answer
// would ever run.
std::shared_ptr<ConsentClient> ConsentClient::make(int64_t accountId, std::string propertyName, std::vector<ConsentCampaign> campaigns,
    std::string environment, std::weak_ptr<ConsentDelegate> delegate)
{
    core::Value::Map campaignValues;
    for (auto& campaign : campaigns)
        campaignValues[campaignName(campaign.kind)] = core::Value(campaign.targetingParams);
    record("make " + std::to_string(accountId) + " " + quoted(propertyName) + " " + core::Value(campaignValues).toJSONString() + " "
        + quoted(environment));
    if (accountId < 1) {
        core::writeLog(core::LogLevel::Warning, "Consent client not made: invalid account id " + std::to_string(accountId));
        return nullptr;
    }
    if (!isValidPropertyName(propertyName)) {
        core::writeLog(core::LogLevel::Warning,
            "Consent client not made: invalid property name " + quoted(propertyName) + " (letters, digits, \".\", \":\", \"/\" and \"-\" only)");
        return nullptr;
    }
    return std::shared_ptr<ConsentClient>(new ConsentClient(accountId, std::move(propertyName), std::move(delegate)));
}

ConsentClient::ConsentClient(int64_t accountId, std::string propertyName, std::weak_ptr<ConsentDelegate> delegate)
    : m_accountId(accountId)
    , m_propertyName(std::move(propertyName))
    , m_delegate(std::move(delegate))
{
}

void ConsentClient::setServiceDelays(core::Duration answerDelay, core::Duration screenDelay)
{
    // Negative delays are clamped to zero.
    gAnswerDelay = std::max(answerDelay, core::Duration::zero()).count();
    gScreenDelay = std::max(screenDelay, core::Duration::zero()).count();
}

std::pair<core::Duration, core::Duration> ConsentClient::serviceDelays()
{
    return { core::Duration(gAnswerDelay.load()), core::Duration(gScreenDelay.load()) };
}

void ConsentClient::clearAllData()
{
    record("clearAllData");
    auto& defaults = files::UserDefaults::standard();
    // Removes the keys of every account and property that start with the prefix, not only this
    // client's. A key that fails to be removed is logged, and the loop goes on.
    for (auto& [key, value] : defaults.dictionaryRepresentation()) {
        if (key.starts_with(storageKeyPrefix)) {
            if (auto status = defaults.remove(key); !status)
                core::systemLog("Consent data %@ not removed: %@", key, status.error().description);
        }
    }
}

std::string ConsentClient::storageKey() const
{
    // Account 42 with property "app" gives the prefix followed by "42.app".
    return storageKeyPrefix + std::to_string(m_accountId) + "." + m_propertyName;
}

core::Duration ConsentClient::messageTimeout() const
{
    std::lock_guard lock(m_mutex);
    return m_messageTimeout;
}

void ConsentClient::setMessageTimeout(core::Duration timeout)
{
    record("setMessageTimeout " + secondsText(timeout));
    std::lock_guard lock(m_mutex);
    // The journal shows the value as given, but a negative one is stored as zero. A load copies
    // the timeout when it starts, so a change does not affect loads already under way.
    m_messageTimeout = std::max(timeout, core::Duration::zero());
}

void ConsentClient::loadMessage(std::string authId)
{
    record("loadMessage " + quoted(authId));
    load(LoadKind::Message, {});
}

void ConsentClient::loadPrivacyManager(std::string viewId, std::string tab)
{
    record("loadPrivacyManager " + quoted(viewId) + " " + quoted(tab));
    load(LoadKind::PrivacyManager, std::move(viewId));
}

bool ConsentClient::isCurrent(uint64_t token) const
{
    std::lock_guard lock(m_mutex);
    return token == m_loadToken;
}

void ConsentClient::load(LoadKind kind, std::string viewId)
{
    uint64_t token;
    core::Duration timeout;
    {
        std::lock_guard lock(m_mutex);
        // Raising the token makes every earlier pending step of this client stale.
        token = ++m_loadToken;
        timeout = m_messageTimeout;
    }
    auto [answerDelay, screenDelay] = serviceDelays();
    (void)screenDelay;
    std::weak_ptr<ConsentClient> weak = weak_from_this();
    // The comparison is strict. With a timeout of 2 s and an answer delay of 3 s, only the error
    // is scheduled, and it arrives after 2 s saying "within 2 s"; with equal values the answer
    // goes ahead.
    if (answerDelay > timeout) {
        core::mainQueue()->asyncAfter(timeout, [weak, token, timeout] {
            auto self = weak.lock();
            if (!self || !self->isCurrent(token))
                return;
            if (auto delegate = self->m_delegate.lock())
                delegate->onError(core::Error(ConsentErrorDomain, 1, "The consent service did not answer within " + secondsText(timeout) + " s"));
        });
        return;
    }
    // The weak pointer lets a released client drop the pending work without reporting.
    core::mainQueue()->asyncAfter(answerDelay, [weak, token, kind, viewId = std::move(viewId)] {
        if (auto self = weak.lock())
            self->answer(token, kind, viewId);
    });
}

void ConsentClient::answer(uint64_t token, LoadKind kind, const std::string& viewId)
{
    if (!isCurrent(token))
        return;
    // Only a message load with stored GDPR consent reports at once. A message load without it, and
    // every privacy-manager load, goes on to a screen after the screen delay, which is read now
    // rather than when the load began.
    if (kind == LoadKind::Message) {
        auto data = userData();
        if (data.gdpr) {
            if (auto delegate = m_delegate.lock())
                delegate->onConsentReady(std::move(data));
            return;
        }
    }
    std::weak_ptr<ConsentClient> weak = weak_from_this();
    core::mainQueue()->asyncAfter(serviceDelays().second, [weak, token, kind, viewId] {
        if (auto self = weak.lock())
            self->showScreen(token, kind, viewId);
    });
}

void ConsentClient::showScreen(uint64_t token, LoadKind kind, const std::string& viewId)
{
    // The token is checked again because a newer load may have started during the screen delay.
    if (!isCurrent(token))
        return;
    std::shared_ptr<ui::ViewController> screen;
    if (kind == LoadKind::Message) {
        screen = std::make_shared<ConsentMessageController>(weak_from_this());
    } else {
        auto data = userData();
        // The privacy manager is filled with the stored vendor grants, or with none when nothing
        // is stored or the record does not parse.
        screen = std::make_shared<PrivacyManagerController>(weak_from_this(), viewId, data.gdpr ? data.gdpr->vendorGrants : ConsentVendorGrants {});
    }
    if (auto delegate = m_delegate.lock())
        delegate->onConsentUIReady(std::move(screen));
}

ConsentUserData ConsentClient::userData() const
{
    ConsentUserData data;
    if (auto stored = files::UserDefaults::standard().object(storageKey()))
        data.gdpr = parseStored(*stored);
    return data;
}

core::Status ConsentClient::store(const ConsentVendorGrants& grants)
{
    auto& defaults = files::UserDefaults::standard();
    std::string uuid;
    // The uuid of a readable stored record is kept; a first save, or a record that fails to parse,
    // gets a new one.
    if (auto stored = defaults.object(storageKey())) {
        if (auto consent = parseStored(*stored))
            uuid = consent->uuid;
    }
    if (uuid.empty())
        uuid = files::makeUuidString();
    PropertyValue::Map vendorMap;
    for (auto& [vendor, grant] : grants) {
        PropertyValue::Map purposes;
        for (auto& [purpose, granted] : grant.purposeGrants)
            purposes.emplace(purpose, granted);
        vendorMap.emplace(vendor, PropertyValue::Map { { "vendorGrant", grant.vendorGrant }, { "purposeGrants", std::move(purposes) } });
    }
    // The whole grants map is written, so it replaces the earlier grants rather than merging with
    // them.
    return defaults.set(storageKey(), PropertyValue::Map { { "uuid", uuid }, { "grants", std::move(vendorMap) } });
}

void ConsentClient::decide(std::shared_ptr<ui::ViewController> screen, ConsentActionType type, const ConsentVendorGrants& grants)
{
    static const char* const names[] = { "acceptAll", "rejectAll", "saveAndExit" };
    // The name is looked up by the integer value of the action type.
    record(std::string("decide ") + names[static_cast<int>(type)]);
    // The grants are saved before the delegate is checked, so a decision is stored even when no
    // delegate is left.
    auto status = store(grants);
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    delegate->onConsentAction(screen, type);
    delegate->onConsentUIFinished(screen);
    // The action and the end of the screen are always reported first. Then comes either the save
    // error or the consent read back from the defaults, so the reported data carries the stored
    // uuid.
    if (!status) {
        delegate->onError(status.error());
        return;
    }
    delegate->onConsentReady(userData());
}


}
