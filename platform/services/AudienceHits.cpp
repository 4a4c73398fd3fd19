/*
 * Builds the ordered name and value lists of screen, gesture and sale hits, and turns an encoded
 * query into the request that reaches the collector. Every builder starts with addStamp, then adds
 * its own items, then ends with addVisitor. Screen and gesture hits use addContent, while a sale
 * carries its parts as one JSON value in "ec". Values stay raw here: encoding and privacy
 * filtering are done later, over the whole list, by audienceFilteredQuery. audienceQueryValue
 * reads a single field back out of a finished query.
 */
#include "platform/services/AudienceHits.h"

#include "platform/core/Strings.h"

namespace platform::services {

using core::Value;

namespace {

void addStamp(AudienceParameters& p, const AudienceHitStamp& stamp, std::string_view type)
{
    // "v" always leads with "1", and an absent site is left out, so "hid" can be the second field.
    p.emplace_back("v", "1");
    if (stamp.site)
        p.emplace_back("site", *stamp.site);
    p.emplace_back("hid", stamp.hitId);
    p.emplace_back("ts", std::to_string(stamp.timestampMilliseconds));
    p.emplace_back("t", std::string(type));
}

void addContent(AudienceParameters& p, const AudienceHitContent& content, std::optional<int32_t> trackerLevel2)
{
    if (content.name)
        p.emplace_back("name", *content.name);
    if (content.chapter1)
        p.emplace_back("ch1", *content.chapter1);
    if (content.chapter2)
        p.emplace_back("ch2", *content.chapter2);
    if (content.chapter3)
        p.emplace_back("ch3", *content.chapter3);
    // The content's own level 2 wins: content 3 with tracker 7 gives "l2=3", no content value with
    // tracker 7 gives "l2=7", and neither gives no "l2" at all.
    if (content.level2)
        p.emplace_back("l2", std::to_string(*content.level2));
    else if (trackerLevel2)
        p.emplace_back("l2", std::to_string(*trackerLevel2));
    // Each custom object becomes its own "co" pair, so the name repeats and the objects keep their
    // order.
    for (const auto& object : content.customObjects)
        p.emplace_back("co", object);
}

void addVisitor(AudienceParameters& p, const AudienceVisitor& visitor)
{
    p.emplace_back("vid", visitor.visitorId);
    if (visitor.identifiedVisitor) {
        p.emplace_back("ivid", *visitor.identifiedVisitor);
        // "ivcat" only goes out together with "ivid"; a category without an identified visitor is
        // dropped.
        if (visitor.identifiedCategory)
            p.emplace_back("ivcat", *visitor.identifiedCategory);
    }
    if (visitor.userId)
        p.emplace_back("uid", *visitor.userId);
    // An unset consent leaves "uc" out; otherwise it is "1" or "0".
    if (visitor.consent)
        p.emplace_back("uc", *visitor.consent ? "1" : "0");
    p.emplace_back("pm", visitor.mode);
    // The key is prefixed but still raw; audienceFilteredQuery encodes only the part after "p_".
    for (const auto& [key, value] : visitor.properties)
        p.emplace_back("p_" + key, value);
}

}

// Each listed kind returns its name; the trailing empty string is reached only by a value outside
// the listed kinds.
const char* audienceSaleAction(AudienceSaleKind kind)
{
    switch (kind) {
    case AudienceSaleKind::ProductsDisplay: return "productsDisplay";
    case AudienceSaleKind::ProductsDisplayPage: return "productsDisplayPage";
    case AudienceSaleKind::ProductsAdd: return "productsAdd";
    case AudienceSaleKind::ProductsRemove: return "productsRemove";
    case AudienceSaleKind::CartDisplay: return "cartDisplay";
    case AudienceSaleKind::CartUpdate: return "cartUpdate";
    case AudienceSaleKind::CartDelivery: return "cartDelivery";
    case AudienceSaleKind::CartPayment: return "cartPayment";
    case AudienceSaleKind::CartAwaitingPayments: return "cartAwaitingPayments";
    case AudienceSaleKind::TransactionConfirmation: return "transactionConfirmation";
    }
    return "";
}

const char* audienceGestureAction(AudienceGestureAction action)
{
    switch (action) {
    case AudienceGestureAction::Navigation: return "navigation";
    case AudienceGestureAction::Download: return "download";
    case AudienceGestureAction::Exit: return "exit";
    case AudienceGestureAction::Touch: return "touch";
    case AudienceGestureAction::Search: return "search";
    }
    return "";
}

AudienceParameters audienceScreenParameters(const AudienceHitStamp& stamp, const AudienceHitContent& content,
    std::optional<int32_t> trackerLevel2, const AudienceVisitor& visitor)
{
    AudienceParameters p;
    addStamp(p, stamp, "screen");
    addContent(p, content, trackerLevel2);
    addVisitor(p, visitor);
    return p;
}

AudienceParameters audienceGestureParameters(const AudienceHitStamp& stamp, const AudienceHitContent& content,
    AudienceGestureAction action, std::optional<int32_t> trackerLevel2, const AudienceVisitor& visitor)
{
    AudienceParameters p;
    addStamp(p, stamp, "gesture");
    // A gesture's "act" goes right after the stamp and before the content items.
    p.emplace_back("act", audienceGestureAction(action));
    addContent(p, content, trackerLevel2);
    addVisitor(p, visitor);
    return p;
}

AudienceParameters audienceSaleParameters(const AudienceHitStamp& stamp, const AudienceSale& sale, std::optional<int32_t> trackerLevel2,
    const AudienceVisitor& visitor)
{
    AudienceParameters p;
    // A sale has no content items, so its level 2 comes only from the tracker.
    addStamp(p, stamp, "sale");
    p.emplace_back("act", audienceSaleAction(sale.kind));
    if (trackerLevel2)
        p.emplace_back("l2", std::to_string(*trackerLevel2));
    addVisitor(p, visitor);
    Value::Map ec;
    if (sale.cart)
        ec.emplace("cart", *sale.cart);
    if (sale.product)
        ec.emplace("product", *sale.product);
    if (sale.products)
        ec.emplace("products", *sale.products);
    if (sale.shipping)
        ec.emplace("shipping", *sale.shipping);
    if (sale.payment)
        ec.emplace("payment", *sale.payment);
    if (sale.transaction)
        ec.emplace("transaction", *sale.transaction);
    // "ec" always goes last, after the visitor items, and is added even when no sale part is set;
    // unset parts are simply left out of it.
    p.emplace_back("ec", Value(std::move(ec)).toJSONString());
    return p;
}

AudienceHitRequest audienceHitRequest(std::string_view collectorURL, std::string_view query)
{
    AudienceHitRequest request;
    // The test is strictly greater: an 8192-byte query is still a GET, while an 8193-byte one
    // becomes a POST whose URL has no "?" and whose body is the query.
    if (query.size() > audienceMaximumGetQuery) {
        request.url = std::string(collectorURL) + "/hit";
        request.post = true;
        request.body = std::string(query);
    } else {
        request.url = std::string(collectorURL) + "/hit?" + std::string(query);
    }
    return request;
}

std::optional<std::string> audienceQueryValue(std::string_view query, std::string_view name)
{
    // Only the first "=" splits, so "a=b=c" read for "a" gives "b=c". Fields without "=" are
    // skipped, the first match wins, and the value comes back still encoded.
    for (const auto& pair : core::split(query, '&')) {
        size_t equals = pair.find('=');
        if (equals != std::string::npos && std::string_view(pair).substr(0, equals) == name)
            return pair.substr(equals + 1);
    }
    return std::nullopt;
}

}
