#pragma once

// The base of every native module the script can reach as NativeModules.<Name>.
//
// A module class declares its methods in a static define() (see ModuleDefinition.h) and is
// registered at program load with NV_EXPORT_MODULE. Each bridge makes one instance of every
// registered class. The module's methods run one at a time on its method queue: the queue
// it set in its constructor with setMethodQueue(), else a serial queue the bridge makes
// ("com.nuvarel.<Name>Queue"). Events and replies may be sent from any thread.

#include "platform/core/Queue.h"
#include "platform/core/Value.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::runtime {

class Bridge;
struct ModuleBinding;

class Module : public std::enable_shared_from_this<Module> {
public:
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Valid once the bridge has set the module up (not yet in the constructor).
    const std::string& moduleName() const { return m_moduleName; }
    const std::shared_ptr<core::Queue>& methodQueue() const { return m_methodQueue; }
    std::shared_ptr<Bridge> bridge() const { return m_bridge.lock(); }

    // Properties of NativeModules.<Name>; asked once when the bridge starts, on the thread
    // that creates the module.
    virtual core::Value::Map constantsToExport() { return {}; }
    // The event names sendEvent() may send.
    virtual std::vector<std::string> supportedEvents() const { return {}; }
    // The bridge is going away; runs on the method queue.
    virtual void invalidate() { }

    // A module without methods of its own. A module class with methods hides this with its
    // own `static void define(ModuleDefinition<Class>&)`; any other `define` is refused at
    // compile time (see ModuleDefinition.h).
    struct NoDefinition { };
    static void define(NoDefinition) { }

    // Delivers to the script's NativeModules.<Name>.addListener listeners. Dropped with a
    // warning when the name is not one of supportedEvents() or no listener of this module
    // is registered.
    void sendEvent(std::string_view name, core::Value body = {});
    // Delivers to DeviceEvents.addListener(name, ...) listeners, if any.
    void sendDeviceEvent(std::string_view name, core::Value body = {});
    // How many listeners the script has registered with this module, for any event.
    int listenerCount() const;

protected:
    Module() = default;
    // From the constructor: run methods on this queue rather than one the bridge makes.
    void setMethodQueue(std::shared_ptr<core::Queue> queue) { m_methodQueue = std::move(queue); }

private:
    friend class Bridge;

    // Set by the bridge before the module is reachable from other threads.
    std::string m_moduleName;
    std::shared_ptr<core::Queue> m_methodQueue;
    std::weak_ptr<Bridge> m_bridge;
    std::weak_ptr<ModuleBinding> m_binding;
};

}
