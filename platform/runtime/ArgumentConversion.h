#pragma once

// How a method parameter (or a view property) takes its value from the script. The C++
// parameter type decides the kind:
//
//   std::optional<std::string>   a string; null is absent; another kind is an error
//   std::string                  a string; null is an error too
//   std::optional<Value::List>   an array (Value::List: null is an error)
//   std::optional<Value::Map>    an object (Value::Map: null is an error)
//   double, float, int, int64_t, unsigned...
//                                a number (a boolean counts as 0 or 1), truncated toward zero
//                                and saturated for integer types, NaN as 0; null is 0
//   bool                         the value's truth for booleans and numbers; null is false
//   BoolPointer                  as bool, received as the integer 0 or 1
//   std::optional<core::WallTime> milliseconds since 1970 or "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ";
//                                anything else is absent
//   std::optional<Data>          a string's UTF-8 bytes; anything else is absent
//   std::optional<graphics::Color>     "#rgb", "#rrggbb", "#rrggbbaa" or {r, g, b, a} in 0...1
//   std::optional<T>             null is absent, otherwise as T
//   core::Value                  the value as given
//   Callback, Promise            reply objects (see Callback.h, Promise.h)

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/graphics/Color.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace platform::runtime {

class Callback;
class Promise;

// The bytes of a data parameter.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

// A parameter that the platform declares as a pointer to a boolean: it receives the flag
// itself, 0 or 1.
struct BoolPointer {
    int value { 0 };
};

enum class ArgumentKind { Any, String, Number, Boolean, BoolPointer, List, Map, Date, Data, Color, Callback, Promise };

// One script argument as the conversions see it. `jsType` names a JavaScript value that
// has no Value form ("undefined", "function", "symbol", "bigint", "object"); its value is null.
struct ScriptArgument {
    core::Value value;
    const char* jsType { nullptr };

    bool isAbsent() const { return value.isNull() && (!jsType || std::string_view(jsType) == "undefined"); }
    bool isForeign() const { return jsType && std::string_view(jsType) != "undefined"; }
    // The script's name for the argument's kind, for messages.
    const char* typeName() const;
};

// Parses "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ" (zone "Z", "+hh:mm" or "+hhmm").
std::optional<core::WallTime> parseScriptDate(std::string_view);
// Milliseconds since 1970; absent for NaN, infinities and values out of range.
std::optional<core::WallTime> wallTimeFromMilliseconds(double);
std::optional<graphics::Color> parseColor(const core::Value&);

// Truncates toward zero and saturates; NaN becomes 0.
template<typename T>
T saturatingCast(double d)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<T>::max()))
            return d < 0 ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
        return static_cast<T>(d);
    } else {
        if (std::isnan(d))
            return 0;
        if (d <= double(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        // max() may round up to the next power of two as a double: anything that reaches it
        // is out of range.
        if (d >= double(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(d);
    }
}

template<typename T>
T saturatingCast(int64_t i)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(i);
    } else if constexpr (std::is_signed_v<T>) {
        if (i < int64_t(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        if (i > int64_t(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(i);
    } else {
        if (i < 0)
            return 0;
        if (uint64_t(i) > uint64_t(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(i);
    }
}

// ArgumentTraits<T>::convert(argument, out) returns false when the argument is of the wrong
// kind; `expected` completes "must be ...".
template<typename T>
struct ArgumentTraits;

template<typename T>
concept ScriptConvertible = requires(const ScriptArgument& argument, T& out) {
    { ArgumentTraits<T>::convert(argument, out) } -> std::same_as<bool>;
    { ArgumentTraits<T>::expected } -> std::convertible_to<const char*>;
    { ArgumentTraits<T>::kind } -> std::convertible_to<ArgumentKind>;
};

template<>
struct ArgumentTraits<core::Value> {
    static constexpr ArgumentKind kind = ArgumentKind::Any;
    static constexpr const char* expected = "a value";
    static bool convert(const ScriptArgument& argument, core::Value& out)
    {
        out = argument.value;
        return true;
    }
};

template<>
struct ArgumentTraits<std::string> {
    static constexpr ArgumentKind kind = ArgumentKind::String;
    static constexpr const char* expected = "a string";
    static bool convert(const ScriptArgument& argument, std::string& out)
    {
        if (argument.isForeign() || !argument.value.isString())
            return false;
        out = *argument.value.asString();
        return true;
    }
};

template<>
struct ArgumentTraits<core::Value::List> {
    static constexpr ArgumentKind kind = ArgumentKind::List;
    static constexpr const char* expected = "an array";
    static bool convert(const ScriptArgument& argument, core::Value::List& out)
    {
        if (argument.isForeign() || !argument.value.isList())
            return false;
        out = *argument.value.asList();
        return true;
    }
};

template<>
struct ArgumentTraits<core::Value::Map> {
    static constexpr ArgumentKind kind = ArgumentKind::Map;
    static constexpr const char* expected = "an object";
    static bool convert(const ScriptArgument& argument, core::Value::Map& out)
    {
        if (argument.isForeign() || !argument.value.isMap())
            return false;
        out = *argument.value.asMap();
        return true;
    }
};

template<typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct ArgumentTraits<T> {
    static constexpr ArgumentKind kind = ArgumentKind::Number;
    static constexpr const char* expected = "a number";
    static bool convert(const ScriptArgument& argument, T& out)
    {
        const core::Value& value = argument.value;
        if (argument.isForeign())
            return false;
        if (value.isNull()) {
            out = 0;
            return true;
        }
        if (value.isDouble())
            out = saturatingCast<T>(*value.asDouble());
        else if (value.isInteger() || value.isBool())
            out = saturatingCast<T>(*value.asInteger());
        else
            return false;
        return true;
    }
};

template<>
struct ArgumentTraits<bool> {
    static constexpr ArgumentKind kind = ArgumentKind::Boolean;
    static constexpr const char* expected = "a boolean";
    static bool convert(const ScriptArgument& argument, bool& out)
    {
        if (argument.isForeign() || !(argument.value.isNull() || argument.value.isNumber()))
            return false;
        out = argument.value.truthy();
        return true;
    }
};

template<>
struct ArgumentTraits<BoolPointer> {
    static constexpr ArgumentKind kind = ArgumentKind::BoolPointer;
    static constexpr const char* expected = "a boolean";
    static bool convert(const ScriptArgument& argument, BoolPointer& out)
    {
        bool flag = false;
        if (!ArgumentTraits<bool>::convert(argument, flag))
            return false;
        out.value = flag ? 1 : 0;
        return true;
    }
};

template<>
struct ArgumentTraits<graphics::Color> {
    static constexpr ArgumentKind kind = ArgumentKind::Color;
    static constexpr const char* expected = "a color (\"#rrggbb\", \"#rrggbbaa\" or {r, g, b, a})";
    static bool convert(const ScriptArgument& argument, graphics::Color& out)
    {
        if (argument.isForeign())
            return false;
        auto color = parseColor(argument.value);
        if (color)
            out = *color;
        return color.has_value();
    }
};

template<ScriptConvertible T>
struct ArgumentTraits<std::optional<T>> {
    static constexpr ArgumentKind kind = ArgumentTraits<T>::kind;
    static constexpr const char* expected = ArgumentTraits<T>::expected;
    static bool convert(const ScriptArgument& argument, std::optional<T>& out)
    {
        if (argument.isAbsent()) {
            out.reset();
            return true;
        }
        T value {};
        if (!ArgumentTraits<T>::convert(argument, value))
            return false;
        out = std::move(value);
        return true;
    }
};

template<>
struct ArgumentTraits<std::optional<core::WallTime>> {
    static constexpr ArgumentKind kind = ArgumentKind::Date;
    static constexpr const char* expected = "a date";
    static bool convert(const ScriptArgument& argument, std::optional<core::WallTime>& out)
    {
        const core::Value& value = argument.value;
        out.reset();
        if (value.isInteger() || value.isDouble())
            out = wallTimeFromMilliseconds(*value.asDouble());
        else if (value.isString())
            out = parseScriptDate(*value.asString());
        return true;
    }
};

template<>
struct ArgumentTraits<std::optional<Data>> {
    static constexpr ArgumentKind kind = ArgumentKind::Data;
    static constexpr const char* expected = "a string";
    static bool convert(const ScriptArgument& argument, std::optional<Data>& out)
    {
        out.reset();
        if (argument.value.isString())
            out = Data { *argument.value.asString() };
        return true;
    }
};

}
