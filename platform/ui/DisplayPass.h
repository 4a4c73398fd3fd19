#pragma once

// The display pass: content that draws lazily (tiled layers) refreshes what is visible once
// per main-loop turn after something that changes visibility (scrolling, zooming, layout).
// Requests coalesce into one pass posted to the main queue.

#include <functional>
#include <memory>

namespace platform::ui {

using DisplayObserver = std::function<void()>;

// Posts a pass unless one is pending. Main thread.
void scheduleDisplayPass();
// The observer runs at each pass while the returned token lives. Main thread.
std::shared_ptr<void> addDisplayObserver(DisplayObserver);
// Runs a pending pass now (tests, screenshots). Main thread.
void runDisplayPassNow();

// After each turn of the main run loop (see MainRunLoop) the shown windows lay out what
// was marked for layout, then a pending display pass runs: a view that asks for layout is
// laid out before the loop waits again, timeline or not. Installed once, when the first
// window is shown; later calls do nothing. Main thread.
void installLayoutAndDisplayTurnPass();

}
