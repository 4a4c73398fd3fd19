/*
 * Converts between native core::Value trees and JavaScriptCore values and strings, and supplies
 * small helpers for properties, errors and type names. FromJS walks a script value recursively and
 * keeps three pieces of state for the whole walk: a stack of open containers for cycle and depth
 * checks, a running element count, and a cached Object.prototype. ToJS builds arrays and objects
 * depth-first and stores each element in its container as soon as it is made. Strings cross as
 * UTF-16; pure ASCII text is widened byte by byte, and makeString and takeString first try
 * EngineStrings' ASCII paths before falling back to the portable one.
 */
#include "platform/runtime/JSValueConversion.h"

#include "platform/core/Strings.h"
#include "platform/runtime/EngineStrings.h"
#include "platform/runtime/ScriptValues.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::runtime {

using core::Value;

namespace {

// Tests eight bytes at a time: memcpy loads a 64-bit word without an alignment requirement, and
// the mask tests the high bit of every byte at once. The tail of fewer than eight bytes is checked
// singly; for example, 13 bytes give one word for bytes 0–7, then bytes 8–12 one by one. Empty
// text counts as ASCII.
bool isASCIIText(std::string_view text)
{
    constexpr uint64_t highs = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & highs)
            return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    }
    return true;
}

// Returns a created JSStringRef that the caller must release; JSString's constructor takes that
// ownership.
JSStringRef makeJSStringRef(std::string_view utf8)
{
    // ASCII (most large texts: base64, logs, JSON) widens in one tight pass.
    if (isASCIIText(utf8)) {
        std::u16string wide(utf8.size(), u'\0');
        // Each byte becomes one char16_t, which is exact because ASCII code points equal their
        // UTF-16 code units.
        std::copy(utf8.begin(), utf8.end(), wide.begin());
        return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(wide.data()), wide.size());
    }
    std::u16string buffer = core::utf8ToUTF16(utf8);
    return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(buffer.data()), buffer.size());
}

// True for a null prototype (Object.create(null)) or exactly the global Object.prototype, so class
// instances, dates and other built-ins are not plain. objectPrototype is an in/out cache that is
// looked up only when still null. If global Object is not an object, the function returns false
// and leaves the cache null, so the next call retries.
bool isPlainObject(JSContextRef ctx, JSObjectRef object, JSValueRef& objectPrototype)
{
    JSValueRef prototype = JSObjectGetPrototype(ctx, object);
    if (JSValueIsNull(ctx, prototype))
        return true;
    if (!objectPrototype) {
        JSValueRef constructor = getProperty(ctx, JSContextGetGlobalObject(ctx), "Object");
        if (!JSValueIsObject(ctx, constructor))
            return false;
        objectPrototype = getProperty(ctx, JSValueToObject(ctx, constructor, nullptr), "prototype");
    }
    return JSValueIsStrictEqual(ctx, prototype, objectPrototype);
}

// One instance serves one conversion, and its stack, element count and prototype cache accumulate
// across the whole walk.
class FromJS {
public:
    explicit FromJS(JSContextRef ctx) : m_ctx(ctx) { }

    bool convert(JSValueRef value, Value& out, std::string& error)
    {
        switch (JSValueGetType(m_ctx, value)) {
        case kJSTypeUndefined:
        case kJSTypeNull:
        case kJSTypeSymbol:
            out = Value();
            return true;
        case kJSTypeBoolean:
            out = Value(JSValueToBoolean(m_ctx, value));
            return true;
        // A whole number within ±2^53 (the range where doubles are exact integers) becomes
        // Integer; anything else, including NaN and infinities, stays Double. For example, 3.0
        // gives Integer 3, 3.5 gives Double, and 2^60 gives Double.
        case kJSTypeNumber: {
            double d = JSValueToNumber(m_ctx, value, nullptr);
            constexpr double limit = 9007199254740992.0; // 2^53
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= limit)
                out = Value(static_cast<int64_t>(d));
            else
                out = Value(d);
            return true;
        }
        case kJSTypeString: {
            JSString string = JSString::adopt(JSValueToStringCopy(m_ctx, value, nullptr));
            out = Value(toUTF8(string));
            return true;
        }
        case kJSTypeObject:
            return convertObject(JSValueToObject(m_ctx, value, nullptr), out, error);
        default:
            // Big integers and kinds added to the language later.
            out = Value();
            return true;
        }
    }

private:
    // Functions and non-plain objects become null instead of failing, while arrays are always
    // walked. The cycle check scans only the containers open on the current path, so one object
    // reached twice through siblings is converted twice and does not count as a cycle. Depth fails
    // once maxValueDepth containers are already open.
    bool convertObject(JSObjectRef object, Value& out, std::string& error)
    {
        bool isArray = JSValueIsArray(m_ctx, object);
        if (!isArray && (JSObjectIsFunction(m_ctx, object) || !isPlainObject(m_ctx, object, m_objectPrototype))) {
            out = Value();
            return true;
        }
        for (JSObjectRef open : m_stack) {
            if (open == object) {
                error = "the value is cyclic";
                return false;
            }
        }
        if (int(m_stack.size()) >= maxValueDepth) {
            error = "the value is nested more than " + std::to_string(maxValueDepth) + " levels deep";
            return false;
        }
        m_stack.push_back(object);
        bool ok = isArray ? convertArray(object, out, error) : convertMap(object, out, error);
        m_stack.pop_back();
        return ok;
    }

    bool failWithException(JSValueRef exception, std::string& error)
    {
        error = "reading it threw: " + jsToString(m_ctx, exception);
        return false;
    }

    // Reading length can run script (a getter or proxy), so an exception there fails the
    // conversion. A non-finite or non-positive length gives 0. takeElements charges the full count
    // before any element is read, so an absurd length fails early. The reserve is capped at 65536
    // so that a claimed length alone cannot force a huge allocation. Holes read as undefined and
    // become null.
    bool convertArray(JSObjectRef array, Value& out, std::string& error)
    {
        JSValueRef exception = nullptr;
        double length = JSValueToNumber(m_ctx, getProperty(m_ctx, array, "length", &exception), nullptr);
        if (exception)
            return failWithException(exception, error);
        Value::List list;
        size_t count = std::isfinite(length) && length > 0 ? size_t(length) : 0;
        if (!takeElements(count, error))
            return false;
        list.reserve(std::min<size_t>(count, 1 << 16));
        for (size_t i = 0; i < count; ++i) {
            JSValueRef element = JSObjectGetPropertyAtIndex(m_ctx, array, unsigned(i), &exception);
            if (exception)
                return failWithException(exception, error);
            Value item;
            if (!convert(element, item, error))
                return false;
            list.push_back(std::move(item));
        }
        out = Value(std::move(list));
        return true;
    }

    // The loop breaks instead of returning so that the name array is released on every path. On
    // failure, out is left untouched and error holds the first message.
    bool convertMap(JSObjectRef object, Value& out, std::string& error)
    {
        JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(m_ctx, object);
        size_t count = JSPropertyNameArrayGetCount(names);
        Value::Map map;
        bool ok = takeElements(count, error);
        for (size_t i = 0; i < count && ok; ++i) {
            JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
            JSValueRef exception = nullptr;
            JSValueRef member = JSObjectGetProperty(m_ctx, object, name, &exception);
            if (exception) {
                ok = failWithException(exception, error);
                break;
            }
            Value item;
            ok = convert(member, item, error);
            if (ok)
                map.insert_or_assign(toUTF8(name), std::move(item));
        }
        JSPropertyNameArrayRelease(names);
        if (ok)
            out = Value(std::move(map));
        return ok;
    }

    // The budget is shared by every container in one walk. Writing the test as count > max - used
    // avoids the overflow that used + count could hit; it relies on used never exceeding max,
    // which holds because the count only grows after a passing check.
    bool takeElements(size_t count, std::string& error)
    {
        if (count > maxValueElements - m_elements) {
            error = "the value has more than " + std::to_string(maxValueElements) + " elements";
            return false;
        }
        m_elements += count;
        return true;
    }

    JSContextRef m_ctx;
    JSValueRef m_objectPrototype { nullptr };
    std::vector<JSObjectRef> m_stack;
    size_t m_elements { 0 };
};

// Integers become doubles through asDouble, so magnitudes beyond 2^53 are rounded. depth counts
// container nesting from 0, and only lists and maps are limited by it.
class ToJS {
public:
    explicit ToJS(JSContextRef ctx) : m_ctx(ctx) { }

    JSValueRef convert(const Value& value, int depth, JSValueRef* exception)
    {
        switch (value.type()) {
        case Value::Type::Null:
            return JSValueMakeNull(m_ctx);
        case Value::Type::Bool:
            return JSValueMakeBoolean(m_ctx, *value.asBool());
        case Value::Type::Integer:
        case Value::Type::Double:
            return JSValueMakeNumber(m_ctx, *value.asDouble());
        case Value::Type::String:
            return makeString(m_ctx, *value.asString());
        case Value::Type::List:
        case Value::Type::Map:
            break;
        }
        // When exception is null, a too-deep value silently becomes undefined; otherwise only the
        // first error is kept.
        if (depth >= maxValueDepth) {
            if (exception && !*exception)
                *exception = makeError(m_ctx, "value nested more than " + std::to_string(maxValueDepth) + " levels deep", "RangeError");
            return JSValueMakeUndefined(m_ctx);
        }
        // Elements go into the container as soon as they exist: a value held only in native
        // heap memory is invisible to the collector.
        if (auto* list = value.asList()) {
            JSObjectRef array = JSObjectMakeArray(m_ctx, 0, nullptr, nullptr);
            for (size_t i = 0; i < list->size(); ++i) {
                JSValueRef element = convert((*list)[i], depth + 1, exception);
                // After an error, each level returns undefined, so the whole result is unusable
                // and the caller must check the exception.
                if (exception && *exception)
                    return JSValueMakeUndefined(m_ctx);
                JSObjectSetPropertyAtIndex(m_ctx, array, unsigned(i), element, nullptr);
            }
            return array;
        }
        JSObjectRef object = JSObjectMake(m_ctx, nullptr, nullptr);
        for (auto& [key, member] : *value.asMap()) {
            JSValueRef element = convert(member, depth + 1, exception);
            if (exception && *exception)
                return JSValueMakeUndefined(m_ctx);
            setProperty(m_ctx, object, key, element);
        }
        return object;
    }

private:
    JSContextRef m_ctx;
};

}

JSString::JSString(std::string_view utf8)
    : m_string(makeJSStringRef(utf8))
{
}

// Releases the string this object currently holds before taking the other's; self-assignment is a
// no-op.
JSString& JSString::operator=(JSString&& other) noexcept
{
    if (this != &other) {
        if (m_string)
            JSStringRelease(m_string);
        m_string = other.m_string;
        other.m_string = nullptr;
    }
    return *this;
}

JSString::~JSString()
{
    if (m_string)
        JSStringRelease(m_string);
}

// EngineStrings::makeASCII may return null, in which case the portable path runs. That path's
// temporary JSString is released after JSValueMakeString has made the value.
JSValueRef makeString(JSContextRef ctx, const std::string& utf8, StringRoute route)
{
    if (route == StringRoute::Fastest && !utf8.empty() && isASCIIText(utf8)) {
        if (JSValueRef string = EngineStrings::makeASCII(ctx, utf8))
            return string;
    }
    return JSValueMakeString(ctx, JSString(utf8));
}

// The engine path, which may take over the buffer, is tried only for nonempty ASCII text in a
// context where EngineStrings is attached. Otherwise the text is copied through the portable
// makeString route.
JSValueRef takeString(JSContextRef ctx, std::string&& utf8, JSValueRef* exception)
{
    if (!utf8.empty() && EngineStrings::isAttached(ctx) && isASCIIText(utf8)) {
        if (JSValueRef string = EngineStrings::takeASCII(ctx, std::move(utf8), exception))
            return string;
    }
    return makeString(ctx, utf8, StringRoute::Portable);
}

// A null string gives empty text. The engine's UTF-16 buffer is read in place, with no
// intermediate copy.
std::string toUTF8(JSStringRef string)
{
    if (!string)
        return {};
    static_assert(sizeof(JSChar) == sizeof(char16_t));
    return core::utf16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string)), JSStringGetLength(string)));
}

// Converting can run the value's own toString and throw. In that case the result is empty text,
// and any string already made is released.
std::string jsToString(JSContextRef ctx, JSValueRef value)
{
    JSValueRef exception = nullptr;
    JSStringRef string = JSValueToStringCopy(ctx, value, &exception);
    if (!string || exception) {
        if (string)
            JSStringRelease(string);
        return {};
    }
    return toUTF8(JSString::adopt(string));
}

// GCC 12 takes the variant inside a moved Value for maybe uninitialized (it is not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
core::Result<Value> valueFromJS(JSContextRef ctx, JSValueRef value)
{
    Value out;
    std::string error;
    if (!FromJS(ctx).convert(value, out, error))
        return core::Error(std::string(javaScriptErrorDomain), 2, std::move(error));
    return out;
}
#pragma GCC diagnostic pop

// Names the kinds of value that FromJS would not carry over faithfully: undefined, symbols,
// functions, non-plain objects, and any engine type beyond the listed ones, reported as "bigint".
// Null means the value converts as itself. Each call uses a fresh prototype cache.
const char* foreignTypeName(JSContextRef ctx, JSValueRef value)
{
    switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
        return "undefined";
    case kJSTypeSymbol:
        return "symbol";
    case kJSTypeObject: {
        JSObjectRef object = JSValueToObject(ctx, value, nullptr);
        if (JSObjectIsFunction(ctx, object))
            return "function";
        if (JSValueIsArray(ctx, object))
            return nullptr;
        JSValueRef objectPrototype = nullptr;
        return isPlainObject(ctx, object, objectPrototype) ? nullptr : "object";
    }
    case kJSTypeNull:
    case kJSTypeBoolean:
    case kJSTypeNumber:
    case kJSTypeString:
        return nullptr;
    default:
        return "bigint";
    }
}

JSValueRef valueToJS(JSContextRef ctx, const Value& value, JSValueRef* exception)
{
    return ToJS(ctx).convert(value, 0, exception);
}

// For any name but "Error", looks up that global constructor and calls it with the message, so
// "RangeError" gives new RangeError(message). If the name is missing, is not an object, or the
// call throws, a plain Error from JSObjectMakeError is returned instead.
JSObjectRef makeError(JSContextRef ctx, std::string_view message, std::string_view constructor)
{
    JSValueRef text = JSValueMakeString(ctx, JSString(message));
    JSValueRef function = getProperty(ctx, JSContextGetGlobalObject(ctx), constructor);
    if (constructor != "Error" && JSValueIsObject(ctx, function)) {
        JSValueRef exception = nullptr;
        JSObjectRef error = JSObjectCallAsConstructor(ctx, JSValueToObject(ctx, function, nullptr), 1, &text, &exception);
        if (error && !exception)
            return error;
    }
    return JSObjectMakeError(ctx, 1, &text, nullptr);
}

// Returns undefined so that a host function can return this result directly after setting the
// exception.
JSValueRef throwError(JSContextRef ctx, JSValueRef* exception, const std::string& message, std::string_view constructor)
{
    if (exception)
        *exception = makeError(ctx, message, constructor);
    return JSValueMakeUndefined(ctx);
}

// Foreign names come first; the remaining objects are arrays or plain objects, reported as "array"
// or "object".
std::string describeType(JSContextRef ctx, JSValueRef value)
{
    if (const char* foreign = foreignTypeName(ctx, value))
        return foreign;
    switch (JSValueGetType(ctx, value)) {
    case kJSTypeNull:
        return "null";
    case kJSTypeBoolean:
        return "boolean";
    case kJSTypeNumber:
        return "number";
    case kJSTypeString:
        return "string";
    default:
        return JSValueIsArray(ctx, value) ? "array" : "object";
    }
}

// Each call creates and releases a temporary engine string for the name.
JSValueRef getProperty(JSContextRef ctx, JSObjectRef object, std::string_view name, JSValueRef* exception)
{
    return JSObjectGetProperty(ctx, object, JSString(name), exception);
}

void setProperty(JSContextRef ctx, JSObjectRef object, std::string_view name, JSValueRef value, JSValueRef* exception)
{
    JSObjectSetProperty(ctx, object, JSString(name), value, kJSPropertyAttributeNone, exception);
}

}
