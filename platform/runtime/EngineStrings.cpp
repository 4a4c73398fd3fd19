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

// Pieces of a large text: small enough that the engine's copy of each is made in memory
// the previous piece's copy gave back.
constexpr size_t pieceSize = size_t(1) << 20;

struct AttachedContext {
    JSGlobalContextRef context;
    JSCContext* engine;
    // Array.prototype.join as it was before any script ran, protected.
    JSObjectRef join;
};

// The contexts attached on this thread; a context is used only on its own thread.
thread_local std::vector<AttachedContext> attachedContexts;

const AttachedContext* attached(JSContextRef context)
{
    if (attachedContexts.empty())
        return nullptr;
    JSGlobalContextRef global = JSContextGetGlobalContext(context);
    for (auto& entry : attachedContexts) {
        if (entry.context == global)
            return &entry;
    }
    return nullptr;
}

JSObjectRef originalJoin(JSGlobalContextRef context)
{
    JSValueRef exception = nullptr;
    JSStringRef source = JSStringCreateWithUTF8CString("Array.prototype.join");
    JSValueRef join = JSEvaluateScript(context, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    if (exception || !join || !JSValueIsObject(context, join))
        return nullptr;
    JSObjectRef function = JSValueToObject(context, join, nullptr);
    if (!function || !JSObjectIsFunction(context, function))
        return nullptr;
    JSValueProtect(context, function);
    return function;
}

JSValueRef makePiece(JSCContext* engine, JSContextRef context, std::string_view ascii)
{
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

void EngineStrings::attach(JSGlobalContextRef context)
{
    const auto& functions = engineFunctions();
    if (!context || !functions.available() || attached(context))
        return;
    JSCContext* engine = nullptr;
    {
        ContextReference reference = functions.contextFor(context);
        engine = std::exchange(reference.context, nullptr);
    }
    if (!engine)
        return;
    JSObjectRef join = nullptr;
    if (!JSC_IS_CONTEXT(engine) || functions.jsContextOf(engine) != context || !(join = originalJoin(context))) {
        g_object_unref(engine);
        return;
    }
    attachedContexts.push_back({ context, engine, join });
}

void EngineStrings::detach(JSGlobalContextRef context)
{
    for (auto it = attachedContexts.begin(); it != attachedContexts.end(); ++it) {
        if (it->context == context) {
            auto entry = *it;
            attachedContexts.erase(it);
            JSValueUnprotect(context, entry.join);
            g_object_unref(entry.engine);
            return;
        }
    }
}

bool EngineStrings::isAttached(JSContextRef context)
{
    return attached(context);
}

JSValueRef EngineStrings::makeASCII(JSContextRef context, std::string_view ascii)
{
    const auto* entry = attached(context);
    return entry ? makePiece(entry->engine, context, ascii) : nullptr;
}

JSValueRef EngineStrings::takeASCII(JSContextRef context, std::string&& ascii, JSValueRef* exception)
{
    const auto* entry = attached(context);
    if (!entry)
        return nullptr;
    if (ascii.size() <= pieceSize) {
        JSValueRef string = makePiece(entry->engine, context, ascii);
        if (string)
            std::string().swap(ascii);
        return string;
    }
    // The collector sees the native stack, not the native heap: the pieces are protected
    // until the array holds them.
    std::vector<JSValueRef> pieces;
    pieces.reserve((ascii.size() + pieceSize - 1) / pieceSize);
    auto release = [&] {
        for (JSValueRef piece : pieces)
            JSValueUnprotect(context, piece);
    };
    for (size_t at = 0; at < ascii.size(); at += pieceSize) {
        JSValueRef piece = makePiece(entry->engine, context, std::string_view(ascii).substr(at, pieceSize));
        if (!piece) {
            release();
            return nullptr;
        }
        JSValueProtect(context, piece);
        pieces.push_back(piece);
    }
    std::string().swap(ascii);
    // Past this point the text is gone: a failure (the engine out of memory) is an exception.
    JSValueRef failure = nullptr;
    JSObjectRef array = JSObjectMakeArray(context, pieces.size(), pieces.data(), &failure);
    release();
    JSValueRef joined = nullptr;
    if (array && !failure) {
        JSStringRef empty = JSStringCreateWithUTF8CString("");
        JSValueRef separator = JSValueMakeString(context, empty);
        JSStringRelease(empty);
        joined = JSObjectCallAsFunction(context, entry->join, array, 1, &separator, &failure);
    }
    if (failure || !joined || !JSValueIsString(context, joined)) {
        if (exception && failure) {
            *exception = failure;
        } else if (exception) {
            JSStringRef message = JSStringCreateWithUTF8CString("the engine could not hold the text");
            JSValueRef argument = JSValueMakeString(context, message);
            JSStringRelease(message);
            *exception = JSObjectMakeError(context, 1, &argument, nullptr);
        }
        return JSValueMakeUndefined(context);
    }
    return joined;
}

}
