#pragma once

// A dynamically typed value as it crosses the script boundary: null, boolean, integer,
// double, string, list or string-keyed map. Numbers remember whether they were given
// as a boolean, an integer or a double, so identifiers go back to the script unchanged.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::core {

class Value {
public:
    enum class Type { Null, Bool, Integer, Double, String, List, Map };
    using List = std::vector<Value>;
    using Map = std::map<std::string, Value, std::less<>>;

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool b) : m_data(b) { }
    Value(int i) : m_data(static_cast<int64_t>(i)) { }
    Value(long i) : m_data(static_cast<int64_t>(i)) { }
    Value(long long i) : m_data(static_cast<int64_t>(i)) { }
    Value(unsigned i) : m_data(static_cast<int64_t>(i)) { }
    Value(double d) : m_data(d) { }
    Value(float f) : m_data(static_cast<double>(f)) { }
    Value(const char* s) : m_data(std::string(s)) { }
    Value(std::string s) : m_data(std::move(s)) { }
    Value(std::string_view s) : m_data(std::string(s)) { }
    Value(List l) : m_data(std::move(l)) { }
    Value(Map m) : m_data(std::move(m)) { }
    template<typename T>
    Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) { }

    static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
    static Value map(std::initializer_list<std::pair<const std::string, Value>> items) { return Value(Map(items)); }

    Type type() const { return static_cast<Type>(m_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isDouble() const { return type() == Type::Double; }
    // Booleans are numbers too, as on the script side's native number objects.
    bool isNumber() const { return isBool() || isInteger() || isDouble(); }
    bool isString() const { return type() == Type::String; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Typed reads; each is absent when the value is of another kind.
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInteger() const;  // any number, truncated toward zero and saturated
    std::optional<double> asDouble() const;     // any number
    const std::string* asString() const { return std::get_if<std::string>(&m_data); }
    const List* asList() const { return std::get_if<List>(&m_data); }
    const Map* asMap() const { return std::get_if<Map>(&m_data); }
    std::string* asString() { return std::get_if<std::string>(&m_data); }
    List* asList() { return std::get_if<List>(&m_data); }
    Map* asMap() { return std::get_if<Map>(&m_data); }

    // The script's truth of the value: null, false, 0, NaN and "" are false.
    bool truthy() const;

    // Member of a map, or null for a missing key or a value that is not a map.
    const Value& operator[](std::string_view key) const;
    const Value* find(std::string_view key) const;

    // Numbers compare by numeric value whatever their kind; other kinds structurally.
    bool numericEquals(const Value& other) const;
    friend bool operator==(const Value& a, const Value& b);

    nlohmann::json toJSON() const;
    static Value fromJSON(const nlohmann::json&);
    // Compact JSON text; non-finite doubles are written as null.
    std::string toJSONString() const;
    // Absent when the text is not JSON.
    static std::optional<Value> parseJSON(std::string_view text);

    // A short readable form for logs, like the platform's description of a dictionary.
    std::string description() const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> m_data;
};

const char* typeName(Value::Type);

}
