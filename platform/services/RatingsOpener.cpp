/*
 * Counts and journals each request to open the ratings page. The count sits in a file-level atomic
 * rather than in the instance, which is heap-allocated once and never destroyed.
 */
#include "platform/services/RatingsOpener.h"

#include "platform/core/Log.h"
#include "platform/core/CallJournal.h"

#include <atomic>

namespace platform::services {

namespace {
std::atomic<size_t> s_requests { 0 };
}

RatingsOpener& RatingsOpener::shared()
{
    static auto* instance = new RatingsOpener;
    return *instance;
}

void RatingsOpener::openRatingsPage()
{
    ++s_requests;
    platform::core::CallJournal::shared().record("RatingsOpener.openRatingsPage");
    core::systemLog("RatingsOpener: opening the App Store page to rate this application");
}

size_t RatingsOpener::requestCount() const
{
    return s_requests.load();
}

void RatingsOpener::reset()
{
    s_requests = 0;
}

}
