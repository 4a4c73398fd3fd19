/*
 * Turns dictionaries held as Value trees into shared model objects, and turns those objects back
 * into values and JSON text. Each parse builds a MemberReader over the value, checks the required
 * keys, then reads members in a fixed order. The first failure stops all later reads, and finish
 * then returns that error instead of the object. Nested models go through T::parse, and their
 * errors gain the member name or list index in front of the inner path. For example, a missing
 * title in the first article of the third page reads "pages[2].articles[0]: missing required keys:
 * title". Writing puts "properties" and then each subclass's members into a map, and toJSONString
 * escapes U+2028 and U+2029 in the resulting text.
 */
#include "engagement/QoModels.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

namespace nv {

using platform::core::Error;
using platform::core::Result;

namespace {

// Errors carry the path to the failing value apart from the reason, so an enclosing parse
// can put its own step in front.
Error modelError(std::string path, std::string reason)
{
    // With path "title" and reason "expected text", the description is "title: expected text".
    // With an empty path it is the bare reason, as for a whole-object error.
    std::string description = path.empty() ? reason : path + ": " + reason;
    Value::Map info;
    info.emplace("path", Value(std::move(path)));
    info.emplace("reason", Value(std::move(reason)));
    return Error(QoModelErrorDomain, 1, std::move(description), std::move(info));
}

// When the inner error has no "reason" entry, its whole description becomes the reason. The inner
// path is joined with "." unless it starts with an index. So step "pages[2]" with inner path
// "articles[0]" gives "pages[2].articles[0]".
Error nestedError(std::string_view step, const Error& inner)
{
    std::string innerPath;
    std::string reason = inner.description;
    if (auto path = inner.userInfo.find("path"); path != inner.userInfo.end() && path->second.asString())
        innerPath = *path->second.asString();
    if (auto why = inner.userInfo.find("reason"); why != inner.userInfo.end() && why->second.asString())
        reason = *why->second.asString();
    std::string path(step);
    if (!innerPath.empty())
        path += (innerPath.front() == '[' ? "" : ".") + innerPath;
    return modelError(std::move(path), std::move(reason));
}

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skipWhiteSpace(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i]))
        ++i;
    return i;
}

size_t skipDigits(std::string_view text, size_t i)
{
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i;
}

// The decimal number at the start of the text after white space, else 0. Only decimal
// notation counts: "inf", "nan" and hexadecimal give 0.
double numberFromText(std::string_view text)
{
    // Only the span the scan accepts is handed to strtod. Text after it, as in "12.5kg", is
    // ignored.
    size_t start = skipWhiteSpace(text);
    size_t i = start;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t integerEnd = skipDigits(text, i);
    bool digits = integerEnd > i;
    i = integerEnd;
    if (i < text.size() && text[i] == '.') {
        size_t fractionEnd = skipDigits(text, i + 1);
        digits = digits || fractionEnd > i + 1;
        i = fractionEnd;
    }
    // A sign or a point with no digit on either side, as in "-." or "e5", counts as no number and
    // gives 0.
    if (!digits)
        return 0;
    // An exponent is taken only with at least one digit after its optional sign. So "12e" gives 12
    // and "1.5e+3x" gives 1500.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        size_t exponentEnd = skipDigits(text, j);
        if (exponentEnd > j)
            i = exponentEnd;
    }
    // strtod in the C locale: GTK sets the process locale from the environment, and the
    // prefix holds nothing but a decimal number, so no hexadecimal or "inf" can sneak in.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The copy gives strtod a null-terminated string that ends exactly where the scan stopped,
    // which a string_view slice cannot do.
    std::string prefix(text.substr(start, i - start));
    return cLocale ? strtod_l(prefix.c_str(), nullptr, cLocale) : std::strtod(prefix.c_str(), nullptr);
}

// The integer at the start of the text after white space, else 0; absent on overflow.
std::optional<int64_t> integerFromText(std::string_view text)
{
    // Text after the digits is ignored, so "42px" gives 42, while "abc" gives 0 rather than no
    // value.
    size_t i = skipWhiteSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t end = skipDigits(text, i);
    if (end == i)
        return int64_t { 0 };
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, magnitude);
    (void)ptr;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The magnitude is read unsigned, and negatives may go one higher. That lets
    // "-9223372036854775808" fit. It maps straight to the minimum because negating it as int64_t
    // would overflow. More digits than uint64_t holds make from_chars fail, which also gives no
    // value.
    if (ec != std::errc() || magnitude > maxPositive + (negative ? 1 : 0))
        return std::nullopt;
    if (negative)
        return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// A number's integral part toward zero; absent when it is not finite or beyond 64 bits.
std::optional<int64_t> integerFromNumber(const Value& number)
{
    // Booleans give 1 or 0 here instead of failing.
    if (auto b = number.asBool(); number.isBool())
        return int64_t { *b ? 1 : 0 };
    if (number.isInteger())
        return number.asInteger();
    double d = *number.asDouble();
    if (!std::isfinite(d))
        return std::nullopt;
    d = std::trunc(d);
    // The upper bound 2^63 is exclusive because 2^63 does not fit in int64_t, while -2^63 is exact
    // and fits. So 9.3e18 is refused, and -7.9 truncates to -7.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

std::string textFromNumber(const Value& number)
{
    if (number.isBool())
        return *number.asBool() ? "1" : "0";
    if (number.isInteger())
        return std::to_string(*number.asInteger());
    double d = *number.asDouble();
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(d);
}

// Reads one object's members from a dictionary in declaration order; the first failure
// stops the rest.
class MemberReader {
public:
    // For a value that is not a dictionary, the error is set at once and m_map stays null. Every
    // later call then stops in present before touching the map. Required keys that are absent or
    // null are gathered, in list order, into one error such as "missing required keys:
    // articleReference, title". That error outranks any type error in later members.
    MemberReader(const Value& value, std::initializer_list<const char*> required)
    {
        m_map = value.asMap();
        if (!m_map) {
            m_error = modelError({}, std::string("expected a dictionary, got ") + platform::core::typeName(value.type()));
            return;
        }
        std::string missing;
        for (auto* key : required) {
            auto* member = value.find(key);
            if (!member || member->isNull())
                missing += (missing.empty() ? "" : ", ") + std::string(key);
        }
        if (!missing.empty())
            m_error = modelError({}, "missing required keys: " + missing);
    }

    // An absent or null member leaves out unchanged. A number is turned into text, and anything
    // else stops the reader.
    void text(const char* key, std::optional<std::string>& out)
    {
        auto* value = present(key);
        if (!value)
            return;
        if (auto* s = value->asString())
            out = *s;
        else if (value->isNumber())
            out = textFromNumber(*value);
        else
            fail(key, "expected text");
    }

    // Text is read leniently through numberFromText, so "abc" becomes 0 rather than an error.
    // Numeric values are kept as they came, integer or double.
    void number(const char* key, std::optional<Value>& out)
    {
        auto* value = present(key);
        if (!value)
            return;
        if (auto* s = value->asString())
            out = Value(numberFromText(*s));
        else if (value->isNumber())
            out = *value;
        else
            fail(key, "expected a number");
    }

    // Unlike number, a value beyond int64_t fails the read. "99999999999999999999" or 1e300 gives
    // "integer out of range", a list or map gives "expected an integer", and an absent member
    // leaves out at its default.
    void integer(const char* key, int64_t& out)
    {
        auto* value = present(key);
        if (!value)
            return;
        std::optional<int64_t> integer;
        if (auto* s = value->asString())
            integer = integerFromText(*s);
        else if (value->isNumber())
            integer = integerFromNumber(*value);
        if (integer)
            out = *integer;
        else
            fail(key, value->isString() || value->isNumber() ? "integer out of range" : "expected an integer");
    }

    // allowList: whether a non-empty list is held as received (free-form members) or refused.
    void dictionary(const char* key, std::optional<Value>& out, bool allowList = true)
    {
        auto* value = present(key);
        if (!value)
            return;
        // An empty list is stored as an empty dictionary whatever allowList says, so
        // allowList=false refuses only non-empty lists.
        if (value->isMap())
            out = *value;
        else if (auto* list = value->asList(); list && list->empty())
            out = Value(Value::Map {});
        else if (value->isList() && allowList)
            out = *value;
        else
            fail(key, "expected a dictionary");
    }

    // A nested model that fails stops the reader only when it is required, and its error then gets
    // key as the first step of its path. An optional one that fails is dropped, and out keeps its
    // earlier value.
    template<typename T>
    void model(const char* key, std::shared_ptr<T>& out, bool required)
    {
        auto* value = present(key);
        if (!value)
            return;
        auto parsed = T::parse(*value);
        if (parsed)
            out = std::move(parsed.value());
        else if (required)
            m_error = nestedError(key, parsed.error());
    }

    // Elements that are neither lists nor dictionaries are skipped without an error. Items come
    // out depth-first, so [[a, b], c] yields a, b, c. A failing dictionary stops the reader with a
    // path such as "articles[1][0]", for the first item inside the second element's list, and out
    // is then left unchanged.
    template<typename T>
    void modelList(const char* key, std::optional<std::vector<std::shared_ptr<T>>>& out)
    {
        auto* value = present(key);
        if (!value)
            return;
        if (!value->isList())
            return fail(key, "expected a list");
        std::vector<std::shared_ptr<T>> items;
        // Nested lists are flattened in place; an explicit stack keeps deep nesting off the
        // call stack.
        struct Level {
            const Value::List* list;
            size_t next;
            std::string path;
        };
        std::vector<Level> stack { { value->asList(), 0, key } };
        while (!stack.empty()) {
            // The reference is fetched again on each turn because push_back below can move the
            // stack's storage. It is not used after the push.
            auto& level = stack.back();
            if (level.next == level.list->size()) {
                stack.pop_back();
                continue;
            }
            // next is advanced before any push, so when an inner list is finished and popped, this
            // level resumes after the element that held it.
            size_t index = level.next++;
            auto& element = (*level.list)[index];
            std::string path = level.path + "[" + std::to_string(index) + "]";
            if (auto* inner = element.asList()) {
                stack.push_back({ inner, 0, std::move(path) });
            } else if (element.isMap()) {
                auto parsed = T::parse(element);
                if (!parsed) {
                    m_error = nestedError(path, parsed.error());
                    return;
                }
                items.push_back(std::move(parsed.value()));
            }
        }
        out = std::move(items);
    }

    // A partly filled object is discarded whenever any read failed.
    template<typename T>
    Result<std::shared_ptr<T>> finish(std::shared_ptr<T> object)
    {
        if (m_error)
            return *m_error;
        return object;
    }

private:
    // Every read goes through here, so once m_error is set, all later members are skipped. A null
    // member counts as absent.
    const Value* present(const char* key)
    {
        if (m_error)
            return nullptr;
        auto found = m_map->find(key);
        return found != m_map->end() && !found->second.isNull() ? &found->second : nullptr;
    }

    void fail(const char* key, const char* reason) { m_error = modelError(key, reason); }

    const Value::Map* m_map { nullptr };
    std::optional<Error> m_error;
};

// Absent text writes a default Value rather than leaving the key out, so each member that
// writeMembers names appears in the map.
Value write(const std::optional<std::string>& text)
{
    return text ? Value(*text) : Value();
}

Value write(const std::optional<Value>& value)
{
    if (!value)
        return {};
    // Integral doubles go out without a fraction, as the platform's JSON writer spells them.
    if (auto d = value->asDouble(); value->isDouble() && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0)
        return Value(static_cast<int64_t>(*d));
    return *value;
}

Value write(int64_t integer)
{
    return Value(integer);
}

template<typename T>
Value write(const std::shared_ptr<T>& object)
{
    return object ? object->toValue() : Value();
}

// An absent list writes a default Value, an empty one writes an empty list, and null items write
// default Values in their places.
template<typename T>
Value write(const std::optional<std::vector<std::shared_ptr<T>>>& list)
{
    if (!list)
        return {};
    Value::List out;
    out.reserve(list->size());
    for (auto& item : *list)
        out.push_back(write(item));
    return Value(std::move(out));
}

void escapeLineSeparators(std::string& text)
{
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; in JSON text they can only sit inside strings.
    std::string out;
    size_t from = 0;
    for (size_t i = text.find("\xE2\x80"); i != std::string::npos; i = text.find("\xE2\x80", i + 1)) {
        if (i + 2 >= text.size() || (text[i + 2] != '\xA8' && text[i + 2] != '\xA9'))
            continue;
        out.append(text, from, i - from);
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        from = i + 3;
    }
    if (from == 0)
        return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}

// "properties" goes in first, and writeMembers then adds the subclass's own keys to the same map.
Value QoBaseObject::toValue() const
{
    Value::Map members;
    members.emplace("properties", write(properties));
    writeMembers(members);
    return Value(std::move(members));
}

std::string QoBaseObject::toJSONString() const
{
    std::string text = toValue().toJSONString();
    escapeLineSeparators(text);
    return text;
}

// The field's own name is the JSON key, so renaming a field changes what is written.
// insert_or_assign replaces an entry that already has that name.
#define NV_MEMBER(name) members.insert_or_assign(#name, write(name))

Result<std::shared_ptr<QoArticle>> QoArticle::parse(const Value& value)
{
    // A missing or null title is reported as a missing key even when author has a wrong type,
    // because the key check runs first and later reads then do nothing.
    MemberReader reader(value, { "articleReference", "title" });
    auto object = std::make_shared<QoArticle>();
    reader.dictionary("properties", object->properties);
    reader.text("articleReference", object->articleReference);
    reader.text("title", object->title);
    reader.text("author", object->author);
    reader.number("percentageInView", object->percentageInView);
    reader.number("wordCount", object->wordCount);
    return reader.finish(std::move(object));
}

void QoArticle::writeMembers(Value::Map& members) const
{
    NV_MEMBER(articleReference);
    NV_MEMBER(title);
    NV_MEMBER(author);
    NV_MEMBER(percentageInView);
    NV_MEMBER(wordCount);
}

Result<std::shared_ptr<QoPage>> QoPage::parse(const Value& value)
{
    // articles must be present, but elements that are not dictionaries or lists are dropped. So
    // "articles": [1, 2] parses to an empty list.
    MemberReader reader(value, { "pageReference", "pagePosition", "section", "articles" });
    auto object = std::make_shared<QoPage>();
    reader.dictionary("properties", object->properties);
    reader.text("pageReference", object->pageReference);
    reader.integer("pagePosition", object->pagePosition);
    reader.text("section", object->section);
    reader.text("thumbnailURL", object->thumbnailURL);
    reader.number("percentageInView", object->percentageInView);
    reader.modelList("articles", object->articles);
    return reader.finish(std::move(object));
}

void QoPage::writeMembers(Value::Map& members) const
{
    NV_MEMBER(pageReference);
    NV_MEMBER(pagePosition);
    NV_MEMBER(section);
    NV_MEMBER(thumbnailURL);
    NV_MEMBER(percentageInView);
    NV_MEMBER(articles);
}

Result<std::shared_ptr<QoPublication>> QoPublication::parse(const Value& value)
{
    MemberReader reader(value, { "publicationReference", "publicationName", "pages" });
    auto object = std::make_shared<QoPublication>();
    reader.dictionary("properties", object->properties);
    reader.text("publicationReference", object->publicationReference);
    reader.text("publicationName", object->publicationName);
    reader.text("format", object->format);
    reader.text("type", object->type);
    reader.modelList("pages", object->pages);
    return reader.finish(std::move(object));
}

void QoPublication::writeMembers(Value::Map& members) const
{
    NV_MEMBER(publicationReference);
    NV_MEMBER(publicationName);
    NV_MEMBER(format);
    NV_MEMBER(type);
    NV_MEMBER(pages);
}

Result<std::shared_ptr<QoBundle>> QoBundle::parse(const Value& value)
{
    // publication is checked twice. Absence fails the key check, and a present but invalid one
    // fails the whole bundle because model is called with required set.
    MemberReader reader(value, { "bundleReference", "bundleDateTime", "bundleName", "editionName", "publication" });
    auto object = std::make_shared<QoBundle>();
    reader.dictionary("properties", object->properties);
    reader.text("bundleReference", object->bundleReference);
    reader.text("bundleDateTime", object->bundleDateTime);
    reader.text("bundleName", object->bundleName);
    reader.text("editionName", object->editionName);
    reader.text("productName", object->productName);
    reader.model("publication", object->publication, true);
    return reader.finish(std::move(object));
}

void QoBundle::writeMembers(Value::Map& members) const
{
    NV_MEMBER(bundleReference);
    NV_MEMBER(bundleDateTime);
    NV_MEMBER(bundleName);
    NV_MEMBER(editionName);
    NV_MEMBER(productName);
    NV_MEMBER(publication);
}

Result<std::shared_ptr<QoEventData>> QoEventData::parse(const Value& value)
{
    // With no required keys, any dictionary parses. A bundle that fails to parse is dropped,
    // leaving bundle null instead of failing the event.
    MemberReader reader(value, {});
    auto object = std::make_shared<QoEventData>();
    reader.dictionary("properties", object->properties);
    reader.model("bundle", object->bundle, false);
    return reader.finish(std::move(object));
}

void QoEventData::writeMembers(Value::Map& members) const
{
    NV_MEMBER(bundle);
}

Result<std::shared_ptr<QoUserData>> QoUserData::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoUserData>();
    reader.dictionary("properties", object->properties);
    reader.text("userReference", object->userReference);
    reader.text("type", object->type);
    return reader.finish(std::move(object));
}

void QoUserData::writeMembers(Value::Map& members) const
{
    NV_MEMBER(userReference);
    NV_MEMBER(type);
}

Result<std::shared_ptr<QoInternetConnectivity>> QoInternetConnectivity::parse(const Value& value)
{
    // Each reading accepts a number or numeric text, so "1" and 1 read alike, while "yes" reads as
    // 0.
    MemberReader reader(value, {});
    auto object = std::make_shared<QoInternetConnectivity>();
    reader.dictionary("properties", object->properties);
    reader.number("wifi", object->wifi);
    reader.number("mobile", object->mobile);
    reader.number("internet", object->internet);
    return reader.finish(std::move(object));
}

void QoInternetConnectivity::writeMembers(Value::Map& members) const
{
    NV_MEMBER(wifi);
    NV_MEMBER(mobile);
    NV_MEMBER(internet);
}

Result<std::shared_ptr<QoDeviceState>> QoDeviceState::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoDeviceState>();
    reader.dictionary("properties", object->properties);
    reader.number("battery", object->battery);
    reader.text("physicalDeviceOrientation", object->physicalDeviceOrientation);
    reader.number("freespace", object->freespace);
    return reader.finish(std::move(object));
}

void QoDeviceState::writeMembers(Value::Map& members) const
{
    NV_MEMBER(battery);
    NV_MEMBER(physicalDeviceOrientation);
    NV_MEMBER(freespace);
}

Result<std::shared_ptr<QoLocation>> QoLocation::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoLocation>();
    reader.dictionary("properties", object->properties);
    reader.number("longitude", object->longitude);
    reader.number("latitude", object->latitude);
    return reader.finish(std::move(object));
}

void QoLocation::writeMembers(Value::Map& members) const
{
    NV_MEMBER(longitude);
    NV_MEMBER(latitude);
}

Result<std::shared_ptr<QoAppContext>> QoAppContext::parse(const Value& value)
{
    // Each nested part is optional. One that fails to parse is dropped without an error, so a bad
    // location leaves location null and keeps the rest.
    MemberReader reader(value, {});
    auto object = std::make_shared<QoAppContext>();
    reader.dictionary("properties", object->properties);
    reader.model("internetConnectivity", object->internetConnectivity, false);
    reader.model("deviceState", object->deviceState, false);
    reader.model("location", object->location, false);
    return reader.finish(std::move(object));
}

void QoAppContext::writeMembers(Value::Map& members) const
{
    NV_MEMBER(internetConnectivity);
    NV_MEMBER(deviceState);
    NV_MEMBER(location);
}

Result<std::shared_ptr<QoApp>> QoApp::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoApp>();
    reader.dictionary("properties", object->properties);
    reader.text("appName", object->appName);
    reader.text("appVersion", object->appVersion);
    reader.text("appInstanceReference", object->appInstanceReference);
    return reader.finish(std::move(object));
}

void QoApp::writeMembers(Value::Map& members) const
{
    NV_MEMBER(appName);
    NV_MEMBER(appVersion);
    NV_MEMBER(appInstanceReference);
}

Result<std::shared_ptr<QoDevice>> QoDevice::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoDevice>();
    reader.dictionary("properties", object->properties);
    reader.text("os", object->os);
    reader.text("brand", object->brand);
    reader.text("model", object->model);
    reader.number("screenWidth", object->screenWidth);
    reader.number("screenHeight", object->screenHeight);
    reader.text("deviceType", object->deviceType);
    return reader.finish(std::move(object));
}

void QoDevice::writeMembers(Value::Map& members) const
{
    NV_MEMBER(os);
    NV_MEMBER(brand);
    NV_MEMBER(model);
    NV_MEMBER(screenWidth);
    NV_MEMBER(screenHeight);
    NV_MEMBER(deviceType);
}

Result<std::shared_ptr<QoDeviceContext>> QoDeviceContext::parse(const Value& value)
{
    MemberReader reader(value, {});
    auto object = std::make_shared<QoDeviceContext>();
    reader.dictionary("properties", object->properties);
    reader.model("app", object->app, false);
    reader.model("appContext", object->appContext, false);
    reader.model("device", object->device, false);
    return reader.finish(std::move(object));
}

void QoDeviceContext::writeMembers(Value::Map& members) const
{
    NV_MEMBER(app);
    NV_MEMBER(appContext);
    NV_MEMBER(device);
}

Result<std::shared_ptr<QoJsMessageObject>> QoJsMessageObject::parse(const Value& value)
{
    // An empty list given as payload still becomes an empty dictionary. Only a non-empty list
    // fails the message.
    MemberReader reader(value, { "message" });
    auto object = std::make_shared<QoJsMessageObject>();
    reader.dictionary("properties", object->properties);
    reader.text("message", object->message);
    // Code that handles a message reads keys from its payload: a list never gets there.
    reader.dictionary("payload", object->payload, false);
    return reader.finish(std::move(object));
}

void QoJsMessageObject::writeMembers(Value::Map& members) const
{
    NV_MEMBER(message);
    NV_MEMBER(payload);
}

#undef NV_MEMBER

}
