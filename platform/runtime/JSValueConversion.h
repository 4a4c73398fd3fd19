#pragma once

// Conversion between script values (core::Value) and JavaScriptCore values, and the small
// string helpers the binding needs. Everything here runs on the thread that uses the
// context (the JS thread).
//
// From JavaScript: integral numbers within +-2^53 become Integer, other numbers Double;
// booleans Bool; null and undefined Null; arrays List; plain objects (prototype
// Object.prototype or none) Map of their enumerable string keys; everything else
// (functions, symbols, big integers, dates, class instances...) Null. Cyclic values,
// values nested deeper than maxValueDepth and values with more than maxValueElements array
// elements and object members in all are refused with a message, never followed.

#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::runtime {

inline constexpr int maxValueDepth = 256;
// A sparse array costs the script nothing whatever its length; converting it would cost an
// element each.
inline constexpr size_t maxValueElements = size_t(1) << 20;

// Owns one reference to a JSStringRef.
class JSString {
public:
    // Invalid UTF-8 becomes U+FFFD.
    explicit JSString(std::string_view utf8);
    static JSString adopt(JSStringRef string) { return JSString(string); }
    JSString(JSString&& other) noexcept : m_string(other.m_string) { other.m_string = nullptr; }
    JSString& operator=(JSString&&) noexcept;
    JSString(const JSString&) = delete;
    JSString& operator=(const JSString&) = delete;
    ~JSString();

    JSStringRef get() const { return m_string; }
    operator JSStringRef() const { return m_string; }

private:
    explicit JSString(JSStringRef string) : m_string(string) { }
    JSStringRef m_string { nullptr };
};

// A script string of UTF-8 text; invalid UTF-8 becomes U+FFFD. In a context attached to
// EngineStrings, ASCII text becomes a one-byte string copied straight from its bytes;
// otherwise, and with StringRoute::Portable, the text goes through UTF-16.
enum class StringRoute { Fastest, Portable };
JSValueRef makeString(JSContextRef, const std::string& utf8, StringRoute = StringRoute::Fastest);
// The same for a text the caller gives up: a large ASCII text's memory is released while
// its script string is made (EngineStrings::takeASCII). When the engine cannot hold the
// text, sets *exception and returns undefined.
JSValueRef takeString(JSContextRef, std::string&& utf8, JSValueRef* exception);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUTF8(JSStringRef);
// String(value) as UTF-8; "" when the conversion throws.
std::string jsToString(JSContextRef, JSValueRef);

// Converts `value`; fails on a cyclic value, one nested too deeply or too large, or a getter
// that throws, with an error (javaScriptErrorDomain) whose description says which.
core::Result<core::Value> valueFromJS(JSContextRef, JSValueRef value);
// The JavaScript type of a value that has no Value form but converts to Null ("undefined",
// "function", "symbol", "bigint", or "object" for an object that is not plain); null for
// values that convert faithfully (including null).
const char* foreignTypeName(JSContextRef, JSValueRef);

// Converts `value`; for one nested more than maxValueDepth deep sets *exception to an Error
// and returns undefined.
JSValueRef valueToJS(JSContextRef, const core::Value& value, JSValueRef* exception);

// A new error object of the named global constructor ("Error", "TypeError", "RangeError").
JSObjectRef makeError(JSContextRef, std::string_view message, std::string_view constructor = "Error");

// Sets *exception to a new error of the constructor (when `exception` is given) and returns
// undefined, for host functions that throw.
JSValueRef throwError(JSContextRef, JSValueRef* exception, const std::string& message, std::string_view constructor = "TypeError");
// The script's name for a value's kind in messages: "null", "boolean", "number", "string",
// "array", "object", or the foreign type name.
std::string describeType(JSContextRef, JSValueRef);
// The argument at `index`, undefined past the end.
inline JSValueRef argumentAt(JSContextRef ctx, std::span<const JSValueRef> arguments, size_t index)
{
    return index < arguments.size() ? arguments[index] : JSValueMakeUndefined(ctx);
}

JSValueRef getProperty(JSContextRef, JSObjectRef, std::string_view name, JSValueRef* exception = nullptr);
void setProperty(JSContextRef, JSObjectRef, std::string_view name, JSValueRef value, JSValueRef* exception = nullptr);

}
