/*
 * Exercises the platform/core string helpers with table-driven gtest cases: UTF-8 validation and
 * repair, UTF-16 and Latin-1 conversion, ASCII checks, Base64, percent escaping, file URLs, hex
 * scanning and small text utilities. Several tests pair an encoder with its decoder and check that
 * every byte value survives the round trip, with allBytes as the input. encodeAnyCodePoint builds
 * UTF-8 with no checks, so surrogates and values above U+10FFFF can be given to isValidUTF8.
 * Failure messages print hexEncode of the input, which keeps unprintable bytes readable in the
 * log.
 */
#include "platform/core/Strings.h"

#include <gtest/gtest.h>

#include <limits>

using namespace platform::core;
using namespace std::string_literals;

namespace {

// The UTF-8 form of the replacement character. toValidUTF8 and utf16ToUTF8 are expected to emit
// one copy for each invalid subpart or lone surrogate.
const std::string replacement = "\xEF\xBF\xBD";

// Returns the 256 byte values from 0x00 up to 0xFF in ascending order, NUL included, as one string
// for the round-trip tests.
std::string allBytes()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

// Encodes without any checks, so that tests can build surrogates and out-of-range forms.
std::string encodeAnyCodePoint(uint32_t codePoint)
{
    std::string out;
    // The branch depends only on magnitude. So 0xD800–0xDFFF get ordinary three-byte forms, and
    // values above 0x10FFFF get four-byte forms that a validator has to reject.
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        // Worked example for U+00E9: 0xE9 >> 6 is 3, giving the lead byte 0xC3, and 0xE9 & 0x3F is
        // 0x29, giving the continuation byte 0xA9.
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // For 0x110000 the lead byte is 0xF0 | 4 = 0xF4 and the next is 0x80 | 0x10 = 0x90, which
        // is the form the validity table lists as out of range.
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

}

// UTF-8

TEST(StringsUTF8, ValidityTable)
{
    struct Case {
        std::string text;
        bool valid;
    };
    // Valid cases sit at each boundary of the one-, two-, three- and four-byte forms. Invalid
    // cases cover overlong forms, surrogates, values past U+10FFFF, lead bytes that never occur,
    // truncation and misplaced continuation bytes.
    const Case cases[] = {
        { "", true },
        { "plain ascii", true },
        { "\0"s, true },
        { "\xC3\xA9", true }, // U+00E9
        { "\xC2\x80", true }, // lowest two-byte
        { "\xDF\xBF", true }, // U+07FF
        { "\xE0\xA0\x80", true }, // U+0800
        { "\xE2\x82\xAC", true }, // euro sign
        { "\xED\x9F\xBF", true }, // U+D7FF, just below the surrogates
        { "\xEE\x80\x80", true }, // U+E000, just above them
        { "\xEF\xBF\xBF", true }, // U+FFFF
        { "\xF0\x90\x80\x80", true }, // U+10000
        { "\xF0\x9F\x98\x80", true }, // emoji
        { "\xF4\x8F\xBF\xBF", true }, // U+10FFFF
        { "a\xF0\x9F\x98\x80z\xC3\xA9", true },

        { "\xC0\xAF", false }, // overlong "/"
        { "\xC1\xBF", false }, // overlong
        { "\xE0\x80\xAF", false }, // overlong three-byte
        { "\xE0\x9F\xBF", false }, // overlong U+07FF
        { "\xF0\x8F\xBF\xBF", false }, // overlong U+FFFF
        { "\xF0\x80\x80\x80", false },
        { "\xED\xA0\x80", false }, // U+D800
        { "\xED\xBF\xBF", false }, // U+DFFF
        { "\xED\xA0\x80\xED\xB0\x80", false }, // surrogate pair written as two
        { "\xF4\x90\x80\x80", false }, // U+110000
        { "\xF5\x80\x80\x80", false },
        { "\xF8\x88\x80\x80\x80", false }, // five-byte form
        { "\xFE", false },
        { "\xFF", false },
        { "\xC3", false }, // truncated
        { "\xE2\x82", false },
        { "\xF0\x9F\x98", false },
        { "abc\xF0\x9F\x98", false },
        { "\x80", false }, // stray continuation
        { "a\xBF" "b", false },
        { "\xC3\xA9\xA9", false }, // one continuation too many
        { "\xC3" "A", false }, // lead byte followed by ASCII
        { "\xE2\x82" "A", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUTF8(c.text), c.valid) << hexEncode(c.text);
}

// Walks all 1,114,112 code points. ASSERT stops at the first mismatch instead of logging up to a
// million failures.
TEST(StringsUTF8, EveryCodePointEncodesValidExceptSurrogates)
{
    for (uint32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
        bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
        ASSERT_EQ(isValidUTF8(encodeAnyCodePoint(codePoint)), !surrogate) << std::hex << codePoint;
    }
    // 0x1FFFFF is the largest value whose four-byte form still fits the lead-byte pattern, so
    // these three values span from just past the limit to the top of that form.
    for (uint32_t codePoint : { 0x110000u, 0x13FFFFu, 0x1FFFFFu })
        EXPECT_FALSE(isValidUTF8(encodeAnyCodePoint(codePoint))) << std::hex << codePoint;
}

// Each maximal invalid subpart becomes one replacement. A lead byte together with the continuation
// bytes that could still begin a valid sequence counts as one subpart, and a byte that can neither
// start nor extend a sequence is replaced alone.
TEST(StringsUTF8, ReplacesEachMaximalSubpart)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string& r = replacement;
    // Trace of "\xE0\x80\xAF": after E0 only A0–BF can follow, so 80 ends the subpart at once, and
    // E0, 80 and AF are each replaced. In "\xE2\x82\xE2\x82\xAC" the truncated E2 82 is one
    // subpart, and the complete sequence after it is kept.
    const Case cases[] = {
        { "", "" },
        { "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80" },
        // The worked example of the Unicode standard for U+FFFD substitution.
        { "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d" },
        { "\xC0\xAF", r + r }, // C0 never starts a sequence
        { "\xE0\x80\xAF", r + r + r },
        { "\xED\xA0\x80", r + r + r }, // ED A0 is not a prefix of any valid sequence
        { "\xF4\x90\x80\x80", r + r + r + r },
        { "\xF0\x9F\x98", r }, // a truncated sequence is one subpart
        { "\xF0\x9F\x98!", r + "!" },
        { "\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC" },
        { "\xC3\xA9\xA9", "\xC3\xA9" + r },
        { "\xFF\xFE", r + r },
        { "a\0b"s, "a\0b"s },
    };
    for (const auto& c : cases)
        EXPECT_EQ(toValidUTF8(c.input), c.expected) << hexEncode(c.input);
}

// Covers all 65,536 two-byte prefixes. The trailing 'z' checks that repair never swallows a
// following ASCII byte, and input that is already valid must come back unchanged.
TEST(StringsUTF8, RepairedTextIsAlwaysValidAndValidTextIsKept)
{
    // Every one- and two-byte string, followed by text that must survive.
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            std::string input { static_cast<char>(first), static_cast<char>(second), 'z' };
            std::string repaired = toValidUTF8(input);
            ASSERT_TRUE(isValidUTF8(repaired)) << hexEncode(input);
            ASSERT_TRUE(hasSuffix(repaired, "z")) << hexEncode(input);
            if (isValidUTF8(input)) {
                ASSERT_EQ(repaired, input);
            }
        }
    }
}

// Latin-1 and ASCII

TEST(StringsUTF16, ConversionTable)
{
    // Each pair is checked in both directions. The four-byte cases become surrogate pairs in
    // UTF-16, and the NUL case shows that the length bounds the text, not a terminator.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        { "", u"" },
        { "abc", u"abc" },
        { "caf\xC3\xA9", u"caf\u00E9" },
        { "\xE2\x82\xAC", u"\u20AC" },
        { "\xF0\x9F\x98\x80", u"\U0001F600" },
        { "\xF4\x8F\xBF\xBF", u"\U0010FFFF" },
        { "a\0b"s, u"a\0b"s },
    };
    for (auto& c : cases) {
        EXPECT_EQ(utf8ToUTF16(c.utf8), c.utf16) << hexEncode(c.utf8);
        EXPECT_EQ(utf16ToUTF8(c.utf16), c.utf8) << hexEncode(c.utf8);
    }
}

// Converting UTF-8 to UTF-16 must repair invalid input exactly as toValidUTF8 does. So the round
// trip through UTF-16 is compared with the repaired UTF-8 rather than with a fixed table.
TEST(StringsUTF16, BrokenTextBecomesReplacementCharacters)
{
    // Invalid UTF-8 is repaired as toValidUTF8 repairs it.
    for (std::string broken : { "\xFF"s, "a\xC3"s, "\xE2\x82"s, "\xED\xA0\x80"s, "\xC0\xAF"s, "\xF4\x90\x80\x80x"s })
        EXPECT_EQ(utf16ToUTF8(utf8ToUTF16(broken)), toValidUTF8(broken)) << hexEncode(broken);
    // Lone surrogates, in either order or at the end.
    EXPECT_EQ(utf16ToUTF8(std::u16string { char16_t(0xD83D) }), replacement);
    // A low surrogate before a high one does not form a pair. Each is replaced on its own, and the
    // following 'x' survives.
    EXPECT_EQ(utf16ToUTF8(std::u16string { char16_t(0xDE00), char16_t(0xD83D), u'x' }), replacement + replacement + "x");
    EXPECT_EQ(utf16ToUTF8(std::u16string { u'a', char16_t(0xDC00) }), "a" + replacement);
}

TEST(StringsLatin1, EveryByteRoundTrips)
{
    std::string bytes = allBytes();
    std::string utf8 = latin1ToUTF8(bytes);
    EXPECT_TRUE(isValidUTF8(utf8));
    // Bytes below 0x80 stay one byte each, and the 128 bytes from 0x80 up take two each, so 256
    // inputs yield 128 + 256 = 384 bytes.
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(utf8ToLatin1(utf8), bytes);
}

TEST(StringsLatin1, ConversionTable)
{
    EXPECT_EQ(latin1ToUTF8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(latin1ToUTF8("\x80\xFF"), "\xC2\x80\xC3\xBF");

    struct Case {
        std::string utf8;
        std::optional<std::string> latin1;
    };
    // utf8ToLatin1 returns nullopt for any code point above U+00FF and for input that is not valid
    // UTF-8. That includes overlong forms whose value would otherwise fit.
    const Case cases[] = {
        { "", "" },
        { "caf\xC3\xA9", "caf\xE9" },
        { "\xC3\xBF", "\xFF" }, // U+00FF, the last one that fits
        { "\xC4\x80", std::nullopt }, // U+0100
        { "\xE2\x82\xAC", std::nullopt }, // euro sign is not Latin-1
        { "\xF0\x9F\x98\x80", std::nullopt },
        { "\xE9", std::nullopt }, // Latin-1 byte, not UTF-8
        { "\xC1\xA9", std::nullopt }, // overlong form of U+0069
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToLatin1(c.utf8), c.latin1) << hexEncode(c.utf8);
}

TEST(StringsASCII, Table)
{
    // Bytes up to 0x7F count as ASCII, DEL and NUL among them, and 0x80 already does not.
    EXPECT_TRUE(isASCII(""));
    EXPECT_TRUE(isASCII("Hello\t\r\n\x7F"));
    EXPECT_TRUE(isASCII("\0"s));
    EXPECT_FALSE(isASCII("caf\xC3\xA9"));
    EXPECT_FALSE(isASCII("\x80"));
}

// Base64

TEST(StringsBase64, RFC4648Vectors)
{
    // Each padding length appears: one leftover byte gives "==", two give "=", and three give
    // none.
    const std::pair<std::string, std::string> vectors[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64DecodeStrict(encoded), plain) << encoded;
        EXPECT_EQ(base64DecodeLenient(encoded), plain) << encoded;
    }
}

TEST(StringsBase64, EveryByteAndEveryRemainderRoundTrips)
{
    std::string bytes = allBytes();
    // Worked example for the last two alphabet characters: FB FF BF is 11111011 11111111 10111111,
    // which regroups into sextets as 62, 63, 62, 63, and those map to '+' and '/'.
    EXPECT_EQ(base64Encode("\xFB\xFF\xBF"), "+/+/");
    for (size_t length = 0; length <= bytes.size(); ++length) {
        // Taking the last length bytes makes lengths 0 through 256 hit every remainder modulo 3,
        // and each nonempty input ends with 0xFF.
        std::string input = bytes.substr(bytes.size() - length);
        std::string encoded = base64Encode(input);
        ASSERT_EQ(encoded.size() % 4, 0u);
        ASSERT_EQ(base64DecodeStrict(encoded), input) << encoded;
        ASSERT_EQ(base64DecodeLenient(encoded), input) << encoded;
    }
}

TEST(StringsBase64, StrictRejects)
{
    // Strict decoding accepts only padded standard-alphabet text with no white space, no padding
    // inside, and unused bits set to zero. "Zh==" shows why the last rule matters: 'Z' and 'h'
    // give 011001 100001, whose first eight bits are 0x66 and whose last four bits are not zero.
    const std::string rejected[] = {
        "Zg", // missing padding
        "Zg=",
        "Zm9vY",
        "Zm9v\n",
        " Zm9v",
        "Zm9v YmFy",
        "Zm9v\r\nYmFy",
        "Zm-v", // URL-safe alphabet
        "Zm_v",
        "Zm9\0"s,
        "====",
        "Z===",
        "=Zg=",
        "Zg=a",
        "Zg==Zg==", // padding inside
        "Zh==", // unused bits set: would also decode to "f"
        "Zm9=", // unused bits set: would also decode to "fo"
        "Zg\xC3\xA9",
    };
    for (const auto& text : rejected)
        EXPECT_EQ(base64DecodeStrict(text), std::nullopt) << text;
}

TEST(StringsBase64, LenientAcceptsWrappedAndUnpaddedText)
{
    std::string bytes = allBytes();
    std::string encoded = base64Encode(bytes);
    std::string wrapped;
    // Breaks the encoding into 76-character lines ending in CRLF. Strict decoding must reject that
    // text, and lenient decoding must skip the line breaks.
    for (size_t i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.substr(i, 76) + "\r\n";
    EXPECT_EQ(base64DecodeStrict(wrapped), std::nullopt);
    EXPECT_EQ(base64DecodeLenient(wrapped), bytes);

    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    // Lenient decoding skips characters outside the alphabet, stops at the first '=', accepts
    // missing padding and ignores unused bits. It fails only when a single sextet is left over, as
    // in "Z" or "Zm9vY" (also before padding), because six bits cannot make a byte.
    const Case cases[] = {
        { "Zg", "f" },
        { "Zm8", "fo" },
        { " Z m\t9\nv ", "foo" },
        { "Zm9v\r\nYmFy\r\n", "foobar" },
        { "Zg==garbage", "f" }, // ends at the first padding
        { "Zm8=Zm8=", "fo" },
        { "Zh==", "f" }, // unused bits ignored
        { "=Zg==", "" },
        { "!!!", "" },
        { "", "" },
        { "Z", std::nullopt }, // one leftover sextet carries no whole byte
        { "Zm9vY", std::nullopt },
        { "Zm9vY===", std::nullopt },
        { "Z-g_", "f" }, // URL-safe characters are outside the alphabet, so skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64DecodeLenient(c.text), c.decoded) << c.text;
}

// Percent escaping

TEST(StringsPercent, EncodeTable)
{
    struct Case {
        std::string input;
        std::string allowedExtra;
        std::string expected;
    };
    // By default only letters, digits and "-._~" pass through. Every other byte, including '%' and
    // '+', becomes %XX with uppercase hex digits, and allowedExtra adds characters to the set that
    // is kept.
    const Case cases[] = {
        { "", "", "" },
        { "AZaz09-._~", "", "AZaz09-._~" },
        { "a b", "", "a%20b" },
        { "a/b", "", "a%2Fb" },
        { "a/b", "/", "a/b" },
        { "100%", "", "100%25" },
        { "a+b", "", "a%2Bb" },
        { "caf\xC3\xA9", "", "caf%C3%A9" },
        { "\xF0\x9F\x98\x80", "", "%F0%9F%98%80" },
        { "\0\x1F\x7F\xFF"s, "", "%00%1F%7F%FF" },
        { "!*'();:@&=+$,/?#[]", "", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentEncode(c.input, c.allowedExtra), c.expected) << hexEncode(c.input);
}

TEST(StringsPercent, PathAndQueryValueSets)
{
    // The path set keeps '/', the sub-delimiters, ':' and '@', but still escapes '?', '#', '%',
    // space and brackets.
    EXPECT_EQ(percentEncodePath("/x!$&'()*+,;=:@/y"), "/x!$&'()*+,;=:@/y");
    EXPECT_EQ(percentEncodePath("/a b/c?d#e%f[g]"), "/a%20b/c%3Fd%23e%25f%5Bg%5D");
    EXPECT_EQ(percentEncodePath("/caf\xC3\xA9"), "/caf%C3%A9");

    // The query-value set escapes '&', '=', '+', ';', '#' and space, which would split or end a
    // value, but keeps ':', '/', '?', '@' and the remaining sub-delimiters.
    EXPECT_EQ(percentEncodeQueryValue("a&b=c+d e;f#g"), "a%26b%3Dc%2Bd%20e%3Bf%23g");
    EXPECT_EQ(percentEncodeQueryValue("http://h/p?x!$'()*,@"), "http://h/p?x!$'()*,@");
    EXPECT_EQ(percentEncodeQueryValue("100%"), "100%25");
}

TEST(StringsPercent, DecodeTable)
{
    struct Case {
        std::string input;
        std::optional<std::string> decoded;
    };
    // Hex digits are accepted in either case, '+' stays as it is, and the result is raw bytes. Any
    // '%' without two hex digits after it fails. "%2525" shows a single pass: "%25" becomes '%',
    // and the trailing "25" is left as text.
    const Case cases[] = {
        { "", "" },
        { "plain", "plain" },
        { "%2F", "/" },
        { "%2f", "/" },
        { "a%20b", "a b" },
        { "a+b", "a+b" },
        { "%C3%A9", "\xC3\xA9" },
        { "%F0%9F%98%80", "\xF0\x9F\x98\x80" },
        { "%00", "\0"s },
        { "%FF", "\xFF" }, // bytes, not necessarily UTF-8
        { "%25", "%" },
        { "%2525", "%25" }, // decoded once only
        { "%", std::nullopt },
        { "%4", std::nullopt },
        { "abc%", std::nullopt },
        { "abc%4", std::nullopt },
        { "%G1", std::nullopt },
        { "%1G", std::nullopt },
        { "%%", std::nullopt },
        { "% 20", std::nullopt },
        { "%-1", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentDecode(c.input), c.decoded) << c.input;
}

TEST(StringsPercent, EveryByteRoundTrips)
{
    std::string bytes = allBytes();
    // Runs once with no extra characters and once with each of the path and query sets. Whichever
    // bytes are kept, decoding must restore all 256, and the encoded form must be pure ASCII.
    for (std::string_view extra : { std::string_view(), urlPathAllowedCharacters, urlQueryValueAllowedCharacters }) {
        std::string encoded = percentEncode(bytes, extra);
        EXPECT_TRUE(isASCII(encoded));
        EXPECT_EQ(percentDecode(encoded), bytes);
    }
}

// File URLs

TEST(StringsFileURL, RoundTripsAwkwardPaths)
{
    struct Case {
        std::string path;
        std::string url;
    };
    const Case cases[] = {
        { "/", "file:///" },
        { "/tmp/edition.pdf", "file:///tmp/edition.pdf" },
        { "/tmp/a b/c d.pdf", "file:///tmp/a%20b/c%20d.pdf" },
        { "/tmp/#1?.txt", "file:///tmp/%231%3F.txt" },
        { "/tmp/100%.txt", "file:///tmp/100%25.txt" },
        { "/tmp/%20", "file:///tmp/%2520" },
        { "/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80", "file:///tmp/caf%C3%A9/%F0%9F%98%80" },
        { "/tmp/a+b=c;d@e:f", "file:///tmp/a+b=c;d@e:f" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileURLFromPath(c.path), c.url);
        EXPECT_EQ(pathFromFileURL(c.url), c.path) << c.url;
    }
}

TEST(StringsFileURL, RelativePathNeverBecomesAHost)
{
    // A relative path still gets three slashes, so its first segment is kept in the path rather
    // than read back as a host.
    EXPECT_EQ(fileURLFromPath("server/share"), "file:///server/share");
}

TEST(StringsFileURL, PathFromURLTable)
{
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    // Accepted: an empty or localhost host in any letter case, an uppercase scheme, the
    // single-slash form and escaped slashes, with query and fragment cut at whichever of '?' or
    // '#' comes first. Rejected: other schemes, a missing path, any other host, a port, a relative
    // path, broken escapes and an escaped NUL.
    const Case cases[] = {
        { "file:///a/b", "/a/b" },
        { "file://localhost/a/b", "/a/b" },
        { "file://LocalHost/a", "/a" },
        { "FILE:///a", "/a" },
        { "file:/a/b", "/a/b" },
        { "file:///a%2Fb", "/a/b" },
        { "file:///a?query#fragment", "/a" },
        { "file:///a#frag?x", "/a" },
        { "file:///", "/" },

        { "http://example.com/a", std::nullopt },
        { "files:///a", std::nullopt },
        { "fil:///a", std::nullopt },
        { "file", std::nullopt },
        { "file:", std::nullopt },
        { "file://", std::nullopt },
        { "file://localhost", std::nullopt },
        { "file://server/share", std::nullopt },
        { "file://localhost:80/a", std::nullopt },
        { "file:a/b", std::nullopt },
        { "file:///a%2", std::nullopt },
        { "file:///a%G0", std::nullopt },
        { "file:///a%00b", std::nullopt },
        { "/tmp/a", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pathFromFileURL(c.url), c.path) << c.url;
}

// Hexadecimal

TEST(StringsHex, ScanUInt32Table)
{
    struct Case {
        std::string text;
        std::optional<uint32_t> value;
    };
    // Skips leading ASCII white space, takes an optional 0x or 0X prefix, then reads hex digits up
    // to the first non-digit. Values past 32 bits saturate at 0xFFFFFFFF, and the result is
    // nullopt only when no digit is read. When no digit follows "0x", the '0' alone is the number,
    // so "0xg" gives 0.
    const Case cases[] = {
        { "ff", 0xff },
        { "  ff", 255 },
        { "FF0000", 0xFF0000 }, // a colour after its "#"
        { "00ff00", 0x00FF00 },
        { "12345678", 0x12345678 },
        { "FFFFFFFF", 0xFFFFFFFF },
        { "123456789", 0xFFFFFFFF }, // too large
        { "0x123456789abcdef0", 0xFFFFFFFF },
        { "0000000000000001", 1 }, // leading zeros are not an overflow
        { "0x1F", 0x1F },
        { "0X1f", 0x1F },
        { " \t0X1f rest", 0x1F },
        { "\n\r\v\f7", 7 },
        { "blue", 0xB }, // reads the "b" only
        { "1 2", 1 },
        { "0x", 0 }, // no digit after the prefix: the "0" is the number
        { "0X", 0 },
        { "0xg", 0 },
        { "0x 1", 0 },
        { "0", 0 },
        { "00x1", 0 },

        { "", std::nullopt },
        { "   ", std::nullopt },
        { "zz", std::nullopt },
        { "x1", std::nullopt },
        { "#FF0000", std::nullopt },
        { "+1", std::nullopt },
        { "-1", std::nullopt },
        { "\xC2\xA0" "1", std::nullopt }, // only ASCII white space is skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanHexUInt32(c.text), c.value) << c.text;
}

TEST(StringsHex, ScanUInt64Table)
{
    // The same rules at 64 bits: seventeen significant hex digits exceed the range and saturate at
    // the maximum, while a long run of leading zeros does not.
    constexpr uint64_t maximum = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        { "123456789", 0x123456789 },
        { "0x123456789abcdef0", 0x123456789ABCDEF0 },
        { "ffffffffffffffff", maximum },
        { "10000000000000000", maximum },
        { "0x00000000000000000000001", 1 },
        { " 0xg", 0 },
        { "g", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanHexUInt64(c.text), c.value) << c.text;
}

TEST(StringsHex, EncodeAndDecode)
{
    EXPECT_EQ(hexEncode(""), "");
    EXPECT_EQ(hexEncode("\x00\xFF\x10\xAB"s), "00ff10ab");
    std::string bytes = allBytes();
    EXPECT_EQ(hexDecode(hexEncode(bytes)), bytes);

    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    // hexEncode writes lowercase digits. hexDecode accepts either case but rejects an odd length,
    // a "0x" prefix, white space and any non-hex character.
    const Case cases[] = {
        { "", "" },
        { "00ff10", "\x00\xFF\x10"s },
        { "00FF10", "\x00\xFF\x10"s },
        { "abc", std::nullopt },
        { "zz", std::nullopt },
        { "0x00", std::nullopt },
        { " 00", std::nullopt },
        { "0g", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexDecode(c.text), c.decoded) << c.text;
}

// Views cut from longer text: a decoder that reads one byte past the end sees the rest.
TEST(StringsViews, DecodersStopAtTheEndOfTheView)
{
    // Each view ends just before bytes that would change the result. "%4" must fail, where reading
    // on to "%41" would give 'A'.
    std::string_view escape = "%41";
    EXPECT_EQ(percentDecode(escape.substr(0, 2)), std::nullopt);
    EXPECT_EQ(pathFromFileURL(std::string_view("file:///a%41").substr(0, 11)), std::nullopt);
    // The view is "0x" alone, so the result is 0. It would be 1 if the scanner read past the end
    // of the view.
    EXPECT_EQ(scanHexUInt32(std::string_view("0x1").substr(0, 2)), 0u);
    EXPECT_EQ(scanHexUInt32(std::string_view("ab").substr(0, 1)), 0xAu);
    EXPECT_FALSE(isValidUTF8(std::string_view("\xC3\xA9").substr(0, 1)));
    EXPECT_EQ(toValidUTF8(std::string_view("\xE2\x82\xAC").substr(0, 2)), replacement);
    // The view "Zm9" decodes to "fo" because lenient decoding accepts unpadded input. It would be
    // "foo" if the decoder saw the fourth character.
    EXPECT_EQ(base64DecodeLenient(std::string_view("Zm9v").substr(0, 3)), "fo");
    EXPECT_EQ(hexDecode(std::string_view("abcd").substr(0, 3)), std::nullopt);
}

// Small text helpers

TEST(StringsText, PrefixSuffixAndLower)
{
    // hasPrefix compares bytes exactly, so letter case matters, and an empty prefix matches.
    EXPECT_TRUE(hasPrefix("Content-Type", "Content-"));
    EXPECT_TRUE(hasPrefix("abc", ""));
    EXPECT_FALSE(hasPrefix("ab", "abc"));
    EXPECT_FALSE(hasPrefix("content-type", "Content"));
    EXPECT_TRUE(hasSuffix("edition.pdf", ".pdf"));
    EXPECT_FALSE(hasSuffix("pdf", ".pdf"));

    // Only ASCII A–Z are folded. The two-byte non-ASCII sequence passes through byte for byte.
    EXPECT_EQ(toLower("Content-TYPE 09"), "content-type 09");
    EXPECT_EQ(toLower("CAF\xC3\x89"), "caf\xC3\x89"); // non-ASCII bytes untouched
}

TEST(StringsText, SplitKeepsEveryField)
{
    struct Case {
        std::string text;
        std::vector<std::string> fields;
    };
    // Empty fields are never dropped: n separators give n+1 fields, so "" yields one empty field
    // and "," yields two.
    const Case cases[] = {
        { "", { "" } },
        { "a", { "a" } },
        { "a,b,c", { "a", "b", "c" } },
        { "a,,b", { "a", "", "b" } },
        { ",a,", { "", "a", "" } },
        { ",", { "", "" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text, ','), c.fields) << c.text;
}

TEST(StringsText, TrimWhitespace)
{
    // Strips ASCII white space, including vertical tab and form feed, from both ends only. A
    // leading two-byte non-ASCII space is kept.
    EXPECT_EQ(trimWhitespace(""), "");
    EXPECT_EQ(trimWhitespace(" \t\r\n\v\f"), "");
    EXPECT_EQ(trimWhitespace("  gzip, br \r\n"), "gzip, br");
    EXPECT_EQ(trimWhitespace("a b"), "a b");
    EXPECT_EQ(trimWhitespace("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(StringsText, DetectsHeaderInjection)
{
    // Tab is allowed, while CR, LF and NUL are each reported on their own. None of them may appear
    // if a header value is to stay one line.
    EXPECT_FALSE(containsControlLineBreakOrNul(""));
    EXPECT_FALSE(containsControlLineBreakOrNul("text/html; charset=utf-8\t"));
    EXPECT_TRUE(containsControlLineBreakOrNul("a\r\nSet-Cookie: x=1"));
    EXPECT_TRUE(containsControlLineBreakOrNul("a\nb"));
    EXPECT_TRUE(containsControlLineBreakOrNul("a\rb"));
    EXPECT_TRUE(containsControlLineBreakOrNul("a\0b"s));
}

TEST(StringsText, QuotedForMessageStaysOneSafeLine)
{
    struct Case { std::string text; size_t longest; std::string quoted; };
    // Output is wrapped in single quotes. Control bytes, DEL and the two-byte UTF-8 C1 controls
    // are escaped as lowercase \xNN, and other UTF-8 text is kept. Input longer than longest is
    // cut and followed by "...". The limit applies to the input: the C1 case is 10 bytes long and
    // 28 characters between the quotes, yet it is not cut.
    const Case cases[] = {
        { "", 10, "''" },
        { "--bogus", 10, "'--bogus'" },
        { "a\nb\x1b[2Jc\x7f", 20, "'a\\x0ab\\x1b[2Jc\\x7f'" },
        { "a\0b"s, 10, "'a\\x00b'" },
        { "0123456789", 10, "'0123456789'" },
        { "0123456789x", 10, "'0123456789...'" },
        { "\xC3\xA9t\xC3\xA9", 10, "'\xC3\xA9t\xC3\xA9'" },
        // The C1 controls as UTF-8 (U+009B opens an escape sequence); U+00A0 and on are text.
        { "a\xC2\x9B" "2Jb\xC2\x80\xC2\x9F", 20, "'a\\xc2\\x9b2Jb\\xc2\\x80\\xc2\\x9f'" },
        { "\xC2\xA0\xC2\xA9", 10, "'\xC2\xA0\xC2\xA9'" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedForMessage(c.text, c.longest), c.quoted) << c.text;
}
