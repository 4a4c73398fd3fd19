/*
 * Checks the reader's report logic without a window: which page-set and visible-area updates count
 * as changes against the last report, and the JSON bodies of the active-page, click and
 * percentage-in-view events. The helpers build pages holding only a publicationPageId and visible
 * areas from a rect, a share and an identifier, and Value() gives a page with no identifier.
 */
#include "reader/ReaderReports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nv {
namespace {

using platform::core::Value;

std::shared_ptr<const NVReplicaPage> page(Value id)
{
    return NVReplicaPage::initWithDictionary(Value::map({ { "publicationPageId", id } }));
}

PageList pages(std::initializer_list<Value> ids)
{
    PageList list;
    for (auto& id : ids)
        list.push_back(page(id));
    return list;
}

// Takes its arguments in reading order and passes them to NVVisibleArea::init, which wants the
// rect, then the share, then the identifier.
std::shared_ptr<const NVVisibleArea> area(Value id, FractionRect rect, double share)
{
    return NVVisibleArea::init(rect, share, id);
}

TEST(ReaderReports, PageSetChangesIgnoreOrderAndCompareNumerically)
{
    // now is the report being made and last is the one sent before it; changed is whether a new
    // report is due.
    struct Case {
        const char* name;
        PageList now;
        PageList last;
        bool changed;
    } cases[] = {
        { "first empty report", {}, {}, false },
        { "first non-empty report", pages({ 1 }), {}, true },
        { "same set, other order", pages({ 12, 13 }), pages({ 13, 12 }), false },
        { "one page replaced", pages({ 12, 14 }), pages({ 12, 13 }), true },
        { "one page fewer", pages({ 12 }), pages({ 12, 13 }), true },
        { "integer equals double", pages({ 12 }), pages({ 12.0 }), false },
        { "repetition not compared", pages({ 12, 12 }), pages({ 12, 13 }), false },
        { "no identifiers on both sides", PageList { page(Value()) }, PageList { page(Value()) }, false },
        { "identifier against none", pages({ 7 }), PageList { page(Value()) }, true },
    };
    for (auto& c : cases)
        EXPECT_EQ(scrollToPagesUpdateHasChanges(c.now, c.last), c.changed) << c.name;
}

TEST(ReaderReports, VisibleAreasCompareExactlyAgainstTheFirstAreaOfEachPage)
{
    auto half = area(1, { 0, 0, 0.5, 1 }, 1.0);
    EXPECT_TRUE(percentageInViewUpdateHasChanges({ half }, {}));
    // An integer identifier 1 matches a saved 1.0, so the same rect with the same share is no
    // change.
    EXPECT_FALSE(percentageInViewUpdateHasChanges({ half }, { area(1.0, { 0, 0, 0.5, 1 }, 1.0) }));
    // Rects compare exactly: a width larger by 0.0000001 already counts as a change.
    EXPECT_TRUE(percentageInViewUpdateHasChanges({ area(1, { 0, 0, 0.5000001, 1 }, 1.0) }, { half }));
    EXPECT_TRUE(percentageInViewUpdateHasChanges({ area(1, { 0, 0, 0.5, 1 }, 0.75) }, { half }));
    EXPECT_TRUE(percentageInViewUpdateHasChanges({ area(2, { 0, 0, 0.5, 1 }, 1.0) }, { half }));
    // Two saved areas of one page: only the first is the partner.
    EXPECT_TRUE(percentageInViewUpdateHasChanges({ area(1, { 0, 0, 1, 1 }, 0.5), area(1, { 0, 0, 1, 1 }, 0.5) },
        { area(1, { 0, 0, 0.5, 1 }, 0.5), area(1, { 0, 0, 1, 1 }, 0.5) }));
}

TEST(ReaderReports, EventBodiesCarryTheScriptsNumbers)
{
    auto list = pages({ 12, 13.5 });
    list.push_back(page(Value()));
    // A page without an identifier is sent as null, and 13.5 stays a fraction.
    EXPECT_EQ(activePageChangedBody(list).toJSON().dump(), R"({"publicationPageIds":[12,13.5,null]})");
    EXPECT_EQ(clickBody(7, 0.25, 0.5).toJSON().dump(), R"({"publicationPageId":7,"x":0.25,"y":0.5})");
    // The dumped keys come out in alphabetical order because nlohmann::json keeps object keys
    // sorted.
    auto body = percentageInViewBody({ area(3, { 0.1, 0.2, 0.3, 0.4 }, 0.75) });
    EXPECT_EQ(body.toJSON().dump(),
        R"({"visiblePages":[{"height":0.4,"publicationPageId":3,"viewContainsPagePercentage":0.75,"width":0.3,"x":0.1,"y":0.2}]})");
}

}
}
