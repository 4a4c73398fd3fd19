/*
 * Reads members of a JSON object with type checks, giving the caller's fallback instead of
 * throwing and recording where the record first failed to fit. Every reader made from one root
 * shares a single problem string through a shared pointer, so a failure noted by a nested reader
 * from object() or objects() shows on the root, and note() keeps only the first path. Nested
 * readers carry a dotted path, with array elements written as key[index], which names the failing
 * member. With eachAlone, objects() gives each element its own problem string instead.
 */
#include "platform/core/JsonReader.h"

namespace platform::core {

JsonReader::JsonReader(const nlohmann::json& value)
    : JsonReader(&value, {}, std::make_shared<std::string>())
{
    // The private constructor already nulls m_object for a non-object, so every member reads as
    // missing; this line is what marks the record as not fitting.
    if (!value.is_object())
        note("(record)");
}

// A null pointer or a non-object both leave m_object null, which find() treats as having no
// members.
JsonReader::JsonReader(const nlohmann::json* object, std::string path, std::shared_ptr<std::string> problem)
    : m_object(object && object->is_object() ? object : nullptr)
    , m_path(std::move(path))
    , m_problem(std::move(problem))
{
}

const nlohmann::json* JsonReader::find(const char* key) const
{
    if (!m_object)
        return nullptr;
    auto found = m_object->find(key);
    return found == m_object->end() ? nullptr : &*found;
}

void JsonReader::require(std::initializer_list<const char*> keys) const
{
    // Stops at the first missing key, since note() would keep only the first path anyway.
    for (const char* key : keys) {
        if (!has(key)) {
            fail(key);
            return;
        }
    }
}

std::string JsonReader::text(const char* key, std::string fallback) const
{
    const auto* field = find(key);
    if (!field)
        return fallback;
    // The comma operator records the path, then returns the fallback.
    if (!field->is_string())
        return fail(key), fallback;
    return field->get_ref<const std::string&>();
}

std::optional<std::string> JsonReader::optionalText(const char* key) const
{
    const auto* field = find(key);
    // Null counts as absent here and does not mark the record, whereas text() treats null as a
    // non-string and fails.
    if (!field || field->is_null())
        return std::nullopt;
    if (!field->is_string())
        return fail(key), std::nullopt;
    return field->get_ref<const std::string&>();
}

bool JsonReader::flag(const char* key, bool fallback) const
{
    const auto* field = find(key);
    if (!field)
        return fallback;
    if (!field->is_boolean())
        return fail(key), fallback;
    return field->get<bool>();
}

int64_t JsonReader::integer(const char* key, int64_t fallback, int64_t least, int64_t most) const
{
    const auto* field = find(key);
    if (!field)
        return fallback;
    // Non-negative integers parsed from text are stored as unsigned, so both kinds are checked;
    // `most >= 0` guards the cast, so a negative `most` rejects every unsigned value. With least 0
    // and most 10, a value of 5 returns 5 and 11 fails; a float such as 3.0 is neither kind and
    // fails.
    if (field->is_number_unsigned() && most >= 0 && field->get<uint64_t>() <= static_cast<uint64_t>(most)
        && static_cast<int64_t>(field->get<uint64_t>()) >= least)
        return static_cast<int64_t>(field->get<uint64_t>());
    if (field->is_number_integer() && !field->is_number_unsigned() && field->get<int64_t>() >= least && field->get<int64_t>() <= most)
        return field->get<int64_t>();
    return fail(key), fallback;
}

uint64_t JsonReader::unsignedInteger(const char* key, uint64_t fallback) const
{
    const auto* field = find(key);
    if (!field)
        return fallback;
    // Only values stored as unsigned pass: a negative number or 3.0 fails.
    if (!field->is_number_unsigned())
        return fail(key), fallback;
    return field->get<uint64_t>();
}

double JsonReader::number(const char* key, double fallback) const
{
    const auto* field = find(key);
    if (!field)
        return fallback;
    // Integers pass too and are converted to double.
    if (!field->is_number())
        return fail(key), fallback;
    return field->get<double>();
}

std::map<std::string, std::string> JsonReader::textMap(const char* key) const
{
    std::map<std::string, std::string> out;
    const auto* field = find(key);
    if (!field)
        return out;
    if (!field->is_object())
        return fail(key), out;
    for (const auto& [name, value] : field->items()) {
        // One non-string entry empties the whole map; under reader path "request", key "headers"
        // with entry "Accept" notes "request.headers.Accept".
        if (!value.is_string())
            return fail(std::string(key) + "." + name), std::map<std::string, std::string> {};
        out[name] = value.get_ref<const std::string&>();
    }
    return out;
}

std::vector<std::string> JsonReader::texts(const char* key) const
{
    std::vector<std::string> out;
    const auto* field = find(key);
    if (!field)
        return out;
    if (!field->is_array())
        return fail(key), out;
    size_t index = 0;
    for (const auto& value : *field) {
        // Unlike textMap(), a bad element is skipped and the rest kept; each one is noted, but
        // only the first path sticks.
        if (value.is_string())
            out.push_back(value.get_ref<const std::string&>());
        else
            fail(std::string(key) + "[" + std::to_string(index) + "]");
        ++index;
    }
    return out;
}

const nlohmann::json* JsonReader::rawObject(const char* key) const
{
    const auto* field = find(key);
    // Missing gives null without failing; only a non-object member marks the record.
    if (field && !field->is_object())
        return fail(key), nullptr;
    return field;
}

JsonReader JsonReader::object(const char* key) const
{
    const auto* field = find(key);
    if (field && !field->is_object())
        fail(key);
    // The nested reader shares m_problem, so its failures mark this record too.
    return JsonReader(field && field->is_object() ? field : nullptr, path(key), m_problem);
}

std::vector<JsonReader> JsonReader::objects(const char* key, bool eachAlone) const
{
    std::vector<JsonReader> out;
    const auto* field = find(key);
    if (!field)
        return out;
    if (!field->is_array())
        return fail(key), out;
    size_t index = 0;
    for (const auto& element : *field) {
        std::string at = path(key) + "[" + std::to_string(index++) + "]";
        // With eachAlone, each element gets a fresh problem string, so its failures leave the
        // parent fitting.
        auto problem = eachAlone ? std::make_shared<std::string>() : m_problem;
        if (!element.is_object()) {
            if (eachAlone) {
                *problem = at;
                out.push_back(JsonReader(nullptr, at, problem));
                continue;
            }
            // Without eachAlone, the first non-object element marks the shared record and no
            // elements are returned, not even those already read.
            note(at);
            return {};
        }
        out.push_back(JsonReader(&element, at, problem));
    }
    return out;
}

}
