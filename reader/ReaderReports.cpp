/*
 * Builds the bodies of the reader's events and decides whether a new set of pages or visible areas
 * differs from the last one sent. The change filters match entries by numeric equality of
 * identifiers with nested linear searches, so their cost grows with count times count.
 */
#include "reader/ReaderReports.h"

namespace nv {

using platform::core::Value;

namespace {

bool sameIdentifier(const std::optional<Value>& a, const std::optional<Value>& b)
{
    // Two absent identifiers match; one absent and one present do not.
    if (!a || !b)
        return !a && !b;
    return a->numericEquals(*b);
}

Value identifierOrNull(const std::optional<Value>& id)
{
    return id ? *id : Value();
}

}

bool scrollToPagesUpdateHasChanges(const PageList& pages, const PageList& last)
{
    if (pages.size() != last.size())
        return true;
    // Only membership counts: pages with identifiers 1, 1 against last 1, 2 count as unchanged.
    for (auto& page : pages) {
        bool found = false;
        for (auto& saved : last) {
            if (sameIdentifier(page->pageID(), saved->pageID())) {
                found = true;
                break;
            }
        }
        if (!found)
            return true;
    }
    return false;
}

bool percentageInViewUpdateHasChanges(const VisibleAreaList& areas, const VisibleAreaList& last)
{
    if (areas.size() != last.size())
        return true;
    for (auto& area : areas) {
        const NVVisibleArea* partner = nullptr;
        // The first saved area with the same page is the partner; later ones are not looked at.
        for (auto& saved : last) {
            if (area->pageId().numericEquals(saved->pageId())) {
                partner = saved.get();
                break;
            }
        }
        if (!partner)
            return true;
        // Rectangles and shares are compared exactly, so any floating-point difference counts as a
        // change.
        if (!(area->visibleRect() == partner->visibleRect()) || area->percentageInView() != partner->percentageInView())
            return true;
    }
    return false;
}

Value activePageChangedBody(const PageList& pages)
{
    Value::List ids;
    ids.reserve(pages.size());
    for (auto& page : pages)
        ids.push_back(identifierOrNull(page->pageID()));
    return Value::map({ { "publicationPageIds", Value(std::move(ids)) } });
}

Value clickBody(const Value& pageId, double x, double y)
{
    // The identifier is passed on as given, whatever its type.
    return Value::map({ { "publicationPageId", pageId }, { "x", x }, { "y", y } });
}

Value percentageInViewBody(const VisibleAreaList& areas)
{
    Value::List pages;
    pages.reserve(areas.size());
    for (auto& area : areas) {
        auto& rect = area->visibleRect();
        pages.push_back(Value::map({
            { "x", rect.x },
            { "y", rect.y },
            { "width", rect.width },
            { "height", rect.height },
            { "viewContainsPagePercentage", area->percentageInView() },
            { "publicationPageId", area->pageId() },
        }));
    }
    return Value::map({ { "visiblePages", Value(std::move(pages)) } });
}

}
