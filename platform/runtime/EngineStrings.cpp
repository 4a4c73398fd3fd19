#include "platform/runtime/EngineStrings.h"

#include <jsc/jsc.h>

#include <dlfcn.h>

#include <utility>
#include <vector>

namespace platform::runtime {

namespace {

// The engine returns its context object in a reference-holding pointer of one word with a
// destructor, which the calling convention returns through memory the caller provides; a
// type of the same shape gets the same convention and releases the reference the same way.
struct ContextReference {
    JSCContext* context { nullptr };
    ~ContextReference()
    {
        if (context)
            g_object_unref(context);
    }
};

using ContextForJSContext = ContextReference (*)(JSGlobalContextRef);
using JSContextOfContext = JSGlobalContextRef (*)(JSCContext*);
using JSValueOfValue = JSValueRef (*)(JSCValue*);

struct EngineFunctions {
    ContextForJSContext contextFor { nullptr };
    JSContextOfContext jsContextOf { nullptr };
    JSValueOfValue jsValueOf { nullptr };
    bool available() const { return contextFor && jsContextOf && jsValueOf; }
};

const EngineFunctions& engineFunctions()
{
    static const EngineFunctions functions = [] {
        EngineFunctions found;
        found.contextFor = reinterpret_cast<ContextForJSContext>(::dlsym(RTLD_DEFAULT, "_Z21jscContextGetOrCreateP15OpaqueJSContext"));
        found.jsContextOf = reinterpret_cast<JSContextOfContext>(::dlsym(RTLD_DEFAULT, "_Z22jscContextGetJSContextP11_JSCContext"));
        found.jsValueOf = reinterpret_cast<JSValueOfValue>(::dlsym(RTLD_DEFAULT, "_Z18jscValueGetJSValueP9_JSCValue"));
        return found;
    }();
    return functions;
}

// The contexts attached on this thread; a context is used only on its own thread.
thread_local std::vector<std::pair<JSGlobalContextRef, JSCContext*>> attachedContexts;

JSCContext* engineContext(JSContextRef context)
{
    if (attachedContexts.empty())
        return nullptr;
    JSGlobalContextRef global = JSContextGetGlobalContext(context);
    for (auto& [js, engine] : attachedContexts) {
        if (js == global)
            return engine;
    }
    return nullptr;
}

}

void EngineStrings::attach(JSGlobalContextRef context)
{
    const auto& functions = engineFunctions();
    if (!context || !functions.available() || engineContext(context))
        return;
    JSCContext* engine = nullptr;
    {
        ContextReference reference = functions.contextFor(context);
        engine = std::exchange(reference.context, nullptr);
    }
    if (!engine)
        return;
    if (!JSC_IS_CONTEXT(engine) || functions.jsContextOf(engine) != context) {
        g_object_unref(engine);
        return;
    }
    attachedContexts.emplace_back(context, engine);
}

void EngineStrings::detach(JSGlobalContextRef context)
{
    for (auto it = attachedContexts.begin(); it != attachedContexts.end(); ++it) {
        if (it->first == context) {
            JSCContext* engine = it->second;
            attachedContexts.erase(it);
            g_object_unref(engine);
            return;
        }
    }
}

bool EngineStrings::isAttached(JSContextRef context)
{
    return engineContext(context);
}

JSValueRef EngineStrings::makeASCII(JSContextRef context, std::string_view ascii)
{
    JSCContext* engine = engineContext(context);
    if (!engine)
        return nullptr;
    GBytes* bytes = g_bytes_new_static(ascii.data(), ascii.size());
    JSCValue* value = jsc_value_new_string_from_bytes(engine, bytes);
    g_bytes_unref(bytes);
    if (!value)
        return nullptr;
    JSValueRef result = engineFunctions().jsValueOf(value);
    // Alive past the wrapper's release while the caller's stack holds it, as any value the
    // C interface returns.
    if (!result || !JSValueIsString(context, result))
        result = nullptr;
    g_object_unref(value);
    return result;
}

}
