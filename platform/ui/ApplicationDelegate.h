#pragma once

// The application's delegate: hooks for the life-cycle events. Every hook is a no-op by
// default, so a delegate overrides only what it needs. Called on the main thread, each
// just before the matching notification is posted.

#include "platform/core/Value.h"

namespace platform::ui {

class Application;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    virtual bool didFinishLaunching(Application&, const core::Value::Map& /*launchOptions*/) { return true; }
    virtual void willResignActive(Application&) { }
    virtual void didEnterBackground(Application&) { }
    virtual void willEnterForeground(Application&) { }
    virtual void didBecomeActive(Application&) { }

protected:
    ApplicationDelegate() = default;
};

}
