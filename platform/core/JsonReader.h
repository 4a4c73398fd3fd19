#pragma once

// Typed reading of stored JSON (records the app wrote earlier and reads back on a later run)
// that never throws. A missing member gives the caller's default; a member of another type
// (or out of range) gives the default too and marks the record as not fitting, naming the
// first such member ("request.headers.Accept", "pieces[2]"). The caller checks `problem()`
// once at the end and sets the record aside, keeping the others.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::core {

class JsonReader {
public:
    // A reader of `value`; anything but an object does not fit (its members read as missing).
    explicit JsonReader(const nlohmann::json& value);

    // Where the record first did not fit; empty while it fits.
    const std::string& problem() const { return *m_problem; }
    bool fits() const { return m_problem->empty(); }

    bool has(const char* key) const { return find(key) != nullptr; }
    // Marks the record as not fitting for the first of `keys` that is missing.
    void require(std::initializer_list<const char*> keys) const;
    void fail(const std::string& key) const { note(path(key)); }

    std::string text(const char* key, std::string fallback = {}) const;
    // A text, or none when missing or null.
    std::optional<std::string> optionalText(const char* key) const;
    bool flag(const char* key, bool fallback) const;
    int64_t integer(const char* key, int64_t fallback, int64_t least = std::numeric_limits<int64_t>::min(),
        int64_t most = std::numeric_limits<int64_t>::max()) const;
    uint64_t unsignedInteger(const char* key, uint64_t fallback) const;
    double number(const char* key, double fallback) const;
    // An object of texts.
    std::map<std::string, std::string> textMap(const char* key) const;
    // The texts of an array; an element of another type is left out (and does not fit).
    std::vector<std::string> texts(const char* key) const;
    // The member as it stands when it is an object; none when missing.
    const nlohmann::json* rawObject(const char* key) const;

    // A nested object; an absent one reads every member as missing.
    JsonReader object(const char* key) const;
    // The elements of an array of objects; none when absent. With `eachAlone` each element's
    // fit is its own (its `problem()`; an element that is not an object does not fit), so
    // one bad element does not spoil the others; without, any bad element spoils the whole
    // record and none are given.
    std::vector<JsonReader> objects(const char* key, bool eachAlone = false) const;

private:
    JsonReader(const nlohmann::json* object, std::string path, std::shared_ptr<std::string> problem);

    void note(const std::string& where) const
    {
        if (m_problem->empty())
            *m_problem = where;
    }
    const nlohmann::json* find(const char* key) const;
    std::string path(const std::string& key) const { return m_path.empty() ? key : m_path + "." + key; }

    const nlohmann::json* m_object { nullptr };
    std::string m_path;
    std::shared_ptr<std::string> m_problem;
};

}
