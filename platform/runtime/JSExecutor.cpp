/*
 * Runs the app's script in one JavaScriptCore context on the JS thread and connects it to native
 * modules, timers, views and logging. install creates the context, evaluates the environment
 * script and calls the function it yields with the global object, a native object of host
 * functions and an object of module methods, then keeps the hooks object it returns. Every native
 * function is an object of one class whose private data is a CallTarget, and dispatchCall routes
 * calls to it. Method calls are checked, prepared and queued, then posted to their modules' queues
 * when the outermost turn ends. Replies get numeric ids that script hooks store and are posted
 * back through a ReplyChannel, while a watchdog on the clock's thread warns about long turns.
 */
#include "platform/runtime/JSExecutor.h"

#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"
#include "platform/runtime/DroppedReplies.h"
#include "platform/runtime/EngineStrings.h"
#include "platform/runtime/EnvironmentScript.h"
#include "platform/runtime/JSValueConversion.h"
#include "platform/runtime/ScriptTimers.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

namespace platform::runtime {

using core::Value;

// The private data of every NativeFunction object. Targets are owned by m_callTargets, so each
// lives as long as the executor that made it.
struct JSExecutor::CallTarget {
    virtual ~CallTarget() = default;
    virtual JSValueRef call(JSContextRef, std::span<const JSValueRef>, JSValueRef* exception) = 0;
};

// Backs the built-in functions of the native object (logging, timers, views), which handle the
// engine's arguments directly.
struct JSExecutor::HostCall final : CallTarget {
    explicit HostCall(HostFunction f) : function(std::move(f)) { }
    JSValueRef call(JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception) override
    {
        return function(ctx, arguments, exception);
    }
    HostFunction function;
};

// One per module method; aliases share its function object and so this target. Module and entry
// are held by reference and must outlive the executor. The "module.method" text is built once and
// reused in every argument error and dropped-reply report.
struct JSExecutor::MethodCall final : CallTarget {
    MethodCall(JSExecutor& e, ModuleBinding& m, const MethodEntry& entry)
        : executor(e), module(m), method(entry), origin { m.name, entry.name }, caller(origin.caller())
    {
    }
    JSValueRef call(JSContextRef, std::span<const JSValueRef> arguments, JSValueRef* exception) override
    {
        return executor.callMethod(*this, arguments, exception);
    }
    JSExecutor& executor;
    ModuleBinding& module;
    const MethodEntry& method;
    ReplyOrigin origin;
    std::string caller;
};

// How a reply gets back to the JS thread: shared by all replies of one executor.
struct JSExecutor::ReplyChannel {
    // Both are weak: work posted after the executor is gone does nothing, and when the queue is
    // gone nothing is posted and the work is destroyed on the posting thread.
    std::weak_ptr<JSExecutor> executor;
    std::weak_ptr<core::Queue> queue;

    template<typename F>
    void post(F&& work) const
    {
        // Both pointers are checked: the queue now and the executor when the task runs on the JS
        // thread.
        if (auto q = queue.lock()) {
            q->async([executor = executor, work = std::forward<F>(work)]() mutable {
                if (auto e = executor.lock())
                    work(*e);
            });
        }
    }
};

// Marks an outermost call into the engine; its end is the end of a turn. `what` names the
// turn in the watchdog's warning.
struct JSExecutor::Turn {
    // Only the step from depth 0 to 1 starts the watch, so a script that calls native code that
    // calls back into the script counts as a single turn.
    Turn(JSExecutor& e, std::string_view what) : executor(e)
    {
        if (executor.m_turnDepth++ == 0)
            executor.watchTurn(what);
    }
    ~Turn()
    {
        // Leaving the outermost turn posts the method calls the script made during it, so they go
        // out together after the script returns.
        if (--executor.m_turnDepth == 0) {
            executor.unwatchTurn();
            executor.flushMethodCalls();
        }
    }
    JSExecutor& executor;
};

// The watchdog: what the JS thread shares with its one check. A turn only records its
// serial, start and name. The first turn that finds no check pending arms one for the time
// it would be due; when it comes, the check warns about a turn that has run past the
// threshold, follows a younger one (at most every quarter of the threshold, so the
// warning may come that much late) and lapses once the JS thread is between turns. So a
// stream of turns schedules nothing per turn, and an idle JS thread leaves the clock alone.
struct JSExecutor::Watch {
    explicit Watch(std::chrono::milliseconds after) : threshold(after) { }

    // Both take the Watch by shared pointer, so a scheduled check keeps it alive even after the
    // executor is destroyed.
    static void arm(const std::shared_ptr<Watch>&, const std::shared_ptr<core::Clock>&, core::TimePoint deadline, uint64_t generation);
    static void check(const std::shared_ptr<Watch>&, const std::weak_ptr<core::Clock>&, uint64_t generation);
    std::string warning() const;

    // Taken from Setup::busyWarningAfter; the Watch exists only when that is positive.
    const std::chrono::milliseconds threshold;
    std::mutex mutex;
    // The running turn; 0 between turns.
    uint64_t turn { 0 };
    core::TimePoint started;
    std::string what;
    // Serial of the last turn warned about, so a single long turn gets only one warning.
    uint64_t warned { 0 };
    // The pending check. A test may install another clock: the next turn then arms a check
    // on it, of a new generation, and the one left on the old clock does nothing.
    bool armed { false };
    std::weak_ptr<core::Clock> clock;
    uint64_t generation { 0 };
};

namespace {

// Runs each task at once on the thread that posts it. The watchdog's check runs on the
// clock's own thread (or inside a test's advance of the virtual clock): it is a few
// comparisons, must not wait for the JS thread, and should not wake a pool thread.
class ClockThreadQueue final : public core::Queue {
public:
    // isCurrent is always false: no code ever counts as running on this queue.
    ClockThreadQueue() : Queue("runtime.watchdog") { }
    void async(core::Task task) override { task(); }
    bool isCurrent() const override { return false; }
};

std::shared_ptr<core::Queue> clockThreadQueue()
{
    // Allocated once and never freed, so the queue is still there for checks that fire while the
    // program exits.
    static auto* queue = new std::shared_ptr<core::Queue>(std::make_shared<ClockThreadQueue>());
    return *queue;
}

// JavaScriptCore exports the setter of its unhandled-rejection callback without declaring it
// in its public headers: found at run time, so an engine without it still runs bundles.
using SetUnhandledRejectionCallback = void (*)(JSGlobalContextRef, JSObjectRef, JSValueRef*);

SetUnhandledRejectionCallback unhandledRejectionSetter()
{
    // Looked up once per process; null when the engine does not export the symbol.
    static auto setter = reinterpret_cast<SetUnhandledRejectionCallback>(::dlsym(RTLD_DEFAULT, "JSGlobalContextSetUnhandledRejectionCallback"));
    return setter;
}

bool sameClock(const std::weak_ptr<core::Clock>& a, const std::shared_ptr<core::Clock>& b)
{
    // Compares control blocks in both directions, so it tells whether both refer to the same clock
    // without locking the weak pointer, even after that clock has expired.
    return !a.owner_before(b) && !b.owner_before(a);
}

}

// GCC 12 takes the variant inside a moved Value for maybe uninitialized (it is not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// A method's arguments as the script passed them.
class JSExecutor::ScriptArguments final : public ArgumentSource {
public:
    // Adapts the engine's argument array to the ArgumentSource that method.prepare reads. The span
    // points into the engine's call frame and is valid only during callMethod.
    ScriptArguments(JSExecutor& executor, JSContextRef ctx, std::span<const JSValueRef> arguments, const MethodCall& call)
        : m_executor(executor), m_ctx(ctx), m_arguments(arguments), m_call(call)
    {
    }

    size_t count() const override { return m_arguments.size(); }

    // index must be below count(). When foreignTypeName gives a name, the argument is returned
    // with only jsType set and no conversion. Otherwise a conversion error becomes the read's
    // error.
    core::Result<ScriptArgument> read(size_t index) override
    {
        JSValueRef value = m_arguments[index];
        ScriptArgument argument;
        argument.jsType = foreignTypeName(m_ctx, value);
        if (argument.jsType)
            return argument;
        auto converted = valueFromJS(m_ctx, value);
        if (!converted)
            return converted.error();
        argument.value = std::move(converted).value();
        return argument;
    }

    // undefined or null gives an empty Callback, whose calls do nothing. Any other non-function
    // gives nullopt. The group is made on the first function found and shared by every callback of
    // this call.
    std::optional<Callback> callback(size_t index) override
    {
        JSValueRef value = m_arguments[index];
        if (JSValueIsUndefined(m_ctx, value) || JSValueIsNull(m_ctx, value))
            return Callback();
        if (!JSValueIsObject(m_ctx, value))
            return std::nullopt;
        JSObjectRef function = JSValueToObject(m_ctx, value, nullptr);
        if (!JSObjectIsFunction(m_ctx, function))
            return std::nullopt;
        if (!m_group)
            m_group = std::make_shared<CallbackGroup>(m_call.origin, m_call.method.callbackCount);
        return m_executor.makeCallback(function, m_group);
    }

    // makePromise stores the script's promise in m_promise, and callMethod returns that object to
    // the script instead of undefined.
    Promise promise() override { return m_executor.makePromise(m_promise, m_call.origin); }

    JSObjectRef promiseObject() const { return m_promise; }

private:
    JSExecutor& m_executor;
    JSContextRef m_ctx;
    std::span<const JSValueRef> m_arguments;
    const MethodCall& m_call;
    std::shared_ptr<CallbackGroup> m_group;
    JSObjectRef m_promise { nullptr };
};

#pragma GCC diagnostic pop

// The JS queue is locked once here and kept as a raw pointer for thread assertions. A zero or
// negative busyWarningAfter leaves m_watch null, which turns the watchdog off.
JSExecutor::JSExecutor(Setup setup)
    : m_setup(std::move(setup))
    , m_jsQueueForChecks(m_setup.jsQueue.lock().get())
    , m_watch(m_setup.busyWarningAfter > std::chrono::milliseconds::zero() ? std::make_shared<Watch>(m_setup.busyWarningAfter) : nullptr)
    , m_scriptUIManager(m_setup.uiManager)
{
}

// Timers are dropped before the context their callback calls into. Protected values are
// unprotected while the context still exists. m_trueValue and m_falseValue are made together, so
// checking one covers both. EngineStrings::detach comes before the release, as its header
// requires.
JSExecutor::~JSExecutor()
{
    m_timers.reset();
    if (m_context) {
        if (m_hooks)
            JSValueUnprotect(m_context, m_hooks);
        if (m_trueValue) {
            JSValueUnprotect(m_context, m_trueValue);
            JSValueUnprotect(m_context, m_falseValue);
        }
        EngineStrings::detach(m_context);
        // Releasing the group's last context tears the VM down, with whatever replies still
        // hold protected.
        JSGlobalContextRelease(m_context);
        m_context = nullptr;
    }
    if (m_functionClass)
        JSClassRelease(m_functionClass);
}

// The watchdog

void JSExecutor::watchTurn(std::string_view what)
{
    // Each outermost turn stamps its serial, start and name under the lock. It arms a check only
    // when none is pending on the current clock. For example, with a 2000 ms threshold, a turn at
    // t=0 with nothing armed schedules a check for t=2000.
    if (!m_watch)
        return;
    auto clock = core::clockPtr();
    auto now = clock->now();
    uint64_t generation;
    {
        std::lock_guard lock(m_watch->mutex);
        m_watch->turn = ++m_turnSerial;
        m_watch->started = now;
        m_watch->what.assign(what);
        if (m_watch->armed && sameClock(m_watch->clock, clock))
            return;
        m_watch->armed = true;
        m_watch->clock = clock;
        generation = ++m_watch->generation;
    }
    // Scheduled outside the lock, because the clock may run the task inline (a test's virtual
    // clock).
    Watch::arm(m_watch, clock, now + m_watch->threshold, generation);
}

void JSExecutor::unwatchTurn()
{
    if (!m_watch)
        return;
    std::lock_guard lock(m_watch->mutex);
    m_watch->turn = 0;
}

// The Watch is captured strongly and the clock weakly, together with the generation that check
// compares.
void JSExecutor::Watch::arm(const std::shared_ptr<Watch>& watch, const std::shared_ptr<core::Clock>& clock, core::TimePoint deadline, uint64_t generation)
{
    // The clock is held weakly: a test's virtual clock goes with the pending check in it.
    clock->schedule(deadline, clockThreadQueue(), [watch, weakClock = std::weak_ptr<core::Clock>(clock), generation] {
        check(watch, weakClock, generation);
    });
}

// Runs on the clock's thread. A check from an older generation returns at once. If the running
// turn is still under the threshold, the check reschedules itself. For example, with 2000 ms, a
// check at 2000 finding a turn started at 1900 moves to max(3900, 2500) = 3900. A late check at
// 2000 finding a start of 400 moves to max(2400, 2500) = 2500.
void JSExecutor::Watch::check(const std::shared_ptr<Watch>& watch, const std::weak_ptr<core::Clock>& weakClock, uint64_t generation)
{
    auto clock = weakClock.lock();
    if (!clock)
        return;
    auto now = clock->now();
    std::optional<core::TimePoint> next;
    std::string text;
    {
        std::lock_guard lock(watch->mutex);
        if (generation != watch->generation)
            return;
        if (watch->turn && now - watch->started < watch->threshold) {
            next = std::max(watch->started + watch->threshold, now + core::Duration(watch->threshold) / 4);
        } else {
            // Between turns, or a turn warned about: the next turn arms a check again.
            watch->armed = false;
            // A turn already past the threshold is warned about once, keyed by its serial.
            // Disarming means the next turn to start arms a new check.
            if (watch->turn && watch->warned != watch->turn) {
                watch->warned = watch->turn;
                text = watch->warning();
            }
        }
    }
    if (next)
        arm(watch, clock, *next, generation);
    // Logged after the lock is released, so the JS thread's next watchTurn never waits on log
    // output.
    if (!text.empty())
        core::writeLog(core::LogLevel::Warning, text);
}

std::string JSExecutor::Watch::warning() const
{
    auto milliseconds = threshold.count();
    // Whole seconds are shown in seconds: 2000 gives "2 s", and 1500 gives "1500 ms".
    std::string limit = milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
    return "Runtime: the JS thread has been busy for more than " + limit + " running " + what + "; the app cannot stop the script until it returns";
}

// callAsFunction for every NativeFunction object. The script's `this` is ignored, and an object
// with no target returns undefined.
JSValueRef JSExecutor::dispatchCall(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t count, const JSValueRef arguments[], JSValueRef* exception)
{
    auto* target = static_cast<CallTarget*>(JSObjectGetPrivate(function));
    if (!target)
        return JSValueMakeUndefined(ctx);
    return target->call(ctx, std::span<const JSValueRef>(arguments, count), exception);
}

// The object's private pointer refers to the target stored just before, which stays in
// m_callTargets while the executor lives.
JSObjectRef JSExecutor::makeFunction(HostFunction function)
{
    m_callTargets.push_back(std::make_unique<HostCall>(std::move(function)));
    JSObjectRef object = JSObjectMake(m_context, m_functionClass, m_callTargets.back().get());
    // Real functions' methods (call, apply, bind) work on these too.
    JSObjectSetPrototype(m_context, object, m_functionPrototype);
    return object;
}

JSObjectRef JSExecutor::makeMethodFunction(ModuleBinding& module, const MethodEntry& method)
{
    m_callTargets.push_back(std::make_unique<MethodCall>(*this, module, method));
    JSObjectRef object = JSObjectMake(m_context, m_functionClass, m_callTargets.back().get());
    JSObjectSetPrototype(m_context, object, m_functionPrototype);
    return object;
}

// Order matters. EngineStrings is attached as soon as the context exists. Function.prototype is
// read before any script runs. The environment script must evaluate to an object that is then
// called with (global, native, modules). On failure it returns false with no hooks, reply channel
// or timers, and the null hooks make later calls do nothing.
bool JSExecutor::install()
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    m_context = JSGlobalContextCreate(nullptr);
    JSGlobalContextSetName(m_context, JSString("nuvarel"));
    EngineStrings::attach(m_context);
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "NativeFunction";
    definition.callAsFunction = &JSExecutor::dispatchCall;
    m_functionClass = JSClassCreate(&definition);

    JSObjectRef global = JSContextGetGlobalObject(m_context);
    JSValueRef functionConstructor = getProperty(m_context, global, "Function");
    m_functionPrototype = getProperty(m_context, JSValueToObject(m_context, functionConstructor, nullptr), "prototype");

    JSValueRef exception = nullptr;
    JSValueRef factory = JSEvaluateScript(m_context, JSString(environmentScriptSource()), nullptr, JSString("nuvarel://environment.js"), 1, &exception);
    if (exception || !JSValueIsObject(m_context, factory)) {
        reportException(exception, "the script environment");
        return false;
    }
    // Module method objects are built here, so every MethodCall target exists before the script
    // can call any of them.
    JSObjectRef native = makeNativeObject();
    JSObjectRef modules = makeModulesObject();
    JSValueRef arguments[] = { global, native, modules };
    JSValueRef hooks = JSObjectCallAsFunction(m_context, JSValueToObject(m_context, factory, nullptr), nullptr, 3, arguments, &exception);
    if (exception || !JSValueIsObject(m_context, hooks)) {
        reportException(exception, "the script environment");
        return false;
    }
    m_hooks = JSValueToObject(m_context, hooks, nullptr);
    JSValueProtect(m_context, m_hooks);
    // The hooks object is not reachable from the script and stays protected, so the functions
    // it holds live as long as it does.
    auto hook = [&](std::string_view name) { return JSValueToObject(m_context, getProperty(m_context, m_hooks, name), nullptr); };
    m_emitHook = hook("emit");
    m_emitDeviceHook = hook("emitDevice");
    m_runApplicationHook = hook("runApplication");
    m_fireTimerHook = hook("fireTimer");
    m_viewEventHook = hook("dispatchViewEvent");
    m_makePromiseHook = hook("makePromise");
    m_storeCallbackHook = hook("storeCallback");
    m_settleHook = hook("settle");
    m_invokeHook = hook("invoke");
    m_releaseHook = hook("release");
    // A missing setter or a failing setter only logs; the rest of install still runs.
    installRejectionReporting(hook("unhandledRejection"));
    // Made once: every value made at the top level takes the engine's lock.
    m_trueValue = JSValueMakeBoolean(m_context, true);
    m_falseValue = JSValueMakeBoolean(m_context, false);
    JSValueProtect(m_context, m_trueValue);
    JSValueProtect(m_context, m_falseValue);
    // weak_from_this is empty unless the executor is owned by a shared_ptr; replies would then be
    // posted but never delivered.
    m_replyChannel = std::make_shared<ReplyChannel>(ReplyChannel { weak_from_this(), m_setup.jsQueue });
    // The timer callback passes the timer's id to the script's fireTimer hook as a turn named "a
    // timer".
    m_timers = std::make_shared<ScriptTimers>(m_setup.jsQueue, [this](int64_t id) { callWithValues(m_fireTimerHook, { Value(id) }, "a timer"); });
    return true;
}

void JSExecutor::installRejectionReporting(JSObjectRef report)
{
    auto setter = unhandledRejectionSetter();
    if (!setter) {
        core::writeLog(core::LogLevel::Warning, "Runtime: this JavaScriptCore cannot report unhandled promise rejections");
        return;
    }
    JSValueRef exception = nullptr;
    setter(m_context, report, &exception);
    if (exception)
        reportException(exception, "installing the unhandled rejection report");
}

// One object per binding, keyed by its name. A constant that cannot be converted is logged and
// skipped, and the rest of the module is still installed. Aliases get the very same function
// object as the method's name.
JSObjectRef JSExecutor::makeModulesObject()
{
    JSObjectRef modules = JSObjectMake(m_context, nullptr, nullptr);
    for (auto& binding : m_setup.modules) {
        JSObjectRef object = JSObjectMake(m_context, nullptr, nullptr);
        setProperty(m_context, modules, binding->name, object);
        for (auto& [key, constant] : binding->constants) {
            JSValueRef exception = nullptr;
            JSValueRef value = valueToJS(m_context, constant, &exception);
            if (exception) {
                core::writeLog(core::LogLevel::Error, "Runtime: constant \"" + key + "\" of " + binding->name + " cannot be given to the script: " + jsToString(m_context, exception));
                continue;
            }
            setProperty(m_context, object, key, value);
        }
        for (auto& method : binding->moduleClass->methods) {
            JSObjectRef function = makeMethodFunction(*binding, method);
            setProperty(m_context, object, method.name, function);
            for (auto& alias : method.aliases)
                setProperty(m_context, object, alias, function);
        }
    }
    return modules;
}

JSObjectRef JSExecutor::makeNativeObject()
{
    JSObjectRef native = JSObjectMake(m_context, nullptr, nullptr);
    auto add = [&](std::string_view name, HostFunction function) { setProperty(m_context, native, name, makeFunction(std::move(function))); };
    auto undefined = [](JSContextRef ctx) { return JSValueMakeUndefined(ctx); };

    // Level 0 is console output: it goes to Setup::consoleOutput when set, else to stdout with a
    // newline added and flushed. Level 1 logs a warning, and any other level logs an error; for
    // example, 2 gives an error.
    add("log", [this, undefined](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef*) {
        int level = int(JSValueToNumber(ctx, argumentAt(ctx, arguments, 0), nullptr));
        std::string text = jsToString(ctx, argumentAt(ctx, arguments, 1));
        if (level == 0) {
            if (m_setup.consoleOutput) {
                m_setup.consoleOutput(text);
            } else {
                text += '\n';
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
        } else {
            core::writeLog(level == 1 ? core::LogLevel::Warning : core::LogLevel::Error, text);
        }
        return undefined(ctx);
    });
    add("reportError", [this, undefined](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef*) {
        reportException(argumentAt(ctx, arguments, 0), jsToString(ctx, argumentAt(ctx, arguments, 1)));
        return undefined(ctx);
    });
    // Adjusts every binding with that name by delta and stores zero if the total drops below it.
    // For example, a count of 1 and a delta of -2 gives -1, which becomes 0.
    add("listenerCountChanged", [this, undefined](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef*) {
        std::string name = jsToString(ctx, argumentAt(ctx, arguments, 0));
        int delta = int(JSValueToNumber(ctx, argumentAt(ctx, arguments, 1), nullptr));
        for (auto& binding : m_setup.modules) {
            if (binding->name == name) {
                int count = binding->listenerCount.fetch_add(delta) + delta;
                if (count < 0)
                    binding->listenerCount.store(0);
            }
        }
        return undefined(ctx);
    });
    // Arguments are the timer id, the delay in milliseconds and a third argument taken by its
    // truthiness.
    add("scheduleTimer", [this, undefined](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef*) {
        int64_t id = int64_t(JSValueToNumber(ctx, argumentAt(ctx, arguments, 0), nullptr));
        double milliseconds = JSValueToNumber(ctx, argumentAt(ctx, arguments, 1), nullptr);
        m_timers->schedule(id, milliseconds, JSValueToBoolean(ctx, argumentAt(ctx, arguments, 2)));
        return undefined(ctx);
    });
    add("cancelTimer", [this, undefined](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef*) {
        m_timers->cancel(int64_t(JSValueToNumber(ctx, argumentAt(ctx, arguments, 0), nullptr)));
        return undefined(ctx);
    });
    // The view functions hand the raw engine arguments and exception slot straight to the script
    // UI manager.
    add("createView", [this](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception) {
        return m_scriptUIManager.createView(ctx, arguments, exception);
    });
    add("updateView", [this](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception) {
        return m_scriptUIManager.updateView(ctx, arguments, exception);
    });
    add("setChildren", [this](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception) {
        return m_scriptUIManager.setChildren(ctx, arguments, exception);
    });
    add("removeView", [this](JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception) {
        return m_scriptUIManager.removeView(ctx, arguments, exception);
    });
    return native;
}

// Methods

JSValueRef JSExecutor::callMethod(const MethodCall& call, std::span<const JSValueRef> arguments, JSValueRef* exception)
{
    // The argument count must match exactly. For example, a method of one argument called with two
    // throws "M.m: expected 1 argument, got 2". prepare reads every argument through the reader,
    // and its failure becomes a thrown error.
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    const MethodEntry& method = call.method;
    if (arguments.size() != method.scriptArgumentCount) {
        return throwError(m_context, exception, call.caller + ": expected " + std::to_string(method.scriptArgumentCount) + " argument"
                + (method.scriptArgumentCount == 1 ? "" : "s") + ", got " + std::to_string(arguments.size()));
    }
    ScriptArguments source(*this, m_context, arguments, call);
    ArgumentReader reader(source, call.caller);
    auto invocation = method.prepare(reader);
    if (!invocation)
        return throwError(m_context, exception, reader.error());
    // The task captures the method entry by reference and the module instance by copy. Inside a
    // turn it waits for the turn's end; a call made outside any turn is posted at once.
    m_pendingCalls.emplace_back(call.module.queue, [&method, module = call.module.instance, invocation = std::move(invocation)] { method.run(invocation, *module); });
    if (m_turnDepth == 0)
        flushMethodCalls();
    if (JSObjectRef promise = source.promiseObject())
        return promise;
    return JSValueMakeUndefined(m_context);
}

// Lives as long as the native side holds its Promise. If dropped unanswered, its destructor
// rejects the script's promise with the E_DROPPED rejection.
class JSExecutor::ScriptPromise final : public PromiseResponder {
public:
    ScriptPromise(std::shared_ptr<ReplyChannel> channel, uint64_t id, ReplyOrigin origin)
        : m_channel(std::move(channel)), m_id(id), m_origin(std::move(origin))
    {
    }
    ~ScriptPromise() override
    {
        if (!isAnswered())
            settle(false, droppedPromiseRejection(m_origin).toValue());
    }
    void resolved(Value value) override { settle(true, std::move(value)); }
    void rejected(PromiseRejection rejection) override { settle(false, rejection.toValue()); }

private:
    // The value goes into a shared pointer so the posted work carries it without copying.
    // settleReply then moves the text out of it.
    void settle(bool fulfilled, Value value)
    {
        // Handed over whole: the answer's text is released while it becomes the script's.
        auto payload = std::make_shared<Value>(std::move(value));
        m_channel->post([id = m_id, fulfilled, payload](JSExecutor& e) { e.settleReply(id, fulfilled, std::move(*payload)); });
    }

    std::shared_ptr<ReplyChannel> m_channel;
    uint64_t m_id;
    ReplyOrigin m_origin;
};

// Delivers a callback's call to the script. When destroyed without a call, it posts releaseReply,
// so the script drops the function it stored under the id.
class JSExecutor::ScriptCallback final : public CallbackResponder {
public:
    ScriptCallback(std::shared_ptr<ReplyChannel> channel, uint64_t id, std::shared_ptr<CallbackGroup> group)
        : m_channel(std::move(channel)), m_id(id), m_group(std::move(group))
    {
    }
    ~ScriptCallback() override
    {
        if (!wasCalled())
            m_channel->post([id = m_id](JSExecutor& e) { e.releaseReply(id); });
    }
    // Marks the group first, so the call's dropped-reply warning is not given even if the executor
    // is gone by the time the post would run.
    void called(Value::List arguments) override
    {
        m_group->markCalled();
        auto payload = std::make_shared<const Value::List>(std::move(arguments));
        m_channel->post([id = m_id, payload](JSExecutor& e) { e.invokeReply(id, *payload); });
    }
    void waived() override { m_group->markCalled(); }

private:
    std::shared_ptr<ReplyChannel> m_channel;
    uint64_t m_id;
    std::shared_ptr<CallbackGroup> m_group;
};

// Ids come from the same counter as promises, so a callback and a promise never share an id. If
// the hook throws, the result is an empty Callback and m_pendingReplies is left as it was.
Callback JSExecutor::makeCallback(JSObjectRef function, std::shared_ptr<CallbackGroup> group)
{
    if (!m_storeCallbackHook)
        return Callback();
    uint64_t id = m_nextReplyId++;
    JSValueRef arguments[] = { JSValueMakeNumber(m_context, double(id)), function };
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(m_context, m_storeCallbackHook, nullptr, 2, arguments, &exception);
    if (exception)
        return Callback();
    // Counts replies still owed to the script. settleReply, invokeReply and releaseReply each take
    // one off, never going below zero.
    ++m_pendingReplies;
    return Callback(std::make_shared<ScriptCallback>(m_replyChannel, id, std::move(group)));
}

Promise JSExecutor::makePromise(JSObjectRef& promiseObject, const ReplyOrigin& origin)
{
    // Reset first, so on failure callMethod finds null and returns undefined.
    promiseObject = nullptr;
    if (!m_makePromiseHook)
        return Promise();
    uint64_t id = m_nextReplyId++;
    JSValueRef argument = JSValueMakeNumber(m_context, double(id));
    JSValueRef exception = nullptr;
    JSValueRef promise = JSObjectCallAsFunction(m_context, m_makePromiseHook, nullptr, 1, &argument, &exception);
    if (exception || !JSValueIsObject(m_context, promise))
        return Promise();
    promiseObject = JSValueToObject(m_context, promise, nullptr);
    ++m_pendingReplies;
    return Promise(std::make_shared<ScriptPromise>(m_replyChannel, id, origin));
}

// Strings take takeString, which moves the text out of the value. A conversion that throws turns
// the answer into a rejection whose reason is that exception. The settle hook runs as a turn of
// its own, so method calls made by promise handlers are posted when it ends.
void JSExecutor::settleReply(uint64_t id, bool fulfilled, Value&& value)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    if (!m_settleHook)
        return;
    JSValueRef exception = nullptr;
    std::string* text = value.asString();
    JSValueRef converted = text ? takeString(m_context, std::move(*text), &exception) : valueToJS(m_context, value, &exception);
    if (exception) {
        // An answer the script cannot hold rejects with the reason.
        converted = exception;
        fulfilled = false;
    }
    JSValueRef arguments[] = { JSValueMakeNumber(m_context, double(id)), fulfilled ? m_trueValue : m_falseValue, converted };
    JSValueRef callException = nullptr;
    {
        Turn turn(*this, "settling a promise");
        JSObjectCallAsFunction(m_context, m_settleHook, nullptr, 3, arguments, &callException);
    }
    if (m_pendingReplies > 0)
        --m_pendingReplies;
    if (callException)
        reportException(callException, "settling a promise");
}

// The hook receives the id and then the whole argument list as a single array value.
void JSExecutor::invokeReply(uint64_t id, const Value::List& arguments)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    if (m_pendingReplies > 0)
        --m_pendingReplies;
    callWithValues(m_invokeHook, { Value(int64_t(id)), Value(arguments) }, "a callback");
}

// The queue is swapped out first, so calls queued while posting land in a fresh list. For example,
// [A→q1, B→q2, C→q1] posts one task to q1 running A then C, and posts B to q2 alone. A call with
// no later call to its queue is posted without wrapping, and merged entries are left null and
// skipped.
void JSExecutor::flushMethodCalls()
{
    if (m_pendingCalls.empty())
        return;
    std::vector<std::pair<std::shared_ptr<core::Queue>, core::Task>> calls;
    calls.swap(m_pendingCalls);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].second)
            continue;
        auto& queue = calls[i].first;
        // The calls of this turn to one queue go as one task, in order.
        auto sameQueue = [&](size_t j) { return calls[j].first == queue && calls[j].second; };
        size_t next = i + 1;
        while (next < calls.size() && !sameQueue(next))
            ++next;
        if (next == calls.size()) {
            queue->async(std::move(calls[i].second));
            continue;
        }
        auto tasks = std::make_shared<std::vector<core::Task>>();
        tasks->push_back(std::move(calls[i].second));
        for (size_t j = next; j < calls.size(); ++j) {
            if (sameQueue(j)) {
                tasks->push_back(std::move(calls[j].second));
                calls[j].second = nullptr;
            }
        }
        // Each task is cleared after it runs, so its captures are released one by one rather than
        // when the whole batch ends.
        queue->async([tasks] {
            for (auto& task : *tasks) {
                task();
                task = nullptr;
            }
        });
    }
    // The next turn reuses the storage.
    calls.clear();
    // When nothing was queued meanwhile, the cleared vector goes back and its capacity is kept.
    if (m_pendingCalls.empty())
        m_pendingCalls.swap(calls);
}

// The release hook's exception is discarded. The count drops even when the hook is absent.
void JSExecutor::releaseReply(uint64_t id)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    if (m_pendingReplies > 0)
        --m_pendingReplies;
    if (!m_releaseHook)
        return;
    JSValueRef argument = JSValueMakeNumber(m_context, double(id));
    JSObjectCallAsFunction(m_context, m_releaseHook, nullptr, 1, &argument, nullptr);
}

// With 8 or fewer arguments the values sit in a stack array; more go in a vector, each protected.
// For example, 3 arguments use the stack, and 10 use the heap with 10 protections. A conversion
// exception stops the loop, skips the call and is reported.
void JSExecutor::callWithValues(JSObjectRef function, const Value::List& arguments, std::string_view context)
{
    // Absent when the environment failed to install (logged then).
    if (!function)
        return;
    // The collector scans the native stack but not the native heap: a few arguments live in
    // a stack array; more are protected while the rest are made.
    constexpr size_t stackCapacity = 8;
    JSValueRef onStack[stackCapacity];
    std::vector<JSValueRef> onHeap;
    bool useHeap = arguments.size() > stackCapacity;
    if (useHeap)
        onHeap.reserve(arguments.size());
    JSValueRef exception = nullptr;
    size_t count = 0;
    for (auto& item : arguments) {
        JSValueRef value = valueToJS(m_context, item, &exception);
        if (exception)
            break;
        if (useHeap) {
            JSValueProtect(m_context, value);
            onHeap.push_back(value);
        } else {
            onStack[count] = value;
        }
        ++count;
    }
    if (!exception) {
        // Only the call itself is a turn; converting the arguments happens before the watchdog
        // starts.
        Turn turn(*this, context);
        JSObjectCallAsFunction(m_context, function, nullptr, count, useHeap ? onHeap.data() : onStack, &exception);
    }
    for (JSValueRef value : onHeap)
        JSValueUnprotect(m_context, value);
    if (exception)
        reportException(exception, context);
}

// Events and the application

void JSExecutor::emitModuleEvent(const std::string& module, const std::string& name, const Value& body)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    callWithValues(m_emitHook, { Value(module), Value(name), body }, "event \"" + name + "\" of " + module);
}

void JSExecutor::emitDeviceEvent(const std::string& name, const Value& body)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    callWithValues(m_emitDeviceHook, { Value(name), body }, "device event \"" + name + "\"");
}

void JSExecutor::runApplication(const std::string& moduleName, int64_t rootTag, const Value::Map& initialProperties)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    // The root tag is registered with the UI manager before the script's runApplication hook can
    // create views under it.
    m_setup.uiManager->addRootTag(rootTag);
    callWithValues(m_runApplicationHook, { Value(moduleName), Value(rootTag), Value(initialProperties) }, "running " + moduleName);
}

void JSExecutor::dispatchViewEvent(int64_t tag, const std::string& property, const Value::Map& body)
{
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    // The turn's name, such as "onPress handler of view 7", is what the watchdog warning and
    // exception reports show.
    callWithValues(m_viewEventHook, { Value(tag), Value(property), Value(body) }, property + " handler of view " + std::to_string(tag));
}

// Script text and exceptions

ScriptResult JSExecutor::evaluate(std::string_view source, std::string_view sourceURL)
{
    // The turn is named by the source URL, or "a script" when none is given. An exception is both
    // logged and returned as the error. A result that cannot be converted gives an empty Value,
    // not an error.
    NV_ASSERT_ON_QUEUE(*m_jsQueueForChecks);
    JSValueRef exception = nullptr;
    JSValueRef value = nullptr;
    {
        Turn turn(*this, sourceURL.empty() ? std::string_view("a script") : sourceURL);
        value = JSEvaluateScript(m_context, JSString(source), nullptr, sourceURL.empty() ? nullptr : JSString(sourceURL).get(), 1, &exception);
    }
    if (exception) {
        core::Error error = errorFromException(exception);
        reportException(exception, sourceURL.empty() ? std::string_view("a script") : sourceURL);
        return error;
    }
    auto converted = valueFromJS(m_context, value);
    return converted ? std::move(converted).value() : Value();
}

core::Error JSExecutor::errorFromException(JSValueRef exception)
{
    // Always code 1 in the JavaScript domain. stack, line and sourceURL are copied into userInfo
    // only when the exception object has them with the expected types.
    core::Error error(std::string(javaScriptErrorDomain), 1, exception ? jsToString(m_context, exception) : "unknown error");
    if (exception && JSValueIsObject(m_context, exception)) {
        JSObjectRef object = JSValueToObject(m_context, exception, nullptr);
        JSValueRef stack = getProperty(m_context, object, "stack");
        if (JSValueIsString(m_context, stack))
            error.userInfo["stack"] = jsToString(m_context, stack);
        JSValueRef line = getProperty(m_context, object, "line");
        if (JSValueIsNumber(m_context, line))
            error.userInfo["line"] = int64_t(JSValueToNumber(m_context, line, nullptr));
        JSValueRef sourceURL = getProperty(m_context, object, "sourceURL");
        if (JSValueIsString(m_context, sourceURL))
            error.userInfo["sourceURL"] = jsToString(m_context, sourceURL);
    }
    return error;
}

void JSExecutor::reportException(JSValueRef exception, std::string_view context)
{
    core::Error error = errorFromException(exception);
    std::string text = "JavaScript error";
    if (!context.empty())
        text += " in " + std::string(context);
    text += ": " + error.description;
    auto* sourceURL = error.userInfo.count("sourceURL") ? error.userInfo["sourceURL"].asString() : nullptr;
    auto line = error.userInfo.count("line") ? error.userInfo["line"].asInteger() : std::nullopt;
    if (sourceURL && line)
        text += " (" + *sourceURL + ":" + std::to_string(*line) + ")";
    if (auto* stack = error.userInfo.count("stack") ? error.userInfo["stack"].asString() : nullptr; stack && !stack->empty())
        text += "\n" + *stack;
    core::writeLog(core::LogLevel::Error, text);
}

}
