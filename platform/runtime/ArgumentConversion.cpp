/*
 * Supports the script argument conversions: a type name for messages, a strict parser for zoned
 * timestamps, a milliseconds-to-wall-time conversion limited to the clock's range, and a color
 * parser for hex strings and r/g/b/a maps. The date parser walks the text with a cursor `at` that
 * the two helpers advance only when they succeed.
 */
#include "platform/runtime/ArgumentConversion.h"

#include "platform/core/Strings.h"

#include <algorithm>
#include <chrono>

namespace platform::runtime {

using core::Value;

// A foreign argument's value is null, so its JavaScript name is what identifies it.
const char* ScriptArgument::typeName() const
{
    if (jsType)
        return jsType;
    return core::typeName(value.type());
}

namespace {

// Reads exactly `count` decimal digits; on failure neither `at` nor `out` changes. With at most
// four digits, `value` cannot overflow.
bool readDigits(std::string_view text, size_t& at, size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    out = value;
    return true;
}

bool expect(std::string_view text, size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}


}

// Every field is fixed width and the milliseconds and zone are required, so text such as
// "…T10:00:00Z" without ".SSS" is absent.
std::optional<core::WallTime> parseScriptDate(std::string_view text)
{
    using namespace std::chrono;
    size_t at = 0;
    int y, mo, d, h, mi, s, ms;
    if (!readDigits(text, at, 4, y) || !expect(text, at, '-') || !readDigits(text, at, 2, mo) || !expect(text, at, '-')
        || !readDigits(text, at, 2, d) || !expect(text, at, 'T') || !readDigits(text, at, 2, h) || !expect(text, at, ':')
        || !readDigits(text, at, 2, mi) || !expect(text, at, ':') || !readDigits(text, at, 2, s) || !expect(text, at, '.')
        || !readDigits(text, at, 3, ms))
        return std::nullopt;
    // Second 60 is refused; `date.ok()` then catches impossible days, such as day 31 of month 4.
    if (h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    year_month_day date { year { y }, month { unsigned(mo) }, day { unsigned(d) } };
    if (!date.ok())
        return std::nullopt;

    int offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int oh, om;
        if (!readDigits(text, at, 2, oh))
            return std::nullopt;
        // The colon is optional, so "+05:30" and "+0530" both give offsetMinutes 330, which is
        // subtracted to reach UTC.
        if (at < text.size() && text[at] == ':')
            ++at;
        if (!readDigits(text, at, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // Any text after the zone makes the whole string invalid.
    if (at != text.size())
        return std::nullopt;

    auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
    return time_point_cast<system_clock::duration>(local - minutes(offsetMinutes));
}

std::optional<core::WallTime> wallTimeFromMilliseconds(double milliseconds)
{
    using namespace std::chrono;
    // The clock's nanoseconds reach about 292 years either side of 1970.
    constexpr double limit = 9.2e12;
    // The limit is about 292 years in milliseconds, just inside that range.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > limit)
        return std::nullopt;
    return core::WallTime(duration_cast<system_clock::duration>(duration<double, std::milli>(milliseconds)));
}

std::optional<graphics::Color> parseColor(const Value& value)
{
    if (auto* text = value.asString()) {
        std::string_view hex = *text;
        if (hex.empty() || hex[0] != '#')
            return std::nullopt;
        hex.remove_prefix(1);
        unsigned components[4] = { 0, 0, 0, 255 };
        if (hex.size() == 3) {
            for (size_t i = 0; i < 3; ++i) {
                int digit = core::hexDigitValue(hex[i]);
                if (digit < 0)
                    return std::nullopt;
                // Multiplying by 17 repeats the digit, so "a" becomes 0xaa, 170.
                components[i] = unsigned(digit * 17);
            }
        } else if (hex.size() == 6 || hex.size() == 8) {
            // Eight digits fill the alpha component; with six it stays 255.
            for (size_t i = 0; i < hex.size() / 2; ++i) {
                int high = core::hexDigitValue(hex[2 * i]), low = core::hexDigitValue(hex[2 * i + 1]);
                if (high < 0 || low < 0)
                    return std::nullopt;
                components[i] = unsigned(high * 16 + low);
            }
        } else {
            return std::nullopt;
        }
        return graphics::Color::fromRGBA8(components[0], components[1], components[2], components[3]);
    }
    if (value.isMap()) {
        // "r", "g" and "b" must be present and alpha defaults to 1. Booleans are refused even
        // though they read as numbers, and values are clamped, so 1.5 becomes 1.
        double parts[4] = { 0, 0, 0, 1 };
        const char* names[4] = { "r", "g", "b", "a" };
        for (int i = 0; i < 4; ++i) {
            const Value* member = value.find(names[i]);
            if (!member) {
                if (i < 3)
                    return std::nullopt;
                continue;
            }
            auto number = member->asDouble();
            if (!number || !std::isfinite(*number) || member->isBool())
                return std::nullopt;
            parts[i] = std::clamp(*number, 0.0, 1.0);
        }
        return graphics::Color { parts[0], parts[1], parts[2], parts[3] };
    }
    return std::nullopt;
}

}
