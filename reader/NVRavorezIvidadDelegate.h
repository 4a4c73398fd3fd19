#pragma once

// The reader's outward interface: what it reports about the pages it shows.

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"
#include "reader/ReaderReports.h"

namespace nv {

class NVRavorezIvidadDelegate {
public:
    virtual ~NVRavorezIvidadDelegate() = default;
    // The pages now shown as the active item.
    virtual void didScrollToPages(const PageList&) = 0;
    // A tap on a page, as fractions of the drawn page from its top-left corner.
    virtual void pageTapped(const platform::core::Value& pageId, platform::graphics::Point position) = 0;
    // The visible parts of the pages of one item.
    virtual void onPercentageInViewChanged(const VisibleAreaList&) = 0;
    // Forget what was last reported.
    virtual void shouldResetSavedDataForAnalytics() = 0;
};

}
