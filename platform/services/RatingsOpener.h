#pragma once

// The App Store ratings-page opener, as a stand-in: it logs each request to open the page
// on which the user rates this application and records it in the CallJournal as
// "RatingsOpener.openRatingsPage". Thread-safe.

#include <cstddef>

namespace platform::services {

class RatingsOpener {
public:
    static RatingsOpener& shared();

    void openRatingsPage();
    size_t requestCount() const;
    void reset();

private:
    RatingsOpener() = default;
};

}
