#pragma once

// The application's life-cycle state as the lower layers see it, pushed to them: the ui
// layer's Application sets it on every change, and code below ui (the network thread)
// observes it instead of asking the ui layer.
//
// Guarantees. state() may be read on any thread and gives the latest state set. Observers
// run on the thread that sets the state (the main thread), synchronously, once per change
// and in the order of the changes; an observer removed has returned from its last call when
// removeObserver() returns. Observers must be short (post the work elsewhere) and must not
// add or remove observers or set the state themselves.

#include <cstdint>
#include <functional>

namespace platform::core {

// Suspended: in the background with no background time running.
enum class AppLifecycleState { Active, Inactive, Background, Suspended };

class AppLifecycle {
public:
    using Observer = std::function<void(AppLifecycleState)>;
    using ObserverID = uint64_t;

    static AppLifecycleState state();
    static bool isSuspended() { return state() == AppLifecycleState::Suspended; }

    // The ui layer's Application, on every change (setting the same state again is no change).
    static void setState(AppLifecycleState);

    static ObserverID addObserver(Observer);
    static void removeObserver(ObserverID);
};

}
