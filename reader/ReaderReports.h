#pragma once

// What the reader tells the script: the change filters that keep unchanged page sets and
// visible areas from being sent again, and the bodies of the three reader events.

#include "platform/core/Value.h"
#include "reader/NVReplicaPage.h"
#include "reader/NVVisibleArea.h"

#include <memory>
#include <vector>

namespace nv {

using PageList = std::vector<std::shared_ptr<const NVReplicaPage>>;
using VisibleAreaList = std::vector<std::shared_ptr<const NVVisibleArea>>;

// A change when the counts differ or a page of `pages` has an identifier that no page of
// `last` has (numeric equality); order and repetitions are not compared. Pages without
// an identifier match one another.
bool scrollToPagesUpdateHasChanges(const PageList& pages, const PageList& last);

// A change when the counts differ, or an area has no saved area of the same page (the
// first one counts), or its rectangle or share differs from it in any value, exactly.
bool percentageInViewUpdateHasChanges(const VisibleAreaList& areas, const VisibleAreaList& last);

// {"publicationPageIds": [...]} in the order given; a page without an identifier gives null.
platform::core::Value activePageChangedBody(const PageList&);
// {"publicationPageId": id, "x": x, "y": y}
platform::core::Value clickBody(const platform::core::Value& pageId, double x, double y);
// {"visiblePages": [{"x", "y", "width", "height", "viewContainsPagePercentage", "publicationPageId"}, ...]}
platform::core::Value percentageInViewBody(const VisibleAreaList&);

}
