/*
 * Keeps process-wide display observers and a pending flag on the main thread.
 * scheduleDisplayPass() posts at most one pass to the main queue, and the turn observer may run it
 * first. Whichever runs first clears the flag, so the other does nothing.
 */
#include "platform/ui/DisplayPass.h"

#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

#include <vector>

namespace platform::ui {

namespace {

struct Observers {
    std::vector<std::weak_ptr<DisplayObserver>> list;
    bool pending { false };
};

Observers& observers()
{
    static Observers* instance = new Observers;
    return *instance;
}

void runPass()
{
    auto& state = observers();
    // Cleared first, so a pass requested by an observer during this one is posted again rather
    // than lost.
    state.pending = false;
    // Copy first: an observer may add or drop observers.
    std::vector<std::shared_ptr<DisplayObserver>> live;
    // Expired observers are dropped from the list while it is copied.
    std::erase_if(state.list, [&](const std::weak_ptr<DisplayObserver>& weak) {
        auto strong = weak.lock();
        if (!strong)
            return true;
        live.push_back(std::move(strong));
        return false;
    });
    for (auto& observer : live)
        (*observer)();
}

}

void scheduleDisplayPass()
{
    NV_ASSERT_MAIN_THREAD();
    auto& state = observers();
    if (state.pending)
        return;
    state.pending = true;
    core::mainQueue()->async([] {
        // A turn pass or runDisplayPassNow() may already have run it.
        if (observers().pending)
            runPass();
    });
}

std::shared_ptr<void> addDisplayObserver(DisplayObserver observer)
{
    NV_ASSERT_MAIN_THREAD();
    // The list keeps only a weak reference, so dropping the returned token ends the observer.
    auto token = std::make_shared<DisplayObserver>(std::move(observer));
    observers().list.push_back(token);
    return token;
}

void runDisplayPassNow()
{
    NV_ASSERT_MAIN_THREAD();
    runPass();
}

void installLayoutAndDisplayTurnPass()
{
    NV_ASSERT_MAIN_THREAD();
    // Leaked: the run loop's observers outlive static destruction.
    static auto* token = new std::shared_ptr<void>;
    if (*token)
        return;
    *token = core::MainRunLoop::addTurnObserver([] {
        for (auto& window : Application::shared().windows()) {
            if (window->isVisible())
                window->layoutIfNeeded();
        }
        if (observers().pending)
            runPass();
    });
}

}
