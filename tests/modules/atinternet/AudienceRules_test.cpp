// The audience client's pure parts, without a tracker, a queue or a server: hit building
// (parameters in, exact query and request out), the privacy modes and their filter, and
// the masking of report messages.

#include "platform/services/AudienceHits.h"
#include "platform/services/AudiencePrivacy.h"

#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace platform::services;
using platform::core::Value;

// Calls the hit functions directly. A builder turns a stamp (site, hid, ts), the content, an
// optional tracker level 2 and a visitor into ordered parameters. audienceFilteredQuery applies a
// mode and its include-buffer extensions and escapes the result, and audienceHitRequest picks a
// GET URL or a POST form by length. Stored queries go back through audienceRefilteredQuery,
// audienceModeStores says what a mode keeps on disk, and the masking functions hide identities in
// text. Most cases share stamp: site 42, hid h-1 and a fixed timestamp.
const AudienceHitStamp stamp { "42", "h-1", 1767225601234 };

// Only the visitor id and mode are set, so no ivid, ivcat, uid, uc or property reaches the query.
AudienceVisitor plainVisitor(std::string mode = "none")
{
    AudienceVisitor visitor;
    visitor.visitorId = "v-1";
    visitor.mode = std::move(mode);
    return visitor;
}

AudienceHitContent named(std::string name)
{
    AudienceHitContent content;
    content.name = std::move(name);
    return content;
}

TEST(AudienceRules, HitsCarryTheirParametersInOrder)
{
    struct Case {
        std::string label;
        std::function<AudienceParameters()> build;
        std::string query;
    };
    const std::vector<Case> cases = {
        { "a screen with every item",
            [] {
                AudienceHitContent c = named("Front page");
                c.chapter1 = "news";
                c.chapter2 = "local";
                c.chapter3 = "today";
                c.level2 = 3;
                // Two custom objects give two co parameters, in order.
                c.customObjects = { "{\"a\":1}", "[]" };
                return audienceScreenParameters(stamp, c, 7, plainVisitor());
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=screen&name=Front%20page&ch1=news&ch2=local&ch3=today&l2=3&co=%7B%22a%22%3A1%7D&co=%5B%5D"
            "&vid=v-1&pm=none" },
        { "no site, the tracker's level 2",
            [] { return audienceScreenParameters({ std::nullopt, "h-1", 5 }, named("a"), 5, plainVisitor()); },
            "v=1&hid=h-1&ts=5&t=screen&name=a&l2=5&vid=v-1&pm=none" },
        { "an empty name, chapter 2 alone, no level 2",
            [] {
                AudienceHitContent c = named("");
                c.chapter2 = "x";
                // The content has no level 2 and none is passed for the tracker, so no l2 is
                // written.
                return audienceScreenParameters(stamp, c, std::nullopt, plainVisitor());
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=screen&name=&ch2=x&vid=v-1&pm=none" },
        { "a touch, bytes outside the unreserved set escaped",
            [] { return audienceGestureParameters(stamp, named("a b/\xC3\xA9~*&="), AudienceGestureAction::Touch, std::nullopt, plainVisitor()); },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=gesture&act=touch&name=a%20b%2F%C3%A9~%2A%26%3D&vid=v-1&pm=none" },
        { "a search without a name",
            [] { return audienceGestureParameters(stamp, {}, AudienceGestureAction::Search, std::nullopt, plainVisitor()); },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=gesture&act=search&vid=v-1&pm=none" },
        { "the identified visitor, consent and user id, properties with escaped keys",
            [] {
                AudienceVisitor visitor = plainVisitor("optIn");
                visitor.identifiedVisitor = "reader 7";
                visitor.identifiedCategory = "gold";
                visitor.userId = "u-1";
                // consent false is still sent, as uc=0, and property keys are escaped like values,
                // so "al pha" becomes p_al%20pha.
                visitor.consent = false;
                visitor.properties = { { "al pha", "x y" }, { "zeta", "1" } };
                return audienceGestureParameters(stamp, named("n"), AudienceGestureAction::Navigation, std::nullopt, visitor);
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=gesture&act=navigation&name=n&vid=v-1&ivid=reader%207&ivcat=gold&uid=u-1&uc=0&pm=optIn"
            "&p_al%20pha=x%20y&p_zeta=1" },
        { "a category without an identified visitor goes nowhere",
            [] {
                AudienceVisitor visitor = plainVisitor();
                visitor.identifiedCategory = "gold";
                visitor.consent = true;
                // A category alone is dropped because no identified visitor goes with it, while
                // uc=1 still goes.
                return audienceScreenParameters(stamp, named("a"), std::nullopt, visitor);
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=screen&name=a&vid=v-1&uc=1&pm=none" },
        { "a sale: the tracker's level 2, compact JSON with sorted keys",
            [] {
                AudienceSale sale;
                sale.kind = AudienceSaleKind::CartDisplay;
                sale.cart = Value::Map { { "b", 1 }, { "a", Value::map({ { "z", Value::list({ 1, "x" }) } }) } };
                // The sale takes the tracker's level 2 of 4, and ec comes after pm.
                return audienceSaleParameters(stamp, sale, 4, plainVisitor());
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=sale&act=cartDisplay&l2=4&vid=v-1&pm=none"
            "&ec=%7B%22cart%22%3A%7B%22a%22%3A%7B%22z%22%3A%5B1%2C%22x%22%5D%7D%2C%22b%22%3A1%7D%7D" },
        { "a sale with an empty list and nothing else",
            [] {
                AudienceSale sale;
                sale.kind = AudienceSaleKind::ProductsDisplay;
                // An empty products list is still written under its key in ec; a sale with no
                // parts gets an empty object.
                sale.products = Value::List {};
                return audienceSaleParameters(stamp, sale, std::nullopt, plainVisitor());
            },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=sale&act=productsDisplay&vid=v-1&pm=none&ec=%7B%22products%22%3A%5B%5D%7D" },
        { "a sale without parts",
            [] { return audienceSaleParameters(stamp, AudienceSale { AudienceSaleKind::TransactionConfirmation }, std::nullopt, plainVisitor()); },
            "v=1&site=42&hid=h-1&ts=1767225601234&t=sale&act=transactionConfirmation&vid=v-1&pm=none&ec=%7B%7D" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parameters = c.build();
        // Filtering under none with no extensions keeps every parameter, so the query shows the
        // builder's order, and the request is a GET to base + "/hit?" + query.
        std::string query = audienceFilteredQuery(parameters, "none", {});
        EXPECT_EQ(query, c.query);
        EXPECT_EQ(audienceHitRequest("http://collector.test", query), (AudienceHitRequest { "http://collector.test/hit?" + c.query, false, "" }));
    }
}

TEST(AudienceRules, ActionTexts)
{
    // Each gesture action and sale kind maps to the text sent as act.
    const std::vector<std::pair<AudienceGestureAction, std::string>> gestures = { { AudienceGestureAction::Navigation, "navigation" },
        { AudienceGestureAction::Download, "download" }, { AudienceGestureAction::Exit, "exit" }, { AudienceGestureAction::Touch, "touch" },
        { AudienceGestureAction::Search, "search" } };
    for (const auto& [action, text] : gestures)
        EXPECT_EQ(audienceGestureAction(action), text);
    const std::vector<std::pair<AudienceSaleKind, std::string>> sales = { { AudienceSaleKind::ProductsDisplay, "productsDisplay" },
        { AudienceSaleKind::ProductsDisplayPage, "productsDisplayPage" }, { AudienceSaleKind::ProductsAdd, "productsAdd" },
        { AudienceSaleKind::ProductsRemove, "productsRemove" }, { AudienceSaleKind::CartDisplay, "cartDisplay" },
        { AudienceSaleKind::CartUpdate, "cartUpdate" }, { AudienceSaleKind::CartDelivery, "cartDelivery" },
        { AudienceSaleKind::CartPayment, "cartPayment" }, { AudienceSaleKind::CartAwaitingPayments, "cartAwaitingPayments" },
        { AudienceSaleKind::TransactionConfirmation, "transactionConfirmation" } };
    for (const auto& [kind, text] : sales)
        EXPECT_EQ(audienceSaleAction(kind), text);
}

TEST(AudienceRules, LongQueriesArePostedAsAForm)
{
    // A query of exactly audienceMaximumGetQuery characters is still a GET URL; one character more
    // gives a POST to "/hit" with the flag set and the query as the body.
    std::string longest(audienceMaximumGetQuery, 'a');
    EXPECT_EQ(audienceHitRequest("https://c.test", longest), (AudienceHitRequest { "https://c.test/hit?" + longest, false, "" }));
    std::string longer = longest + "b";
    EXPECT_EQ(audienceHitRequest("https://c.test", longer), (AudienceHitRequest { "https://c.test/hit", true, longer }));
}

// Every parameter a hit can carry, with the mode as "pm".
AudienceParameters everyParameter(const std::string& mode)
{
    // The property key holds a space and its value a slash, so escaping of both shows in the
    // filtered query; pm takes the mode under test.
    return { { "v", "1" }, { "site", "42" }, { "hid", "H" }, { "ts", "7" }, { "t", "gesture" }, { "act", "touch" }, { "name", "a b" },
        { "ch1", "c1" }, { "ch2", "c2" }, { "ch3", "c3" }, { "l2", "3" }, { "co", "{}" }, { "vid", "V" }, { "ivid", "I" }, { "ivcat", "C" },
        { "uid", "U" }, { "uc", "1" }, { "pm", mode }, { "p_k ey", "v/w" }, { "ec", "[]" } };
}

TEST(AudienceRules, EachModeFiltersTheHit)
{
    const std::string all = "v=1&site=42&hid=H&ts=7&t=gesture&act=touch&name=a%20b&ch1=c1&ch2=c2&ch3=c3&l2=3&co=%7B%7D&vid=V&ivid=I&ivcat=C"
                            "&uid=U&uc=1&pm=MODE&p_k%20ey=v%2Fw&ec=%5B%5D";
    // Replaces the four-letter MODE marker with the mode name.
    auto withMode = [&](std::string text, const std::string& mode) { return text.replace(text.find("MODE"), 4, mode); };
    struct Case {
        std::string mode;
        AudienceModeExtensions includeBuffer;
        std::string query;
    };
    // An extension counts only for its own mode, so noConsent ignores the optOut entry. Names in
    // it are written escaped, as p_k%20ey. Listing vid for optOut still sends opt-out, and ec
    // added back stays after pm.
    const std::vector<Case> cases = {
        { "none", {}, withMode(all, "none") },
        { "optIn", {}, withMode(all, "optIn") },
        { "exempt", {}, "v=1&site=42&hid=H&ts=7&t=gesture&act=touch&name=a%20b&ch1=c1&ch2=c2&ch3=c3&l2=3&vid=V&pm=exempt" },
        { "exempt", { { "exempt", { "uc", "p_k%20ey" } } },
            "v=1&site=42&hid=H&ts=7&t=gesture&act=touch&name=a%20b&ch1=c1&ch2=c2&ch3=c3&l2=3&vid=V&uc=1&pm=exempt&p_k%20ey=v%2Fw" },
        { "noConsent", {}, "v=1&site=42&hid=H&ts=7&t=gesture&vid=no-consent&pm=noConsent" },
        { "noConsent", { { "optOut", { "name" } } }, "v=1&site=42&hid=H&ts=7&t=gesture&vid=no-consent&pm=noConsent" },
        { "optOut", {}, "v=1&site=42&hid=H&ts=7&t=gesture&vid=opt-out&pm=optOut" },
        { "optOut", { { "optOut", { "ec", "vid" } } }, "v=1&site=42&hid=H&ts=7&t=gesture&vid=opt-out&pm=optOut&ec=%5B%5D" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " +" + std::to_string(c.includeBuffer.size()));
        EXPECT_EQ(audienceFilteredQuery(everyParameter(c.mode), c.mode, c.includeBuffer), c.query);
        // A stored hit goes through the same filter again, unchanged when the mode is the same.
        EXPECT_EQ(audienceRefilteredQuery(c.query, c.mode, c.includeBuffer), c.query);
    }
}

TEST(AudienceRules, StoredHitsAreFilteredByTheModeInForce)
{
    // The stored query has a piece with no '=' (junk) and one with an empty name (=2). Under none
    // and optIn only junk is lost; exempt also drops uid, p_x and =2. pm keeps its stored value
    // whatever mode is applied.
    const std::string stored = "v=1&hid=H&name=a%20b&vid=V&uid=U&pm=none&junk&p_x=1&=2";
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "none", "v=1&hid=H&name=a%20b&vid=V&uid=U&pm=none&p_x=1&=2" },
        { "optIn", "v=1&hid=H&name=a%20b&vid=V&uid=U&pm=none&p_x=1&=2" },
        { "exempt", "v=1&hid=H&name=a%20b&vid=V&pm=none" },
        { "noConsent", "v=1&hid=H&vid=no-consent&pm=none" },
        { "optOut", "v=1&hid=H&vid=opt-out&pm=none" },
    };
    for (const auto& [mode, query] : cases)
        EXPECT_EQ(audienceRefilteredQuery(stored, mode, {}), query) << mode;
    // An empty stored query stays empty.
    EXPECT_EQ(audienceRefilteredQuery("", "none", {}), "");
}

TEST(AudienceRules, WhatEachModeKeepsOnDisk)
{
    struct Case {
        std::string mode;
        AudienceModeExtensions includeStorage;
        // Each flag says whether the mode keeps that kind of value on disk: privacy, the
        // identified visitor, the user id, and any other name.
        bool privacy, identifiedVisitor, userId, other;
    };
    // privacy is kept in every mode. noConsent and optOut drop the identified visitor and the user
    // id unless extended for that same mode, and an extension for another mode is ignored.
    const std::vector<Case> cases = {
        { "none", {}, true, true, true, false },
        { "optIn", {}, true, true, true, false },
        { "exempt", {}, true, true, true, false },
        { "noConsent", {}, true, false, false, false },
        { "optOut", {}, true, false, false, false },
        { "noConsent", { { "noConsent", { "userId", "other" } } }, true, false, true, true },
        { "optOut", { { "noConsent", { "userId" } } }, true, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " +" + std::to_string(c.includeStorage.size()));
        EXPECT_EQ(audienceModeStores(c.mode, "privacy", c.includeStorage), c.privacy);
        EXPECT_EQ(audienceModeStores(c.mode, "identifiedVisitor", c.includeStorage), c.identifiedVisitor);
        EXPECT_EQ(audienceModeStores(c.mode, "userId", c.includeStorage), c.userId);
        EXPECT_EQ(audienceModeStores(c.mode, "other", c.includeStorage), c.other);
    }
    for (std::string mode : { "optIn", "optOut", "noConsent", "exempt", "none" })
        EXPECT_TRUE(isAudiencePrivacyMode(mode)) << mode;
    // Mode names match exactly: a different case, trailing space or unknown name is refused.
    for (std::string mode : { "", "OptIn", "optin", "none ", "sometimes" })
        EXPECT_FALSE(isAudiencePrivacyMode(mode)) << mode;
}

TEST(AudienceRules, MessagesHideTheVisitorsIdentities)
{
    // Masking matches whole names only, so avid, vidx and p_vid stay as they are. A bare vid gains
    // =***, and empty pieces and the empty query pass through.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "v=1&vid=abc&ivid=x&ivcat=y&uid=z&uc=1&pm=none", "v=1&vid=***&ivid=***&ivcat=***&uid=***&uc=1&pm=none" },
        { "avid=1&vidx=2&p_vid=3", "avid=1&vidx=2&p_vid=3" },
        { "vid", "vid=***" },
        { "a=1&&vid=2", "a=1&&vid=***" },
        { "", "" },
    };
    for (const auto& [query, masked] : cases)
        EXPECT_EQ(audienceMaskedQuery(query), masked) << query;
    EXPECT_EQ(audienceHitMessage("http://c.test", "t=screen&vid=1"), "http://c.test/hit?t=screen&vid=***");
    // The message is base + "/hit?" + masked query, so an empty base starts it at "/hit?".
    EXPECT_EQ(audienceHitMessage("", "vid=1"), "/hit?vid=***");
}

TEST(AudienceRules, QueryValues)
{
    // The first occurrence wins. "hid=" gives an empty value, while a bare hid, a longer name
    // ending in hid, or an empty query gives none.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        { "a=1&hid=x&hid=y", "hid", "x" },
        { "hid=", "hid", "" },
        { "hid&a=1", "hid", std::nullopt },
        { "xhid=1", "hid", std::nullopt },
        { "", "hid", std::nullopt },
    };
    for (const auto& [query, name, value] : cases)
        EXPECT_EQ(audienceQueryValue(query, name), value) << query;
}

}
