#pragma once

// NativeModules.AtInternet: audience measurement for the script, over the audience client's
// default tracker (platform/services/AudienceTracker.h).
//
// Made on the main thread; its methods run on the serial queue the runtime makes for it.
// While it is the tracker's delegate (enableListeners), each report of the tracker becomes
// the script event of the same name, sent on the thread the tracker reports on.

#include "platform/core/Value.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/Promise.h"
#include "platform/services/AudienceTracker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nv {

// The module's one error: a mandatory field was missing. Code 0 as a native error.
struct AtInternetError {
    enum class Kind { missingMandatoryField };
    Kind kind { Kind::missingMandatoryField };
    std::string field;

    static AtInternetError missingMandatoryField(std::string field) { return { Kind::missingMandatoryField, std::move(field) }; }
    platform::core::Error toError() const;
};

class AtInternet final : public platform::runtime::Module, public platform::services::AudienceTrackerDelegate {
public:
    using Text = std::optional<std::string>;
    using Map = std::optional<platform::core::Value::Map>;
    using List = std::optional<platform::core::Value::List>;
    using Promise = platform::runtime::Promise;

    static void define(platform::runtime::ModuleDefinition<AtInternet>&);

    AtInternet();

    std::vector<std::string> supportedEvents() const override;
    const std::shared_ptr<platform::services::AudienceTracker>& tracker() const { return m_tracker; }

    // Level 2, configuration, properties, listeners.
    void setLevel2(int32_t level2, Promise);
    void setConfigString(Text key, Text value, Promise);
    void setConfigBoolean(Text key, bool value, Promise);
    void setConfigDouble(Text key, double value, Promise);
    void setConfigInteger(Text key, int64_t value, Promise);
    void setProp(Text key, Text value, bool persistent, Promise);
    void enableListeners(Promise);
    void disableListeners(Promise);

    // Screens and gestures.
    void screen(Map parameters, Promise);
    void navigation(Map parameters, Promise);
    void download(Map parameters, Promise);
    void exit(Map parameters, Promise);
    void touch(Map parameters, Promise);
    void search(Map parameters, Promise);

    // Privacy and the identified visitor.
    void visitor(Text visitorId, Text visitorCategory, Promise);
    void unsetVisitor(Promise);
    void setPrivacyVisitorOptout(Promise);
    void setPrivacyVisitorOptin(Promise);
    void setPrivacyVisitorMode(Text mode, Map parameters, Promise);
    void getPrivacyVisitorMode(Promise);
    void extendIncludeBuffer(Text mode, List keys, Promise);
    void extendIncludeStorage(Text mode, List features, Promise);

    // Sales.
    void salesProductsDisplay(List products, Promise);
    void salesProductsDisplayPage(Map product, Promise);
    void salesProductsAdd(Map cart, Map product, Promise);
    void salesProductsRemove(Map cart, Map product, Promise);
    void salesCartDisplay(Map cart, Promise);
    void salesCartUpdate(Map cart, Promise);
    void salesCartDelivery(Map cart, Map shipping, Promise);
    void salesCartPayment(Map cart, Map shipping, Promise);
    void salesCartAwaitingPayments(Map cart, Map shipping, Map payment, Map transaction, List products, Promise);
    void salesTransactionConfirmation(Map cart, Map shipping, Map payment, Map transaction, List products, Promise);

    // The tracker's reports.
    void trackerNeedsFirstLaunchApproval(const std::string& message) override;
    void buildDidEnd(int status, const std::string& message) override;
    void sendDidEnd(int status, const std::string& message) override;
    void didCallPartner(const std::string& response) override;
    void warningDidOccur(const std::string& message) override;
    void saveDidEnd(const std::string& message) override;
    void errorDidOccur(const std::string& message) override;

    // "%f" in every locale: 2 -> "2.000000", NaN -> "nan".
    static std::string formatDouble(double);
    // A whole number within 32 bits (not a boolean, not a fraction).
    static std::optional<int32_t> wholeInt32(const platform::core::Value&);

private:
    void setConfig(const std::string& key, std::string value, Promise);
    void gesture(const Map& parameters, platform::services::AudienceGestureAction, Promise&);
    void sale(platform::services::AudienceSale, Promise&);

    const std::shared_ptr<platform::services::AudienceTracker> m_tracker;
};

}
