/*
 * Implements the conversions of a dynamically typed Value held in a std::variant whose
 * alternatives follow the order of Type, so type() is a plain cast of the variant index. The typed
 * reads widen between bool, integer and double, and asInteger truncates and saturates doubles.
 * truthy, find and operator[] give script-style truth and map lookup. toJSON and fromJSON recurse
 * through lists and maps. parseJSON limits nesting depth before fromJSON runs, and toJSONString
 * and description build text on top of toJSON.
 */
#include "platform/core/Value.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace platform::core {

// Only a stored bool reads as a bool: Integer 1 or Double 1.0 gives nullopt here, although
// asInteger and asDouble both accept booleans.
std::optional<bool> Value::asBool() const
{
    if (auto* b = std::get_if<bool>(&m_data))
        return *b;
    return std::nullopt;
}

std::optional<int64_t> Value::asInteger() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(m_data) ? 1 : 0;
    case Type::Integer:
        return std::get<int64_t>(m_data);
    case Type::Double: {
        double d = std::get<double>(m_data);
        // NaN has no integer value, so it maps to 0 rather than reaching the cast below.
        if (std::isnan(d))
            return 0;
        // 2^63 is exactly representable; anything at or above it saturates.
        if (d >= 9223372036854775808.0)
            return std::numeric_limits<int64_t>::max();
        // -2^63 is exactly INT64_MIN, so this branch is exact at the boundary and saturates below
        // it; for example, -1e19 gives INT64_MIN.
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        // Within range the cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(d);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> Value::asDouble() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(m_data) ? 1.0 : 0.0;
    case Type::Integer:
        // Integers above 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.0.
        return static_cast<double>(std::get<int64_t>(m_data));
    case Type::Double:
        return std::get<double>(m_data);
    default:
        return std::nullopt;
    }
}

bool Value::truthy() const
{
    switch (type()) {
    case Type::Null:
        return false;
    case Type::Bool:
        return std::get<bool>(m_data);
    case Type::Integer:
        return std::get<int64_t>(m_data) != 0;
    case Type::Double: {
        double d = std::get<double>(m_data);
        // NaN compares unequal to 0, so it needs its own test to count as false.
        return d != 0 && !std::isnan(d);
    }
    case Type::String:
        return !std::get<std::string>(m_data).empty();
    case Type::List:
    case Type::Map:
        // Lists and maps are true even when empty, unlike the empty string.
        return true;
    }
    return false;
}

const Value* Value::find(std::string_view key) const
{
    auto* map = asMap();
    if (!map)
        return nullptr;
    // Map uses std::less<>, so the string_view key is looked up without building a std::string.
    auto it = map->find(key);
    return it == map->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const
{
    // The function-local static lets a missing key return a null Value by reference that outlives
    // the call, so a chain like v["a"]["b"] stays valid on a non-map.
    static const Value null;
    auto* found = find(key);
    return found ? *found : null;
}

bool Value::numericEquals(const Value& other) const
{
    if (isNumber() && other.isNumber()) {
        // If either side is a double, both compare as doubles, so Integer 2 equals Double 2.0 and
        // Bool true equals Double 1.0.
        if (isDouble() || other.isDouble())
            return *asDouble() == *other.asDouble();
        // Two integers or bools compare as int64, which stays exact above 2^53, where a double
        // comparison would not.
        return *asInteger() == *other.asInteger();
    }
    // Otherwise the comparison is structural, so numbers nested in lists compare by kind: [1]
    // differs from [1.0].
    return *this == other;
}

bool operator==(const Value& a, const Value& b)
{
    // Variant equality requires the same alternative, so Integer 1 and Double 1.0 are unequal
    // here.
    return a.m_data == b.m_data;
}

nlohmann::json Value::toJSON() const
{
    switch (type()) {
    case Type::Null:
        return nullptr;
    case Type::Bool:
        return std::get<bool>(m_data);
    case Type::Integer:
        return std::get<int64_t>(m_data);
    case Type::Double: {
        double d = std::get<double>(m_data);
        // JSON has no NaN or infinity, so they become null, and a round trip through text turns
        // them into Null.
        if (!std::isfinite(d))
            return nullptr;
        return d;
    }
    case Type::String:
        return std::get<std::string>(m_data);
    case Type::List: {
        auto out = nlohmann::json::array();
        for (auto& item : std::get<List>(m_data))
            out.push_back(item.toJSON());
        return out;
    }
    case Type::Map: {
        auto out = nlohmann::json::object();
        for (auto& [key, item] : std::get<Map>(m_data))
            out[key] = item.toJSON();
        return out;
    }
    }
    return nullptr;
}

Value Value::fromJSON(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return Value(json.get<int64_t>());
    // Unsigned values up to INT64_MAX become Integer; larger ones, such as 2^64-1, become a Double
    // and lose exactness.
    case nlohmann::json::value_t::number_unsigned: {
        auto u = json.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Value(static_cast<double>(u));
        return Value(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
        return json.get<double>();
    case nlohmann::json::value_t::string:
        return json.get<std::string>();
    case nlohmann::json::value_t::array: {
        List list;
        list.reserve(json.size());
        for (auto& item : json)
            list.push_back(fromJSON(item));
        return list;
    }
    case nlohmann::json::value_t::object: {
        Map map;
        for (auto& [key, item] : json.items())
            map.emplace(key, fromJSON(item));
        return map;
    }
    default:
        // Null, discarded and binary JSON values all become Null.
        return {};
    }
}

std::string Value::toJSONString() const
{
    // Replace invalid UTF-8 rather than throwing: a value's text may come from anywhere.
    return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Value> Value::parseJSON(std::string_view text)
{
    // Deeply nested input would recurse without bound while converting; the parser's own
    // callback lets us refuse it before that.
    constexpr int maxDepth = 512;
    bool tooDeep = false;
    // Returning false makes the parser discard the element. Once tooDeep is set, every later
    // element is discarded too.
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) && depth > maxDepth)
            tooDeep = true;
        return !tooDeep;
    };
    auto json = nlohmann::json::parse(text.begin(), text.end(), callback, false);
    // With exceptions off (last argument false), a syntax error yields a discarded value. Depth is
    // checked separately because discarding a nested element can still leave a valid outer value.
    if (tooDeep || json.is_discarded())
        return std::nullopt;
    return fromJSON(json);
}

std::string Value::description() const
{
    switch (type()) {
    case Type::Null:
        return "(null)";
    case Type::Bool:
        // Bools print as 1 and 0, not true and false.
        return std::get<bool>(m_data) ? "1" : "0";
    case Type::String:
        // Strings come out raw, without quotes or escaping, while numbers and containers go
        // through JSON text.
        return std::get<std::string>(m_data);
    case Type::Integer:
    case Type::Double:
    case Type::List:
    case Type::Map:
        return toJSONString();
    }
    return {};
}

const char* typeName(Value::Type type)
{
    switch (type) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Bool:
        return "boolean";
    case Value::Type::Integer:
    case Value::Type::Double:
        // Both numeric kinds share JSON's single number name; Bool stays "boolean" even though
        // isNumber accepts it.
        return "number";
    case Value::Type::String:
        return "string";
    case Value::Type::List:
        return "array";
    case Value::Type::Map:
        return "object";
    }
    return "unknown";
}

}
