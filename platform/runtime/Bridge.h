#pragma once

// The bridge between the script and the native modules.
//
// create() makes one instance of every registered module (those that require main-queue
// setup on the main thread: right away when create() is called on the main thread,
// otherwise by posting to the main queue and waiting, so the main thread must be running
// its run loop then), starts the JS thread (a serial queue, "com.nuvarel.JavaScript"),
// installs the script environment there and evaluates the bundle the delegate names. All
// script work runs on the JS thread, in posting order; replies and events may be sent from
// any thread and are posted there. Views are handled on the main thread.
//
// A JavaScript exception, in the bundle or in any callback, timer or event handler, is
// logged with its message and stack at error level and never ends the process.

#include "platform/core/Error.h"
#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ScriptValues.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {
class View;
}

namespace platform::runtime {

class Bridge;
class JSExecutor;
class UIManager;
struct ModuleBinding;

class BridgeDelegate {
public:
    virtual ~BridgeDelegate() = default;
    // The bundle: a file path or a "file://" URL; empty for none.
    virtual std::string sourceURLForBridge(Bridge&) = 0;
    // On the JS thread, once the bundle ran or failed to load or run.
    virtual void bridgeDidFinishLoading(Bridge&) { }
    virtual void bridgeDidFailLoading(Bridge&, const core::Error&) { }
};

struct BridgeOptions {
    // Receives each console.log line (without its line break) on the JS thread; stdout when
    // empty.
    std::function<void(std::string_view)> consoleOutput;
    // A call into the script (the bundle, a timer, an event, a reply) that runs longer than
    // this logs one warning while it runs, on the process clock, at most a quarter of this
    // later; zero turns it off.
    std::chrono::milliseconds busyWarningAfter { std::chrono::seconds(5) };
};

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    static std::shared_ptr<Bridge> create(std::weak_ptr<BridgeDelegate>, core::Value::Map launchOptions = {}, BridgeOptions = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const core::Value::Map& launchOptions() const { return m_launchOptions; }
    std::shared_ptr<BridgeDelegate> delegate() const { return m_delegate.lock(); }
    const std::shared_ptr<core::Queue>& jsQueue() const { return m_jsQueue; }
    bool isValid() const { return m_valid.load(); }

    enum class LoadState { Loading, Loaded, Failed };
    LoadState loadState() const;
    std::optional<core::Error> loadError() const;

    std::shared_ptr<Module> module(std::string_view name) const;
    template<std::derived_from<Module> T>
    std::shared_ptr<T> module() const
    {
        for (auto& instance : moduleInstances()) {
            if (auto typed = std::dynamic_pointer_cast<T>(instance))
                return typed;
        }
        return nullptr;
    }
    std::vector<std::string> moduleNames() const;

    // Calls a method as the script would, without JavaScript. `arguments` holds the script
    // arguments without the callbacks' places; promise answers and callback calls arrive at
    // `completion` (see MethodReply).
    void callMethod(std::string_view module, std::string_view method, core::Value::List arguments, MethodCompletion completion = {});

    void sendDeviceEvent(std::string_view name, core::Value body = {});

    // Evaluates script text on the JS thread; `completion` runs there.
    void evaluateScript(std::string source, std::string sourceURL = {}, std::function<void(const ScriptResult&)> completion = {});
    // Evaluates and waits for the result; on the JS thread itself, evaluates at once.
    ScriptResult evaluateScriptAndWait(std::string source, std::string sourceURL = {});
    // Waits until the JS thread has run everything posted to it before the call.
    void flush();

    // The view of a tag the script created, or a root view's tag. Main thread.
    std::shared_ptr<ui::View> viewForTag(int64_t tag) const;

    // Script-side objects held for native replies (promises and callbacks not yet answered
    // or released). JS thread state, read with a flush: for tests.
    size_t pendingScriptReplies();

    // Stops the script: nothing new reaches the JS thread, the JS context is released there
    // once the work already posted has run, and every module gets its invalidate() on its
    // method queue. Idempotent; every call waits for the release.
    //
    // invalidate(timeout) waits at most `timeout` (of real time) and returns whether the JS
    // thread has released the context. When it returns false, a script is still running
    // (an endless loop, say): everything that script uses stays alive and is released on
    // the JS thread if it ever returns, so the caller may end the process without running
    // destructors, or call invalidate again to wait more. invalidate() waits without bound.
    // The destructor calls invalidate(), except after a bounded call that timed out: then
    // it returns at once and leaves the release to the JS thread.
    [[nodiscard]] bool invalidate(std::chrono::milliseconds timeout);
    void invalidate();

    // Internal: used by modules, root views and the JS environment.
    void dispatchModuleEvent(const std::string& module, std::string_view name, core::Value body);
    void runApplication(std::string moduleName, int64_t rootTag, core::Value::Map initialProperties);
    const std::shared_ptr<UIManager>& uiManager() const { return m_uiManager; }

private:
    struct PrivateTag { };

public:
    Bridge(PrivateTag, std::weak_ptr<BridgeDelegate>, core::Value::Map launchOptions, BridgeOptions);

private:
    void start();
    bool waitForStop(std::optional<std::chrono::milliseconds> timeout);
    void createModules();
    void loadBundle();
    void setLoadState(LoadState, std::optional<core::Error>);
    void postToScript(std::function<void(JSExecutor&)>);
    std::vector<std::shared_ptr<Module>> moduleInstances() const;
    std::shared_ptr<ModuleBinding> binding(std::string_view name) const;

    std::weak_ptr<BridgeDelegate> m_delegate;
    core::Value::Map m_launchOptions;
    BridgeOptions m_options;
    std::shared_ptr<core::Queue> m_jsQueue;
    // Made and destroyed on the JS thread; the bridge holds it so that teardown can hand the
    // last reference there.
    std::shared_ptr<JSExecutor> m_executor;
    // Set once at start; what other threads post to.
    std::weak_ptr<JSExecutor> m_weakExecutor;
    std::shared_ptr<UIManager> m_uiManager;
    std::vector<std::shared_ptr<ModuleBinding>> m_modules;
    std::atomic<bool> m_valid { true };
    struct Stop;
    std::shared_ptr<Stop> m_stop;
    std::atomic<bool> m_stopTimedOut { false };
    mutable std::mutex m_mutex;
    LoadState m_loadState { LoadState::Loading };
    std::optional<core::Error> m_loadError;
};

}
