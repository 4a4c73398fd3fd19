/*
 * Implements the bridge. Creation makes a binding for each registered module class that can be
 * instantiated, builds the UI manager and the executor, then posts the environment install and the
 * bundle load to the JS queue in that order. Later script work goes through postToScript, which
 * drops work once the bridge is invalid and holds the executor only weakly. callMethod lets C++
 * run a module method through ValueArguments, which turns callback calls and promise answers into
 * MethodReply values for a completion. Teardown in waitForStop takes the executor and module list
 * under the mutex, hands the last executor reference to the JS queue, queues each module's
 * invalidate(), and waits on the shared Stop state.
 */
#include "platform/runtime/Bridge.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/runtime/DroppedReplies.h"
#include "platform/runtime/JSExecutor.h"
#include "platform/runtime/ModuleBinding.h"
#include "platform/runtime/UIManager.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::runtime {

using core::Value;

namespace {

// Code 1 in runtimeErrorDomain marks a rejected call or a bridge that no longer runs; bundle read
// failures below use code 2.
core::Error invalidCall(std::string message)
{
    return core::Error(std::string(runtimeErrorDomain), 1, std::move(message));
}

// A C++ caller's arguments, with null in the places of the callbacks.
class ValueArguments final : public ArgumentSource {
public:
    // Walks the method's script parameters in order. Each callback place gets a null value and the
    // next callback ordinal, and every other place takes the next given value, or null once
    // `given` runs out. Example: parameters (Value, Callback, Value, Callback) with given [a, b]
    // give arguments [a, null, b, null] and ordinals [0, 0, 0, 1].
    ValueArguments(const MethodEntry& method, ReplyOrigin origin, Value::List given, MethodCompletion completion)
        : m_completion(std::move(completion))
        , m_origin(std::move(origin))
        , m_callbackTotal(method.callbackCount)
    {
        size_t next = 0;
        for (size_t i = 0; i < method.scriptArgumentCount; ++i) {
            if (method.parameters[i] == ArgumentKind::Callback) {
                m_callbackOrdinal.push_back(m_callbackCount++);
                m_arguments.emplace_back();
            } else {
                m_callbackOrdinal.push_back(0);
                m_arguments.push_back(next < given.size() ? std::move(given[next]) : Value());
                ++next;
            }
        }
    }

    size_t count() const override { return m_arguments.size(); }

    // Returns a copy of the stored value; `index` must be below count().
    core::Result<ScriptArgument> read(size_t index) override
    {
        ScriptArgument argument;
        argument.value = m_arguments[index];
        return argument;
    }

    // `index` is a script argument position, so its ordinal comes from m_callbackOrdinal. The
    // group is made on the first request, sized by the method's callback count, and shared by
    // every responder this call hands out.
    std::optional<Callback> callback(size_t index) override
    {
        if (!m_group)
            m_group = std::make_shared<CallbackGroup>(m_origin, m_callbackTotal);
        return Callback(std::make_shared<Responder>(m_completion, m_callbackOrdinal[index], m_group));
    }

    // Each handler holds its own copy of the completion and does nothing when it is empty.
    // Resolving sends Resolved with the value and rejecting sends Rejected. The third handler
    // rejects with droppedPromiseRejection for this method's origin.
    Promise promise() override
    {
        auto completion = m_completion;
        auto reject = [completion](PromiseRejection rejection) {
            if (!completion)
                return;
            MethodReply reply;
            reply.kind = MethodReply::Kind::Rejected;
            reply.value = rejection.toValue();
            completion(reply);
        };
        return Promise(
            [completion](Value value) {
                if (!completion)
                    return;
                MethodReply reply;
                reply.kind = MethodReply::Kind::Resolved;
                reply.value = std::move(value);
                completion(reply);
            },
            reject,
            [reject, origin = m_origin] { reject(droppedPromiseRejection(origin)); });
    }

private:
    // A callback's call, as a reply to the completion.
    class Responder final : public CallbackResponder {
    public:
        Responder(MethodCompletion completion, size_t ordinal, std::shared_ptr<CallbackGroup> group)
            : m_completion(std::move(completion)), m_ordinal(ordinal), m_group(std::move(group))
        {
        }
        // Marks the group before replying, so the group is updated even when there is no
        // completion to call.
        void called(Value::List arguments) override
        {
            m_group->markCalled();
            // Let go of what the completion holds as soon as it has run.
            auto completion = std::move(m_completion);
            if (!completion)
                return;
            MethodReply reply;
            reply.kind = MethodReply::Kind::Called;
            reply.callbackIndex = m_ordinal;
            reply.arguments = std::move(arguments);
            completion(reply);
        }
        // Counts as handled for the group but sends no reply.
        void waived() override { m_group->markCalled(); }

    private:
        MethodCompletion m_completion;
        // Position among the method's callbacks only, not among all script arguments; it becomes
        // reply.callbackIndex.
        size_t m_ordinal;
        std::shared_ptr<CallbackGroup> m_group;
    };

    MethodCompletion m_completion;
    ReplyOrigin m_origin;
    size_t m_callbackTotal;
    std::shared_ptr<CallbackGroup> m_group;
    Value::List m_arguments;
    // Parallel to m_arguments: one entry per script argument, and meaningful only at callback
    // places.
    std::vector<size_t> m_callbackOrdinal;
    // Counter used only while the constructor numbers the callbacks.
    size_t m_callbackCount { 0 };
};

}

// start() runs after construction because it relies on weak_from_this(), which is empty inside the
// constructor.
std::shared_ptr<Bridge> Bridge::create(std::weak_ptr<BridgeDelegate> delegate, Value::Map launchOptions, BridgeOptions options)
{
    auto bridge = std::make_shared<Bridge>(PrivateTag {}, std::move(delegate), std::move(launchOptions), std::move(options));
    bridge->start();
    return bridge;
}

// m_stop exists from the start, so waitForStop can wait on it even when teardown finds no JS
// queue.
Bridge::Bridge(PrivateTag, std::weak_ptr<BridgeDelegate> delegate, Value::Map launchOptions, BridgeOptions options)
    : m_delegate(std::move(delegate))
    , m_launchOptions(std::move(launchOptions))
    , m_options(std::move(options))
    , m_stop(std::make_shared<Stop>())
{
}

// Whether the JS thread has released the executor.
struct Bridge::Stop {
    // Shared through a shared_ptr, so the release task can still set `done` after the bridge
    // itself is gone.
    std::mutex mutex;
    std::condition_variable released;
    bool done { false };
};

// After a bounded invalidate timed out, returns without waiting. Otherwise invalidate() either
// tears down or, when that already happened, waits for the release.
Bridge::~Bridge()
{
    if (m_stopTimedOut.load())
        return;
    invalidate();
}

// Order matters: the executor must be assigned to m_weakExecutor before postToScript, because
// postToScript posts through that weak pointer.
void Bridge::start()
{
    m_jsQueue = core::makeSerialQueue("com.nuvarel.JavaScript");
    createModules();

    std::vector<std::shared_ptr<ModuleBinding>> viewManagers;
    for (auto& binding : m_modules) {
        if (binding->moduleClass->isViewManager())
            viewManagers.push_back(binding);
    }
    std::weak_ptr<core::Queue> jsQueue = m_jsQueue;
    // The event sink exists before the executor, so it reads the executor through this cell,
    // filled in below. An event sent before then copies an empty pointer and is dropped.
    auto executorCell = std::make_shared<std::weak_ptr<JSExecutor>>();
    // Holds the queue and executor only weakly, so the UI manager keeps neither alive. The event
    // is delivered on the JS queue.
    auto eventSink = [jsQueue, executorCell](int64_t tag, const std::string& property, Value::Map body) {
        if (auto queue = jsQueue.lock()) {
            queue->async([executor = *executorCell, tag, property, body = std::move(body)] {
                if (auto e = executor.lock())
                    e->dispatchViewEvent(tag, property, body);
            });
        }
    };
    m_uiManager = std::make_shared<UIManager>(std::move(viewManagers), std::move(eventSink), m_jsQueue);

    JSExecutor::Setup setup;
    setup.modules = m_modules;
    setup.uiManager = m_uiManager;
    setup.consoleOutput = m_options.consoleOutput;
    setup.jsQueue = m_jsQueue;
    setup.busyWarningAfter = m_options.busyWarningAfter;
    m_executor = std::make_shared<JSExecutor>(std::move(setup));
    m_weakExecutor = m_executor;
    *executorCell = m_executor;

    // Posted before loadBundle's task, so the serial queue installs the environment before the
    // bundle is evaluated.
    postToScript([](JSExecutor& executor) { executor.install(); });
    loadBundle();
}

void Bridge::createModules()
{
    for (const ModuleClass* moduleClass : registeredModuleClasses()) {
        auto binding = std::make_shared<ModuleBinding>();
        binding->moduleClass = moduleClass;
        binding->name = moduleClass->name;
        // Captures by reference, so it must run before this iteration ends; the sync call below
        // guarantees that.
        auto make = [&] {
            binding->instance = moduleClass->make();
            if (!binding->instance)
                return;
            binding->constants = binding->instance->constantsToExport();
            for (auto& event : binding->instance->supportedEvents())
                binding->events.insert(event);
        };
        // Blocks this thread until the main queue runs `make`.
        if (moduleClass->requiresMainQueueSetup && !core::isMainThread())
            core::mainQueue()->sync(make);
        else
            make();
        // A class whose make() returns null is logged and left out of m_modules, so it cannot be
        // found by name.
        if (!binding->instance) {
            core::writeLog(core::LogLevel::Error, "Runtime: module " + binding->name + " could not be made");
            continue;
        }
        Module& module = *binding->instance;
        // A module that already set its own method queue keeps it; otherwise it gets a serial
        // queue named after it.
        if (!module.m_methodQueue)
            module.m_methodQueue = core::makeSerialQueue("com.nuvarel." + binding->name + "Queue");
        binding->queue = module.m_methodQueue;
        module.m_moduleName = binding->name;
        module.m_bridge = weak_from_this();
        module.m_binding = binding;
        m_modules.push_back(std::move(binding));
    }
}

// With no delegate or an empty URL, the state becomes Loaded at once and no delegate callback
// runs.
void Bridge::loadBundle()
{
    std::string url;
    if (auto delegate = m_delegate.lock())
        url = delegate->sourceURLForBridge(*this);
    std::weak_ptr<Bridge> weakBridge = weak_from_this();
    if (url.empty()) {
        setLoadState(LoadState::Loaded, std::nullopt);
        return;
    }
    postToScript([weakBridge, url](JSExecutor& executor) {
        std::optional<core::Error> failure;
        std::string path = url;
        // A case-insensitive "file:" prefix marks a URL to convert to a path. Any other string is
        // used as a path as given.
        if (core::hasPrefix(core::toLower(url.substr(0, 5)), "file:")) {
            auto fromURL = core::pathFromFileURL(url);
            path = fromURL.value_or("");
            if (!fromURL)
                failure = core::Error(std::string(runtimeErrorDomain), 2, "The bundle URL " + url + " is not a file URL this runtime can read");
        }
        std::string source;
        if (!failure) {
            std::ifstream file(path, std::ios::binary);
            std::ostringstream text;
            if (file)
                text << file.rdbuf();
            // errno is read right after the stream fails; the error carries the path under "path".
            if (!file || file.bad()) {
                int code = errno;
                failure = core::Error(std::string(runtimeErrorDomain), 2, "Could not read the bundle at " + path + ": " + std::strerror(code),
                    Value::Map { { "path", Value(path) } });
            } else {
                source = text.str();
            }
        }
        // Read failures are logged here, and the script is evaluated only when the text was read.
        if (failure) {
            core::writeLog(core::LogLevel::Error, "Runtime: " + failure->description);
        } else {
            ScriptResult result = executor.evaluate(source, url);
            if (!result.ok())
                failure = result.error();
        }
        // Lock the bridge only now, outside any script call: should this be the last
        // reference, the bridge goes away here rather than inside the script.
        auto bridge = weakBridge.lock();
        if (!bridge)
            return;
        // The state is stored before the delegate hears of it, so a delegate that reads
        // loadState() or loadError() sees the outcome.
        bridge->setLoadState(failure ? LoadState::Failed : LoadState::Loaded, failure);
        if (auto delegate = bridge->m_delegate.lock()) {
            if (failure)
                delegate->bridgeDidFailLoading(*bridge, *failure);
            else
                delegate->bridgeDidFinishLoading(*bridge);
        }
    });
}

// Written on the JS thread and read from any thread, hence m_mutex on both sides.
void Bridge::setLoadState(LoadState state, std::optional<core::Error> error)
{
    std::lock_guard lock(m_mutex);
    m_loadState = state;
    m_loadError = std::move(error);
}

Bridge::LoadState Bridge::loadState() const
{
    std::lock_guard lock(m_mutex);
    return m_loadState;
}

std::optional<core::Error> Bridge::loadError() const
{
    std::lock_guard lock(m_mutex);
    return m_loadError;
}

// After invalidate, work is dropped here. Work already queued finds the executor released and does
// nothing.
void Bridge::postToScript(std::function<void(JSExecutor&)> work)
{
    if (!m_valid.load())
        return;
    m_jsQueue->async([executor = m_weakExecutor, work = std::move(work)] {
        if (auto e = executor.lock())
            work(*e);
    });
}

std::vector<std::shared_ptr<Module>> Bridge::moduleInstances() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<Module>> instances;
    for (auto& binding : m_modules)
        instances.push_back(binding->instance);
    return instances;
}

// Linear search; the first binding with the name wins.
std::shared_ptr<ModuleBinding> Bridge::binding(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    for (auto& binding : m_modules) {
        if (binding->name == name)
            return binding;
    }
    return nullptr;
}

std::shared_ptr<Module> Bridge::module(std::string_view name) const
{
    auto found = binding(name);
    return found ? found->instance : nullptr;
}

std::vector<std::string> Bridge::moduleNames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (auto& binding : m_modules)
        names.push_back(binding->name);
    return names;
}

// Every rejection reaches `completion` synchronously on the caller's thread as an Invalid reply.
// Valid calls run on the module's method queue.
void Bridge::callMethod(std::string_view moduleName, std::string_view methodName, Value::List arguments, MethodCompletion completion)
{
    auto fail = [&](std::string message) {
        if (!completion)
            return;
        MethodReply reply;
        reply.kind = MethodReply::Kind::Invalid;
        reply.error = invalidCall(std::move(message));
        completion(reply);
    };
    auto target = binding(moduleName);
    if (!target)
        return fail("NativeModules: no module named \"" + std::string(moduleName) + "\"");
    const MethodEntry* method = target->moduleClass->findMethod(methodName);
    std::string caller = target->name + "." + std::string(methodName);
    if (!method)
        return fail("NativeModules." + target->name + ": no method named \"" + std::string(methodName) + "\"");
    // The script count includes callback places, but `arguments` does not. Example: 3 script
    // arguments, 1 of them a callback, expect 2 values.
    size_t expected = method->scriptArgumentCount - method->callbackCount;
    if (arguments.size() != expected)
        return fail(caller + ": expected " + std::to_string(expected) + " argument" + (expected == 1 ? "" : "s") + ", got " + std::to_string(arguments.size()));
    ValueArguments source(*method, ReplyOrigin { target->name, method->name }, std::move(arguments), completion);
    ArgumentReader reader(source, caller);
    auto invocation = method->prepare(reader);
    // The reader's error describes why preparing the arguments failed.
    if (!invocation)
        return fail(reader.error());
    // Such a method has no other way to answer. The empty MethodReply sent after run() tells the
    // caller it finished.
    bool answersByReturning = !method->returnsPromise && method->callbackCount == 0;
    target->queue->async([method, module = target->instance, invocation = std::move(invocation), completion, answersByReturning] {
        method->run(invocation, *module);
        if (answersByReturning && completion)
            completion(MethodReply {});
    });
}

// Like the other posts below, dropped once the bridge is invalid.
void Bridge::dispatchModuleEvent(const std::string& module, std::string_view name, Value body)
{
    postToScript([module, name = std::string(name), body = std::move(body)](JSExecutor& executor) {
        executor.emitModuleEvent(module, name, body);
    });
}

void Bridge::sendDeviceEvent(std::string_view name, Value body)
{
    postToScript([name = std::string(name), body = std::move(body)](JSExecutor& executor) {
        executor.emitDeviceEvent(name, body);
    });
}

void Bridge::runApplication(std::string moduleName, int64_t rootTag, Value::Map initialProperties)
{
    postToScript([moduleName = std::move(moduleName), rootTag, props = std::move(initialProperties)](JSExecutor& executor) {
        executor.runApplication(moduleName, rootTag, props);
    });
}

// When invalid, `completion` runs here on the caller's thread, not on the JS thread.
void Bridge::evaluateScript(std::string source, std::string sourceURL, std::function<void(const ScriptResult&)> completion)
{
    if (!m_valid.load()) {
        // The executor may still exist, held for a script that is running: never use it off
        // its thread.
        if (completion)
            completion(invalidCall("The bridge is no longer running"));
        return;
    }
    m_jsQueue->async([weakExecutor = m_weakExecutor, source = std::move(source), sourceURL = std::move(sourceURL), completion = std::move(completion)] {
        auto executor = weakExecutor.lock();
        ScriptResult result = executor ? executor->evaluate(source, sourceURL) : invalidCall("The bridge is no longer running");
        if (completion)
            completion(result);
    });
}

ScriptResult Bridge::evaluateScriptAndWait(std::string source, std::string sourceURL)
{
    if (!m_valid.load())
        return invalidCall("The bridge is no longer running");
    // Stays an error when a dying queue drops the task unrun.
    ScriptResult result = invalidCall("The bridge is no longer running");
    m_jsQueue->sync([&] {
        if (auto executor = m_weakExecutor.lock())
            result = executor->evaluate(source, sourceURL);
    });
    return result;
}

// Works because the JS queue is serial: the empty task runs only after all earlier tasks.
void Bridge::flush()
{
    m_jsQueue->sync([] { });
}

std::shared_ptr<ui::View> Bridge::viewForTag(int64_t tag) const
{
    NV_ASSERT_MAIN_THREAD();
    return m_uiManager ? m_uiManager->viewForTag(tag) : nullptr;
}

// Zero once the executor has been released.
size_t Bridge::pendingScriptReplies()
{
    size_t count = 0;
    m_jsQueue->sync([&] {
        if (auto executor = m_weakExecutor.lock())
            count = executor->pendingReplies();
    });
    return count;
}

void Bridge::invalidate()
{
    waitForStop(std::nullopt);
}

bool Bridge::invalidate(std::chrono::milliseconds timeout)
{
    return waitForStop(timeout);
}

bool Bridge::waitForStop(std::optional<std::chrono::milliseconds> timeout)
{
    // Only the first call tears down. Later calls skip to the wait, which returns at once when the
    // release already happened.
    if (m_valid.exchange(false)) {
        std::shared_ptr<JSExecutor> executor;
        std::vector<std::shared_ptr<ModuleBinding>> modules;
        {
            std::lock_guard lock(m_mutex);
            executor = std::move(m_executor);
            modules = std::move(m_modules);
        }
        // Takes the executor by reference, so the last reference is dropped on whichever thread
        // runs release, before `done` is set.
        auto release = [stop = m_stop](std::shared_ptr<JSExecutor>& executor) {
            executor.reset();
            std::lock_guard lock(stop->mutex);
            stop->done = true;
            stop->released.notify_all();
        };
        // On the JS queue itself, or without one, the release happens at once, so the wait below
        // returns immediately.
        if (!m_jsQueue || m_jsQueue->isCurrent()) {
            release(executor);
        } else {
            // After everything already posted there. The task holds the queue too: should the
            // bridge go away while a script runs, the queue lives on until the task has run.
            m_jsQueue->async([release, executor = std::move(executor), queue = m_jsQueue]() mutable {
                release(executor);
                queue.reset();
            });
        }
        // Each instance is captured by value and kept alive until its own queue runs invalidate().
        for (auto& binding : modules)
            binding->queue->async([instance = binding->instance] { instance->invalidate(); });
    }
    std::unique_lock lock(m_stop->mutex);
    auto released = [&] { return m_stop->done; };
    if (!timeout) {
        m_stop->released.wait(lock, released);
        return true;
    }
    bool stopped = m_stop->released.wait_for(lock, *timeout, released);
    // Only bounded waits update the flag, so a later bounded call that succeeds lets the
    // destructor wait again.
    m_stopTimedOut = !stopped;
    return stopped;
}

}
