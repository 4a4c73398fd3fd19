#pragma once

// The consent-management client, as a stand-in for the consent service's SDK. It keeps
// the user's GDPR consent per account and property in the user defaults and shows its own
// two screens (ConsentScreens.h): the consent message and the privacy manager.
//
// The service is local. A load is answered `answerDelay` after it is asked for; an answer
// that would come later than the message timeout is replaced by a delegate error when the
// timeout runs out. A screen is ready `screenDelay` after the answer (0.1 s and 0.2 s on
// the process clock unless set: tests and the timeline step "consent-service" set them).
// Only the newest load is served: a load that another replaced before it was answered
// gets nothing. loadMessage with a consent stored reports the consent ready at the answer,
// without a screen; the privacy manager is always shown.
//
// A button on a screen stores the consent, then calls the delegate: action, UI finished,
// consent ready (or the write's error in place of consent ready).
//
// Delegate calls are made on the main thread, outside the client's lock; the delegate is
// held weakly. Every other call may be made from any thread. Each call is recorded in the
// CallJournal as "Consent.<operation> <arguments>".
//
// Storage: the user defaults key "consent.<accountId>.<propertyName>" holds a dictionary
// {"uuid": text, "grants": {vendor: {"vendorGrant": bool, "purposeGrants": {purpose: bool}}}}.

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ui {
class ViewController;
}

namespace platform::services {

struct ConsentCampaign {
    enum class Kind { GDPR, IOS14, CCPA };
    Kind kind { Kind::GDPR };
    core::Value::Map targetingParams;
};

struct ConsentVendorGrant {
    bool vendorGrant { false };
    std::map<std::string, bool> purposeGrants;
    bool operator==(const ConsentVendorGrant&) const = default;
};
using ConsentVendorGrants = std::map<std::string, ConsentVendorGrant>;

struct GDPRConsent {
    std::string uuid;
    ConsentVendorGrants vendorGrants;
};

struct ConsentUserData {
    std::optional<GDPRConsent> gdpr;
};

enum class ConsentActionType { AcceptAll, RejectAll, SaveAndExit };

// A vendor of the stand-in's vendor list and the purposes it asks consent for.
struct ConsentVendor {
    const char* identifier;
    std::vector<const char*> purposes;
};

class ConsentDelegate {
public:
    virtual ~ConsentDelegate() = default;
    virtual void onConsentUIReady(std::shared_ptr<ui::ViewController>) = 0;
    virtual void onConsentAction(std::shared_ptr<ui::ViewController>, ConsentActionType) = 0;
    virtual void onConsentUIFinished(std::shared_ptr<ui::ViewController>) = 0;
    virtual void onConsentReady(ConsentUserData) = 0;
    virtual void onError(core::Error) = 0;
};

inline constexpr const char* ConsentErrorDomain = "ConsentClientErrorDomain";

class ConsentClient : public std::enable_shared_from_this<ConsentClient> {
public:
    static constexpr core::Duration defaultAnswerDelay = std::chrono::milliseconds(100);
    static constexpr core::Duration defaultScreenDelay = std::chrono::milliseconds(200);
    static constexpr const char* storageKeyPrefix = "consent.";

    // Null, with a system-log warning, when the account id is below 1 or the property name
    // is empty or holds anything but letters, digits, ".", ":", "/" and "-".
    static std::shared_ptr<ConsentClient> make(int64_t accountId, std::string propertyName, std::vector<ConsentCampaign> campaigns,
        std::string environment, std::weak_ptr<ConsentDelegate> delegate);
    static bool isValidPropertyName(std::string_view);

    // "audience" (measure, store), "ads" (personalise, store), "engagement" (measure).
    static const std::vector<ConsentVendor>& vendors();

    // The stand-in service's delays, for the whole process.
    static void setServiceDelays(core::Duration answerDelay, core::Duration screenDelay);
    static std::pair<core::Duration, core::Duration> serviceDelays();
    // Removes every user defaults key that begins with "consent.", for every account.
    static void clearAllData();

    int64_t accountId() const { return m_accountId; }
    const std::string& propertyName() const { return m_propertyName; }
    std::string storageKey() const;

    core::Duration messageTimeout() const;
    void setMessageTimeout(core::Duration);

    void loadMessage(std::string authId);
    void loadPrivacyManager(std::string viewId, std::string tab);
    ConsentUserData userData() const;

    // The screens' buttons: stores the decision, then tells the delegate.
    void decide(std::shared_ptr<ui::ViewController> screen, ConsentActionType, const ConsentVendorGrants&);

private:
    enum class LoadKind { Message, PrivacyManager };

    ConsentClient(int64_t accountId, std::string propertyName, std::weak_ptr<ConsentDelegate>);
    void load(LoadKind, std::string viewId);
    void answer(uint64_t token, LoadKind, const std::string& viewId);
    void showScreen(uint64_t token, LoadKind, const std::string& viewId);
    bool isCurrent(uint64_t token) const;
    core::Status store(const ConsentVendorGrants&);

    const int64_t m_accountId;
    const std::string m_propertyName;
    const std::weak_ptr<ConsentDelegate> m_delegate;

    mutable std::mutex m_mutex;
    core::Duration m_messageTimeout { std::chrono::seconds(30) };
    uint64_t m_loadToken { 0 };
};

}
