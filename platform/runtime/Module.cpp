/*
 * Lets a module send script events and count its listeners, through the bridge and binding it
 * holds only weakly. sendEvent drops the event with a warning unless the module is attached to a
 * valid bridge, the name is one of the binding's events and at least one listener is registered.
 * Only then does it hand the body to the bridge.
 */
#include "platform/runtime/Module.h"

#include "platform/core/Log.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/ModuleBinding.h"

namespace platform::runtime {

Module::~Module() = default;

void Module::sendEvent(std::string_view name, core::Value body)
{
    // Locking both weak pointers keeps the binding and bridge alive for the rest of the call, even
    // if the bridge is torn down on another thread.
    auto binding = m_binding.lock();
    auto bridge = m_bridge.lock();
    std::string event(name);
    if (!binding || !bridge || !bridge->isValid()) {
        core::writeLog(core::LogLevel::Warning, "Runtime: " + (m_moduleName.empty() ? std::string("a module") : m_moduleName) + " sent \"" + event
                + "\" while not attached to a running bridge; dropped");
        return;
    }
    // The set's transparent comparator lets the string_view be looked up without building a
    // string.
    if (!binding->events.contains(name)) {
        std::string supported;
        for (auto& known : binding->events)
            supported += (supported.empty() ? "" : ", ") + known;
        core::writeLog(core::LogLevel::Warning, "Runtime: \"" + event + "\" is not an event " + binding->name + " supports (supported: "
                + (supported.empty() ? "none" : supported) + "); dropped");
        return;
    }
    if (binding->listenerCount.load() <= 0) {
        core::writeLog(core::LogLevel::Warning, "Runtime: " + binding->name + " sent \"" + event + "\" with no listeners registered; dropped");
        return;
    }
    bridge->dispatchModuleEvent(binding->name, name, std::move(body));
}

void Module::sendDeviceEvent(std::string_view name, core::Value body)
{
    // Unlike sendEvent, there is no check and no log here: with the bridge gone, the event simply
    // vanishes.
    if (auto bridge = m_bridge.lock())
        bridge->sendDeviceEvent(name, std::move(body));
}

int Module::listenerCount() const
{
    auto binding = m_binding.lock();
    return binding ? binding->listenerCount.load() : 0;
}

}
