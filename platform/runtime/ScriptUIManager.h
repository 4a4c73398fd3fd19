#pragma once

// The script's UIManager: the host functions behind UIManager.createView, updateView,
// setChildren and removeView. They check their arguments and the component's properties
// on the JS thread and throw a TypeError with a clear message for a bad call; good calls
// go to the UI manager, which applies them on the main thread.

#include "platform/runtime/UIManager.h"

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <span>
#include <string_view>

namespace platform::runtime {

class ScriptUIManager {
public:
    explicit ScriptUIManager(std::shared_ptr<UIManager>);

    // JS thread.
    JSValueRef createView(JSContextRef, std::span<const JSValueRef> arguments, JSValueRef* exception);
    JSValueRef updateView(JSContextRef, std::span<const JSValueRef> arguments, JSValueRef* exception);
    JSValueRef setChildren(JSContextRef, std::span<const JSValueRef> arguments, JSValueRef* exception);
    JSValueRef removeView(JSContextRef, std::span<const JSValueRef> arguments, JSValueRef* exception);

private:
    bool prepareProps(JSContextRef, const ModuleBinding& manager, JSValueRef props, std::string_view caller, UIManager::Props& out, JSValueRef* exception);

    std::shared_ptr<UIManager> m_uiManager;
};

}
