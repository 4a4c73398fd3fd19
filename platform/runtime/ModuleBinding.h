#pragma once

// One module instance as a bridge runs it. Immutable after the bridge started, except the
// listener count.

#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/runtime/ModuleClass.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace platform::runtime {

struct ModuleBinding {
    const ModuleClass* moduleClass { nullptr };
    std::string name;
    std::shared_ptr<Module> instance;
    std::shared_ptr<core::Queue> queue;
    std::set<std::string, std::less<>> events;
    core::Value::Map constants;
    std::atomic<int> listenerCount { 0 };

    ViewManager* viewManager() const { return dynamic_cast<ViewManager*>(instance.get()); }
};

}
