/*
 * Implements the byte-level text conversions declared in the header on top of a few private
 * helpers. decodeUTF8 is the single UTF-8 reader. Validation, repair, UTF-16 conversion and
 * Latin-1 conversion all walk the input by the length it reports, so an invalid run is skipped as
 * one unit. appendUTF8 is the matching writer for UTF-16 and Latin-1 input. The three base64
 * decoders differ only in which characters and padding they accept; each turns its input into
 * sextets and hands them to base64FromSextets. Percent decoding feeds pathFromFileURL, and
 * hexDigitValue serves the hex, percent and scanning code alike.
 */
#include "platform/core/Strings.h"

#include <limits>

namespace platform::core {

namespace {

// Result of reading one sequence: the code point when valid, and in every case a length of at
// least one byte, so callers that advance by it always make progress.
struct DecodedSequence {
    char32_t codePoint { 0 };
    size_t length { 1 };
    bool valid { false };
};

// Decodes the sequence at `offset` following the well-formed byte sequences of Unicode
// (Table 3-7). An invalid sequence reports the length of its maximal subpart.
DecodedSequence decodeUTF8(std::string_view s, size_t offset)
{
    // Callers keep offset below s.size(); every caller's loop condition ensures it.
    auto lead = static_cast<unsigned char>(s[offset]);
    if (lead < 0x80)
        return { lead, 1, true };

    size_t continuations = 0;
    // low and high bound only the first continuation byte. For leads E0, ED, F0 and F4 that range
    // is narrowed to exclude overlong forms, surrogates and values past U+10FFFF; later
    // continuations are checked against the full 80..BF range, which the loop restores.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t codePoint = 0;
    // Leads C0 and C1 (which could only start overlong two-byte forms), F5 to FF, and bare
    // continuation bytes 80 to BF all reach the final branch as a one-byte invalid sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return { 0, 1, false };
    }

    for (size_t n = 1; n <= continuations; ++n) {
        // A sequence cut off by the end of input reports n, the bytes seen so far, so E2 82 at the
        // end is one invalid unit of length 2.
        if (offset + n >= s.size())
            return { 0, n, false };
        auto byte = static_cast<unsigned char>(s[offset + n]);
        // A byte out of range is not consumed: for E2 82 41 the length is 2, and the 41 is decoded
        // next on its own.
        if (byte < low || byte > high)
            return { 0, n, false };
        // Each continuation adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return { codePoint, continuations + 1, true };
}

void appendUTF8(std::string& out, char32_t codePoint)
{
    // Picks the shortest form by range. Every caller in this file passes at most U+10FFFF: a
    // Latin-1 byte, a UTF-16 unit outside the surrogates, U+FFFD, or a joined surrogate pair.
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // Example: U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of base64Alphabet. Anything else, including '=', '-' and '_', maps to -1, which the
// decoders use to refuse or skip the character.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Packs whole groups of four sextets into three bytes and a final group of two or three
// sextets into one or two bytes, dropping the unused low bits.
std::string base64FromSextets(const std::vector<uint8_t>& sextets)
{
    std::string out;
    // Four sextets make three bytes; the extra two cover a final partial group.
    out.reserve(sextets.size() / 4 * 3 + 2);
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint8_t sextet : sextets) {
        // Only the lowest 14 bits of the accumulator are ever read, because bits drops below 8
        // after each output, so bits shifted out of the 32-bit value do not matter. Example: Z, m,
        // 8 (25, 38, 60) emit 'f' after the second sextet and 'o' after the third, leaving 2
        // unused bits.
        accumulator = (accumulator << 6) | sextet;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

int hexValue(char c)
{
    return hexDigitValue(c);
}

bool isUnreserved(unsigned char c)
{
    // The unreserved set that percentEncode never escapes.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b)
{
    // Comparing sizes first skips building the two lowered copies when the lengths differ.
    return a.size() == b.size() && toLower(a) == toLower(b);
}

template<typename Integer>
std::optional<Integer> scanHex(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && isWhitespace(s[i]))
        ++i;
    // The prefix is taken only when a hex digit follows it. So "0xg" leaves i at the '0' and reads
    // 0, and "0x" alone also reads 0.
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hexValue(s[i + 2]) >= 0)
        i += 2;
    if (i >= s.size() || hexValue(s[i]) < 0)
        return std::nullopt;

    constexpr Integer maximum = std::numeric_limits<Integer>::max();
    Integer value = 0;
    bool overflowed = false;
    for (; i < s.size(); ++i) {
        int digit = hexValue(s[i]);
        if (digit < 0)
            break;
        // A digit still fits while value is at most maximum >> 4: for uint32_t, 0x0FFFFFFF still
        // becomes 0xFFFFFFFF, and one more digit overflows. After an overflow the loop keeps
        // consuming digits, and the result saturates at the maximum.
        if (value > (maximum >> 4))
            overflowed = true;
        else
            value = static_cast<Integer>((value << 4) | static_cast<Integer>(digit));
    }
    return overflowed ? maximum : value;
}

}

bool isValidUTF8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        auto decoded = decodeUTF8(s, i);
        if (!decoded.valid)
            return false;
        i += decoded.length;
    }
    return true;
}

std::string toValidUTF8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto decoded = decodeUTF8(s, i);
        // A valid sequence is copied byte for byte, so valid input comes back identical. Each
        // invalid unit reported by decodeUTF8 becomes one replacement character.
        if (decoded.valid)
            out.append(s.substr(i, decoded.length));
        else
            out += "\xEF\xBF\xBD";
        i += decoded.length;
    }
    return out;
}

std::u16string utf8ToUTF16(std::string_view s)
{
    std::u16string out;
    // One unit per input byte is an upper bound: 1-, 2- and 3-byte sequences give one unit, and
    // 4-byte sequences give two.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto decoded = decodeUTF8(s, i);
        char32_t codePoint = decoded.valid ? decoded.codePoint : 0xFFFD;
        i += decoded.length;
        // Above U+FFFF the code point becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving D83D then DE00.
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            out += static_cast<char16_t>(codePoint);
        }
    }
    return out;
}

std::string utf16ToUTF8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t unit = s[i];
        // A high surrogate joins only a directly following low surrogate. A lone or reversed
        // surrogate falls to the next branch and becomes U+FFFD, consuming one unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, unit);
        }
    }
    return out;
}

std::string latin1ToUTF8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        appendUTF8(out, static_cast<unsigned char>(c));
    return out;
}

std::optional<std::string> utf8ToLatin1(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto decoded = decodeUTF8(s, i);
        // Any invalid sequence, or any code point above U+00FF, makes the whole result absent; no
        // partial output is returned.
        if (!decoded.valid || decoded.codePoint > 0xFF)
            return std::nullopt;
        out += static_cast<char>(decoded.codePoint);
        i += decoded.length;
    }
    return out;
}

bool isASCII(std::string_view s)
{
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

std::string base64Encode(std::string_view bytes)
{
    // One pass over a pre-sized text: the reply of a large read is built here, so no
    // per-character appends and no reallocation.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    // Every 3 input bytes give 4 characters, and a final 1 or 2 bytes give one more group. The
    // text starts filled with '=', so the padding positions need no writes.
    const size_t whole = bytes.size() / 3;
    const size_t remaining = bytes.size() - whole * 3;
    std::string text((whole + (remaining ? 1 : 0)) * 4, '=');
    char* out = text.data();
    const char* alphabet = base64Alphabet.data();
    for (size_t group = 0; group < whole; ++group, in += 3, out += 4) {
        uint32_t bits = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        out[0] = alphabet[bits >> 18];
        out[1] = alphabet[(bits >> 12) & 0x3F];
        out[2] = alphabet[(bits >> 6) & 0x3F];
        out[3] = alphabet[bits & 0x3F];
    }
    if (remaining) {
        // A 1-byte tail writes two characters and keeps "==", and a 2-byte tail writes three and
        // keeps "=": "f" gives "Zg==" and "fo" gives "Zm8=".
        uint32_t bits = (uint32_t(in[0]) << 16) | (remaining == 2 ? uint32_t(in[1]) << 8 : 0);
        out[0] = alphabet[bits >> 18];
        out[1] = alphabet[(bits >> 12) & 0x3F];
        if (remaining == 2)
            out[2] = alphabet[(bits >> 6) & 0x3F];
    }
    return text;
}

std::optional<std::string> base64DecodeStrict(std::string_view s)
{
    if (s.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    // Padding is counted from the last two characters only. An '=' anywhere else is not in the
    // alphabet and is refused by the loop below. The empty string decodes to an empty result.
    if (!s.empty() && s.back() == '=')
        padding = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;

    std::vector<uint8_t> sextets;
    sextets.reserve(s.size());
    for (size_t i = 0; i < s.size() - padding; ++i) {
        int value = base64Value(s[i]);
        if (value < 0)
            return std::nullopt;
        sextets.push_back(static_cast<uint8_t>(value));
    }
    // "==" leaves 4 unused bits in the last sextet, "=" leaves 2.
    if (padding > 0) {
        // For "Zh==", h is 33, whose low four bits are 0001, so the text is refused; "Zg==" (g is
        // 32) decodes to "f".
        uint8_t unusedMask = padding == 2 ? 0x0F : 0x03;
        if (sextets.back() & unusedMask)
            return std::nullopt;
    }
    return base64FromSextets(sextets);
}

std::optional<std::string> base64DecodeValidated(std::string_view s)
{
    size_t data = 0;
    // data ends at the first character outside the alphabet; everything after it must be '='.
    while (data < s.size() && base64Value(s[data]) >= 0)
        ++data;
    size_t padding = s.size() - data;
    // A text of padding alone, such as "==", is refused.
    if (s.find_first_not_of('=', data) != std::string_view::npos || (data == 0 && padding > 0))
        return std::nullopt;
    size_t leftover = data % 4;
    // "Zg==" (leftover 2, padding 2) and "Zm8=" (leftover 3, padding 1) are accepted, "Zg=" is
    // refused, and "Zm9v==" is accepted because its padding follows a whole group.
    if (leftover == 1 || (leftover == 2 && padding != 2) || (leftover == 3 && padding != 1))
        return std::nullopt;
    std::vector<uint8_t> sextets;
    sextets.reserve(data);
    for (size_t i = 0; i < data; ++i)
        sextets.push_back(static_cast<uint8_t>(base64Value(s[i])));
    return base64FromSextets(sextets);
}

std::optional<std::string> base64DecodeLenient(std::string_view s)
{
    std::vector<uint8_t> sextets;
    sextets.reserve(s.size());
    // Characters outside the alphabet, such as white space and line breaks, are dropped silently,
    // and the first '=' ends decoding even if data follows it.
    for (char c : s) {
        if (c == '=')
            break;
        int value = base64Value(c);
        if (value >= 0)
            sextets.push_back(static_cast<uint8_t>(value));
    }
    // One leftover sextet holds only six bits, less than a byte. Two or three leftover sextets
    // give one or two bytes, as "Zg" gives "f".
    if (sextets.size() % 4 == 1)
        return std::nullopt;
    return base64FromSextets(sextets);
}

std::string percentEncode(std::string_view s, std::string_view allowedExtra)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto byte = static_cast<unsigned char>(c);
        // Example: a space becomes "%20", the UTF-8 bytes of é (C3 A9) become "%C3%A9", and '%'
        // itself becomes "%25" unless allowedExtra holds it.
        if (isUnreserved(byte) || allowedExtra.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string percentEncodePath(std::string_view s)
{
    return percentEncode(s, urlPathAllowedCharacters);
}

std::string percentEncodeQueryValue(std::string_view s)
{
    return percentEncode(s, urlQueryValueAllowedCharacters);
}

std::optional<std::string> percentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Every byte other than '%' is copied, including '+', so form-encoded spaces are not
        // turned into spaces.
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both hex digits must lie inside the string, so a "%4" or "%" at the end is refused.
        if (i + 2 >= s.size())
            return std::nullopt;
        int high = hexValue(s[i + 1]);
        int low = hexValue(s[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>((high << 4) | low);
        i += 2;
    }
    return out;
}

std::string fileURLFromPath(std::string_view absolutePath)
{
    std::string url = "file://";
    if (!hasPrefix(absolutePath, "/"))
        url += '/';
    url += percentEncodePath(absolutePath);
    return url;
}

std::optional<std::string> pathFromFileURL(std::string_view url)
{
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size() || !equalsIgnoringASCIICase(url.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    // Query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
    // path.
    if (auto end = rest.find_first_of("?#"); end != std::string_view::npos)
        rest = rest.substr(0, end);

    if (hasPrefix(rest, "//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equalsIgnoringASCIICase(host, "localhost"))
            return std::nullopt;
        if (slash == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!hasPrefix(rest, "/"))
        return std::nullopt;

    // A decoded NUL is refused, because anything that passes the path on as a C string would see
    // it end there.
    auto path = percentDecode(rest);
    if (!path || path->find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

std::optional<uint32_t> scanHexUInt32(std::string_view s)
{
    return scanHex<uint32_t>(s);
}

std::optional<uint64_t> scanHexUInt64(std::string_view s)
{
    return scanHex<uint64_t>(s);
}

std::string hexEncode(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::optional<std::string> hexDecode(std::string_view s)
{
    // Each byte needs two digits, so an odd length is refused before any work; "4a" and "4A" both
    // give the byte 0x4A.
    if (s.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int high = hexValue(s[i]);
        int low = hexValue(s[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix)
{
    return s.starts_with(prefix);
}

bool hasSuffix(std::string_view s, std::string_view suffix)
{
    return s.ends_with(suffix);
}

std::string toLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Example: "a,,b" split on ',' gives "a", "", "b", and a trailing separator adds an empty last
// field.
std::vector<std::string> split(std::string_view s, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t end = s.find(separator, start);
        if (end == std::string_view::npos) {
            fields.emplace_back(s.substr(start));
            return fields;
        }
        fields.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view trimWhitespace(std::string_view s)
{
    while (!s.empty() && isWhitespace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isWhitespace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool containsControlLineBreakOrNul(std::string_view s)
{
    // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would
    // end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string quotedForMessage(std::string_view text, size_t longest)
{
    static const char digits[] = "0123456789abcdef";
    std::string result = "'";
    auto escape = [&](unsigned char c) {
        result += "\\x";
        result += digits[c >> 4];
        result += digits[c & 0xf];
    };
    // The cut counts bytes, and "..." is appended only when text is longer than longest.
    auto shown = text.substr(0, longest);
    for (size_t i = 0; i < shown.size(); ++i) {
        auto c = static_cast<unsigned char>(shown[i]);
        // U+0080 to U+009F, the C1 controls, as UTF-8: terminals take U+009B as the start
        // of an escape sequence just as ESC [.
        auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
        // C2 followed by 80..9F is a C1 control in UTF-8, and both bytes are escaped, so U+009B
        // shows as \xc2\x9b. A C2 that is the last shown byte sees next as 0 and is copied as it
        // is.
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            escape(c);
            escape(next);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else {
            result += char(c);
        }
    }
    if (text.size() > longest)
        result += "...";
    return result + "'";
}

// Accepts both letter cases. Every hex reader in this file reaches it through hexValue.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}
