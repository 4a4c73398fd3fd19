#pragma once

// A module that makes the native views of one component the script creates with
// UIManager.createView(<component>, props). The component's name is the name the manager
// is exported under (NV_EXPORT_MODULE_AS), else its class name without "Manager".
//
// Properties are declared in define() with a kind (see ModuleDefinition.h). Views and their
// properties are handled on the main thread.

#include "platform/core/Value.h"
#include "platform/runtime/Module.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>

namespace platform::runtime {

// Handed to a view for an event property while the script has a handler for it; calling it
// sends one event, whose body the handler receives, to the script.
using ViewEventHandler = std::function<void(const core::Value::Map&)>;

class ViewManager : public Module {
public:
    // A new view for one instance of the component. Main thread.
    virtual std::shared_ptr<ui::View> view() = 0;
    // A view in the component's default state, from which custom property setters read
    // defaults. Made once per manager, on first need, on the main thread; it must not have
    // side effects on the manager. Null: the view type's default constructor is used.
    virtual std::shared_ptr<ui::View> makeDefaultView() { return nullptr; }
};

// The plain "View" component.
class PlainViewManager final : public ViewManager {
public:
    std::shared_ptr<ui::View> view() override { return std::make_shared<ui::View>(); }
};

}
