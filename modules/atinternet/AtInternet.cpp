/*
 * Forwards script calls to the default audience tracker. Optional script arguments are normalised
 * first: absent text becomes "" and absent maps become empty maps. Each call then invokes the
 * tracker and resolves its promise, with true or with the privacy mode read back from the tracker.
 * Screen and gesture calls reject when "name" is missing. Sales calls add a sale and dispatch it
 * straight away. After enableListeners the module is the tracker's delegate, and it re-sends each
 * delegate callback as a script event named in supportedEvents.
 */
#include "modules/atinternet/AtInternet.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace nv {

using platform::core::Value;
using platform::services::AudienceGestureAction;
using platform::services::AudienceHitContent;
using platform::services::AudiencePrivacyOptions;
using platform::services::AudienceSale;
using platform::services::AudienceSaleKind;
using platform::services::AudienceTracker;

namespace {

constexpr const char* missingNameMessage = "Missing mandatory screen field \"name\"";

// Null when the key is absent or its value is not text; the pointer points into `map`, so it stays
// usable only while that map lives unchanged.
const std::string* text(const Value::Map& map, const char* key)
{
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second.asString();
}

// Steps 1 to 3 of a screen or gesture: absent without a "name" key.
std::optional<AudienceHitContent> content(const Value::Map& parameters)
{
    // Only the presence of the key is checked: a "name" holding a non-string still yields a hit,
    // with an empty name.
    if (!parameters.contains("name"))
        return std::nullopt;
    AudienceHitContent hit;
    if (auto name = text(parameters, "name"))
        hit.name = *name;
    if (auto chapter = text(parameters, "chapter1"))
        hit.chapter1 = *chapter;
    if (auto chapter = text(parameters, "chapter2"))
        hit.chapter2 = *chapter;
    if (auto chapter = text(parameters, "chapter3"))
        hit.chapter3 = *chapter;
    // A level2 that is not a whole int32 (say 2.5) still sets the field, to none.
    if (auto level2 = parameters.find("level2"); level2 != parameters.end())
        hit.level2 = AtInternet::wholeInt32(level2->second);
    if (auto object = text(parameters, "customObject"))
        hit.customObjects.push_back(*object);
    return hit;
}

void rejectMissingName(AtInternet::Promise& promise)
{
    // Rejects with the code "MISSING_PARAMETER", and the error carries the field "name".
    promise.reject("MISSING_PARAMETER", missingNameMessage, AtInternetError::missingMandatoryField("name").toError());
}

Value::Map orEmpty(const AtInternet::Map& map) { return map ? *map : Value::Map {}; }

// Only the dictionaries, in order.
Value::List productList(const AtInternet::List& list)
{
    // Entries that are not maps are dropped and order is kept: [ {a}, "x", {b} ] gives [ {a}, {b}
    // ].
    Value::List products;
    if (list) {
        for (const auto& item : *list) {
            if (item.isMap())
                products.push_back(item);
        }
    }
    return products;
}

std::vector<std::string> texts(const AtInternet::List& list)
{
    // Non-string entries are dropped, so [ "a", 3, "b" ] gives { "a", "b" }.
    std::vector<std::string> out;
    if (list) {
        for (const auto& item : *list) {
            if (auto string = item.asString())
                out.push_back(*string);
        }
    }
    return out;
}

// The cart's "id" as text: text unchanged, a number in decimal; none otherwise.
Value::Map cartIdentifier(const AtInternet::Map& cart)
{
    // The result holds at most the key "id", and every other cart field is discarded; an id of any
    // other kind (bool, map, NaN) gives an empty map.
    Value::Map result;
    if (!cart)
        return result;
    auto id = cart->find("id");
    if (id == cart->end())
        return result;
    const Value& value = id->second;
    if (auto string = value.asString()) {
        result.emplace("id", *string);
    } else if (value.isInteger()) {
        result.emplace("id", std::to_string(*value.asInteger()));
    } else if (value.isDouble() && std::isfinite(*value.asDouble())) {
        double number = *value.asDouble();
        char buffer[64];
        // to_chars without a format writes the shortest round-trip form, so 3.5 gives "3.5"; 64
        // bytes is more than any double needs in that form.
        auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        result.emplace("id", std::string(buffer, end));
    }
    return result;
}

}

platform::core::Error AtInternetError::toError() const
{
    return platform::core::Error("AtInternetError", 0, "Missing mandatory field: " + field, Value::Map { { "field", field } });
}

void AtInternet::define(platform::runtime::ModuleDefinition<AtInternet>& d)
{
    // Only these script names are exposed; gesture, sale and setConfig are internal helpers.
    d.requiresMainQueueSetup();
    d.method("setLevel2", &AtInternet::setLevel2);
    d.method("screen", &AtInternet::screen);
    d.method("navigation", &AtInternet::navigation);
    d.method("download", &AtInternet::download);
    d.method("exit", &AtInternet::exit);
    d.method("touch", &AtInternet::touch);
    d.method("search", &AtInternet::search);
    d.method("setConfigString", &AtInternet::setConfigString);
    d.method("setConfigBoolean", &AtInternet::setConfigBoolean);
    d.method("setConfigDouble", &AtInternet::setConfigDouble);
    d.method("setProp", &AtInternet::setProp);
    d.method("setConfigInteger", &AtInternet::setConfigInteger);
    d.method("visitor", &AtInternet::visitor);
    d.method("unsetVisitor", &AtInternet::unsetVisitor);
    d.method("enableListeners", &AtInternet::enableListeners);
    d.method("disableListeners", &AtInternet::disableListeners);
    d.method("setPrivacyVisitorOptout", &AtInternet::setPrivacyVisitorOptout);
    d.method("setPrivacyVisitorOptin", &AtInternet::setPrivacyVisitorOptin);
    d.method("setPrivacyVisitorMode", &AtInternet::setPrivacyVisitorMode);
    d.method("getPrivacyVisitorMode", &AtInternet::getPrivacyVisitorMode);
    d.method("extendIncludeBuffer", &AtInternet::extendIncludeBuffer);
    d.method("extendIncludeStorage", &AtInternet::extendIncludeStorage);
    d.method("salesProductsDisplay", &AtInternet::salesProductsDisplay);
    d.method("salesProductsAdd", &AtInternet::salesProductsAdd);
    d.method("salesProductsRemove", &AtInternet::salesProductsRemove);
    d.method("salesProductsDisplayPage", &AtInternet::salesProductsDisplayPage);
    d.method("salesCartDisplay", &AtInternet::salesCartDisplay);
    d.method("salesCartUpdate", &AtInternet::salesCartUpdate);
    d.method("salesCartDelivery", &AtInternet::salesCartDelivery);
    d.method("salesCartPayment", &AtInternet::salesCartPayment);
    d.method("salesCartAwaitingPayments", &AtInternet::salesCartAwaitingPayments);
    d.method("salesTransactionConfirmation", &AtInternet::salesTransactionConfirmation);
}

// Every instance shares the tracker returned by defaultTracker.
AtInternet::AtInternet() : m_tracker(AudienceTracker::defaultTracker()) { }

std::vector<std::string> AtInternet::supportedEvents() const
{
    // Each name matches one of the delegate methods at the end of this file.
    return { "trackerNeedsFirstLaunchApproval", "buildDidEnd", "sendDidEnd", "didCallPartner", "warningDidOccur", "saveDidEnd", "errorDidOccur" };
}

std::string AtInternet::formatDouble(double value)
{
    if (std::isnan(value))
        return "nan";
    char buffer[512];
    // Fixed notation with six decimals, so 0.1 gives "0.100000"; the largest double needs 309
    // integer digits plus ".000000", which fits in 512 bytes.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6).ptr;
    return std::string(buffer, end);
}

std::optional<int32_t> AtInternet::wholeInt32(const Value& value)
{
    double number;
    if (value.isInteger())
        number = double(*value.asInteger());
    else if (value.isDouble())
        number = *value.asDouble();
    else
        return std::nullopt;
    // Accepts integers and doubles that are finite, whole and inside int32: 3.0 gives 3, while
    // 3.5, 3e9 and infinity give none.
    if (!std::isfinite(number) || std::trunc(number) != number || number < double(std::numeric_limits<int32_t>::min())
        || number > double(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return int32_t(number);
}

void AtInternet::setLevel2(int32_t level2, Promise promise)
{
    m_tracker->setLevel2(level2);
    promise.resolve(true);
}

void AtInternet::setConfig(const std::string& key, std::string value, Promise promise)
{
    // The promise resolves only when the tracker calls back, and the bool it reports is ignored.
    m_tracker->setConfig(key, std::move(value), false, [promise](bool) { promise.resolve(true); });
}

void AtInternet::setConfigString(Text key, Text value, Promise promise) { setConfig(key.value_or(""), value.value_or(""), std::move(promise)); }
// A bool is stored as "true"/"false", a double through formatDouble, and an integer as its decimal
// text.
void AtInternet::setConfigBoolean(Text key, bool value, Promise promise) { setConfig(key.value_or(""), value ? "true" : "false", std::move(promise)); }
void AtInternet::setConfigDouble(Text key, double value, Promise promise) { setConfig(key.value_or(""), formatDouble(value), std::move(promise)); }
void AtInternet::setConfigInteger(Text key, int64_t value, Promise promise) { setConfig(key.value_or(""), std::to_string(value), std::move(promise)); }

void AtInternet::setProp(Text key, Text value, bool persistent, Promise promise)
{
    // Resolves true right away, without any result from the tracker.
    m_tracker->setProp(key.value_or(""), value.value_or(""), persistent);
    promise.resolve(true);
}

void AtInternet::enableListeners(Promise promise)
{
    // shared_from_this needs the module to be owned by a shared_ptr; the cast gives the tracker
    // the module itself as its delegate.
    m_tracker->setDelegate(std::static_pointer_cast<AtInternet>(shared_from_this()));
    promise.resolve(true);
}

void AtInternet::disableListeners(Promise promise)
{
    // An empty pointer unregisters the delegate, so no further events are sent.
    m_tracker->setDelegate({});
    promise.resolve(true);
}

void AtInternet::screen(Map parameters, Promise promise)
{
    // Absent parameters act as an empty map, which has no "name" and therefore rejects.
    auto hit = content(orEmpty(parameters));
    if (!hit)
        return rejectMissingName(promise);
    m_tracker->sendScreen(*hit);
    promise.resolve(true);
}

void AtInternet::gesture(const Map& parameters, AudienceGestureAction action, Promise& promise)
{
    auto hit = content(orEmpty(parameters));
    if (!hit)
        return rejectMissingName(promise);
    m_tracker->sendGesture(*hit, action);
    promise.resolve(true);
}

// The five gesture calls differ only in the action passed to gesture.
void AtInternet::navigation(Map parameters, Promise promise) { gesture(parameters, AudienceGestureAction::Navigation, promise); }
void AtInternet::download(Map parameters, Promise promise) { gesture(parameters, AudienceGestureAction::Download, promise); }
void AtInternet::exit(Map parameters, Promise promise) { gesture(parameters, AudienceGestureAction::Exit, promise); }
void AtInternet::touch(Map parameters, Promise promise) { gesture(parameters, AudienceGestureAction::Touch, promise); }
void AtInternet::search(Map parameters, Promise promise) { gesture(parameters, AudienceGestureAction::Search, promise); }

void AtInternet::visitor(Text visitorId, Text visitorCategory, Promise promise)
{
    // An empty or absent category picks the single-argument overload.
    if (visitorCategory && !visitorCategory->empty())
        m_tracker->setIdentifiedVisitor(visitorId.value_or(""), *visitorCategory);
    else
        m_tracker->setIdentifiedVisitor(visitorId.value_or(""));
    promise.resolve(true);
}

void AtInternet::unsetVisitor(Promise promise)
{
    m_tracker->unsetIdentifiedVisitor();
    promise.resolve(true);
}

void AtInternet::setPrivacyVisitorOptout(Promise promise)
{
    // The promise carries the mode read back from the tracker, not the requested string.
    m_tracker->setPrivacyMode("optOut");
    promise.resolve(m_tracker->privacyMode());
}

void AtInternet::setPrivacyVisitorOptin(Promise promise)
{
    m_tracker->setPrivacyMode("optIn");
    promise.resolve(m_tracker->privacyMode());
}

void AtInternet::setPrivacyVisitorMode(Text mode, Map parameters, Promise promise)
{
    Value::Map map = orEmpty(parameters);
    // A key of the wrong kind counts as absent.
    std::optional<bool> consent;
    // A visitorConsent that is not a bool counts as absent.
    if (auto found = map.find("visitorConsent"); found != map.end() && found->second.isBool())
        consent = *found->second.asBool();
    const std::string* userId = text(map, "customUserIdValue");
    // A whole number of days, below 1 included (a mode that has already expired).
    std::optional<int32_t> duration;
    // A duration that is present but not whole gives none, so 1.5 sends no duration.
    if (auto found = map.find("duration"); found != map.end())
        duration = wholeInt32(found->second);
    AudiencePrivacyOptions options;
    // Consent and user id are sent only as a pair: {visitorConsent:true} without customUserIdValue
    // sends neither, while duration is passed in both branches.
    if (consent && userId) {
        options.consent = consent;
        options.userId = *userId;
        options.durationDays = duration;
    } else {
        options.durationDays = duration;
    }
    // An absent mode is passed on as "".
    m_tracker->setPrivacyMode(mode.value_or(""), options);
    promise.resolve(m_tracker->privacyMode());
}

void AtInternet::getPrivacyVisitorMode(Promise promise) { promise.resolve(m_tracker->privacyMode()); }

void AtInternet::extendIncludeBuffer(Text mode, List keys, Promise promise)
{
    // Non-string keys are dropped before they reach the tracker.
    m_tracker->extendIncludeBuffer(mode.value_or(""), texts(keys));
    promise.resolve(true);
}

void AtInternet::extendIncludeStorage(Text mode, List features, Promise promise)
{
    m_tracker->extendIncludeStorage(mode.value_or(""), texts(features));
    promise.resolve(true);
}

void AtInternet::sale(AudienceSale sale, Promise& promise)
{
    m_tracker->addSale(std::move(sale));
    // dispatch follows every added sale, and the promise resolves true without waiting for any
    // result.
    m_tracker->dispatch();
    promise.resolve(true);
}

void AtInternet::salesProductsDisplay(List products, Promise promise)
{
    sale({ .kind = AudienceSaleKind::ProductsDisplay, .products = productList(products) }, promise);
}

void AtInternet::salesProductsDisplayPage(Map product, Promise promise)
{
    sale({ .kind = AudienceSaleKind::ProductsDisplayPage, .product = orEmpty(product) }, promise);
}

void AtInternet::salesProductsAdd(Map cart, Map product, Promise promise)
{
    // Adding or removing a product sends only the cart's id (see cartIdentifier), while the cart
    // calls below pass the whole cart map.
    sale({ .kind = AudienceSaleKind::ProductsAdd, .cart = cartIdentifier(cart), .product = orEmpty(product) }, promise);
}

void AtInternet::salesProductsRemove(Map cart, Map product, Promise promise)
{
    sale({ .kind = AudienceSaleKind::ProductsRemove, .cart = cartIdentifier(cart), .product = orEmpty(product) }, promise);
}

void AtInternet::salesCartDisplay(Map cart, Promise promise) { sale({ .kind = AudienceSaleKind::CartDisplay, .cart = orEmpty(cart) }, promise); }
void AtInternet::salesCartUpdate(Map cart, Promise promise) { sale({ .kind = AudienceSaleKind::CartUpdate, .cart = orEmpty(cart) }, promise); }

void AtInternet::salesCartDelivery(Map cart, Map shipping, Promise promise)
{
    sale({ .kind = AudienceSaleKind::CartDelivery, .cart = orEmpty(cart), .shipping = orEmpty(shipping) }, promise);
}

void AtInternet::salesCartPayment(Map cart, Map shipping, Promise promise)
{
    sale({ .kind = AudienceSaleKind::CartPayment, .cart = orEmpty(cart), .shipping = orEmpty(shipping) }, promise);
}

void AtInternet::salesCartAwaitingPayments(Map cart, Map shipping, Map payment, Map transaction, List products, Promise promise)
{
    // Fields not named in the initializer keep their defaults; awaiting payments and confirmation
    // fill every slot.
    sale({ .kind = AudienceSaleKind::CartAwaitingPayments, .cart = orEmpty(cart), .products = productList(products), .shipping = orEmpty(shipping),
             .payment = orEmpty(payment), .transaction = orEmpty(transaction) },
        promise);
}

void AtInternet::salesTransactionConfirmation(Map cart, Map shipping, Map payment, Map transaction, List products, Promise promise)
{
    sale({ .kind = AudienceSaleKind::TransactionConfirmation, .cart = orEmpty(cart), .products = productList(products), .shipping = orEmpty(shipping),
             .payment = orEmpty(payment), .transaction = orEmpty(transaction) },
        promise);
}

void AtInternet::trackerNeedsFirstLaunchApproval(const std::string& message)
{
    sendEvent("trackerNeedsFirstLaunchApproval", Value::Map { { "message", message } });
}

void AtInternet::buildDidEnd(int status, const std::string& message)
{
    // buildDidEnd and sendDidEnd add the integer status next to the message; the other events
    // carry a single string.
    sendEvent("buildDidEnd", Value::Map { { "message", message }, { "status", status } });
}

void AtInternet::sendDidEnd(int status, const std::string& message)
{
    sendEvent("sendDidEnd", Value::Map { { "message", message }, { "status", status } });
}

void AtInternet::didCallPartner(const std::string& response) { sendEvent("didCallPartner", Value::Map { { "response", response } }); }
void AtInternet::warningDidOccur(const std::string& message) { sendEvent("warningDidOccur", Value::Map { { "message", message } }); }
void AtInternet::saveDidEnd(const std::string& message) { sendEvent("saveDidEnd", Value::Map { { "message", message } }); }
void AtInternet::errorDidOccur(const std::string& message) { sendEvent("errorDidOccur", Value::Map { { "message", message } }); }

}

NV_EXPORT_MODULE(nv::AtInternet);
