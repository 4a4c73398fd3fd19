#pragma once

// The script environment of one bridge: a JavaScriptCore context and everything the
// script sees in it (NativeModules, DeviceEvents, AppRegistry, UIManager, console, timers).
// Made, used and destroyed on the JS thread only; other threads reach it by posting to the
// JS queue with a weak reference, which they lock only there.
//
// Script runs only inside an outermost call into the engine (evaluating text, calling a
// function). JavaScriptCore drains the promise jobs when such a call returns, so `then`
// handlers and `await` continuations run before the JS thread takes its next task. The end
// of an outermost call is also the end of a turn: the method calls the script made during
// it are posted then, one task per method queue, in call order.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/core/Value.h"
#include "platform/runtime/ScriptValues.h"
#include "platform/runtime/ModuleBinding.h"
#include "platform/runtime/ScriptUIManager.h"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::runtime {

class CallbackGroup;
class ScriptTimers;
struct ReplyOrigin;

class JSExecutor : public std::enable_shared_from_this<JSExecutor> {
public:
    struct Setup {
        std::vector<std::shared_ptr<ModuleBinding>> modules;
        std::shared_ptr<UIManager> uiManager;
        std::function<void(std::string_view)> consoleOutput;
        std::weak_ptr<core::Queue> jsQueue;
        // A turn running longer than this logs one warning while it runs, at most a quarter
        // of this later; zero: never.
        std::chrono::milliseconds busyWarningAfter { 0 };
    };

    explicit JSExecutor(Setup);
    ~JSExecutor();
    JSExecutor(const JSExecutor&) = delete;
    JSExecutor& operator=(const JSExecutor&) = delete;

    // Installs the script environment; false when that failed (logged).
    bool install();
    ScriptResult evaluate(std::string_view source, std::string_view sourceURL);

    void emitModuleEvent(const std::string& module, const std::string& name, const core::Value& body);
    void emitDeviceEvent(const std::string& name, const core::Value& body);
    void runApplication(const std::string& moduleName, int64_t rootTag, const core::Value::Map& initialProperties);
    void dispatchViewEvent(int64_t tag, const std::string& property, const core::Value::Map& body);

    size_t pendingReplies() const
    {
        NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
        return m_pendingReplies;
    }

    using HostFunction = std::function<JSValueRef(JSContextRef, std::span<const JSValueRef>, JSValueRef* exception)>;

private:
    // Script functions backed by native code are objects of one class whose private data is
    // a CallTarget the executor owns.
    struct CallTarget;
    struct HostCall;
    struct MethodCall;
    class ScriptArguments;
    friend class ScriptArguments;

    static JSValueRef dispatchCall(JSContextRef, JSObjectRef function, JSObjectRef thisObject, size_t count, const JSValueRef arguments[], JSValueRef* exception);
    JSObjectRef makeFunction(HostFunction);
    JSObjectRef makeMethodFunction(ModuleBinding&, const MethodEntry&);
    JSValueRef callMethod(const MethodCall&, std::span<const JSValueRef> arguments, JSValueRef* exception);
    JSObjectRef makeNativeObject();
    JSObjectRef makeModulesObject();
    // The report runs for a promise rejected with no handler by the end of its turn.
    void installRejectionReporting(JSObjectRef report);

    // Calls a function with native arguments, logging an exception it throws.
    void callWithValues(JSObjectRef function, const core::Value::List& arguments, std::string_view context);
    void reportException(JSValueRef exception, std::string_view context);
    core::Error errorFromException(JSValueRef exception);

    // Replies: the script side waits in a table of the environment script under an id.
    struct ReplyChannel;
    class ScriptPromise;
    class ScriptCallback;
    Callback makeCallback(JSObjectRef function, std::shared_ptr<CallbackGroup>);
    Promise makePromise(JSObjectRef& promiseObject, const ReplyOrigin&);
    void settleReply(uint64_t id, bool fulfilled, core::Value&&);
    void invokeReply(uint64_t id, const core::Value::List& arguments);
    void releaseReply(uint64_t id);

    struct Turn;
    struct Watch;
    void flushMethodCalls();
    void watchTurn(std::string_view what);
    void unwatchTurn();

    Setup m_setup;
    // The JS queue outlives the executor, which is released there.
    core::Queue* m_jsQueueForChecks;
    JSGlobalContextRef m_context { nullptr };
    JSClassRef m_functionClass { nullptr };
    std::vector<std::unique_ptr<CallTarget>> m_callTargets;
    JSValueRef m_functionPrototype { nullptr };
    // The environment script's functions for the native side; the object holding them is
    // protected and out of the script's reach.
    JSObjectRef m_hooks { nullptr };
    JSObjectRef m_makePromiseHook { nullptr };
    JSObjectRef m_storeCallbackHook { nullptr };
    JSObjectRef m_settleHook { nullptr };
    JSObjectRef m_invokeHook { nullptr };
    JSObjectRef m_releaseHook { nullptr };
    JSObjectRef m_emitHook { nullptr };
    JSObjectRef m_emitDeviceHook { nullptr };
    JSObjectRef m_runApplicationHook { nullptr };
    JSObjectRef m_fireTimerHook { nullptr };
    JSObjectRef m_viewEventHook { nullptr };
    JSValueRef m_trueValue { nullptr };
    JSValueRef m_falseValue { nullptr };

    std::shared_ptr<ReplyChannel> m_replyChannel;
    uint64_t m_nextReplyId { 1 };
    size_t m_pendingReplies { 0 };

    // Posting when the turn ends lets the method queue's thread wake as this one goes idle.
    std::vector<std::pair<std::shared_ptr<core::Queue>, core::Task>> m_pendingCalls;
    int m_turnDepth { 0 };

    // Null when turns are not watched.
    std::shared_ptr<Watch> m_watch;
    uint64_t m_turnSerial { 0 };

    ScriptUIManager m_scriptUIManager;
    // Shared so that the clock's pending fires can hold it weakly.
    std::shared_ptr<ScriptTimers> m_timers;
};

}
