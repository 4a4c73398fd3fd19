#pragma once

// Byte-exact text helpers shared by every subsystem: UTF-8 and Latin-1, base64, percent
// escaping and file URLs, hexadecimal, and a few small text utilities. A std::string here
// is a sequence of bytes; nothing depends on the locale. Functions that can meet bad input
// return an absent value instead of guessing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::core {

// UTF-8

// Strict: refuses overlong forms, surrogates (U+D800..U+DFFF), code points above U+10FFFF,
// truncated sequences and stray continuation bytes.
bool isValidUTF8(std::string_view);
// Replaces each maximal invalid subpart (the longest prefix of a well-formed sequence,
// or a single byte if none) with U+FFFD. Valid input comes back unchanged.
std::string toValidUTF8(std::string_view);

// UTF-16 (as JavaScript engines hold text)

// Each maximal invalid subpart of the UTF-8 becomes U+FFFD, as toValidUTF8 does.
std::u16string utf8ToUTF16(std::string_view);
// A surrogate without its partner becomes U+FFFD.
std::string utf16ToUTF8(std::u16string_view);

// Latin-1 and ASCII

// Each byte is a code point U+0000..U+00FF.
std::string latin1ToUTF8(std::string_view bytes);
// Absent for invalid UTF-8 or any code point above U+00FF.
std::optional<std::string> utf8ToLatin1(std::string_view);
bool isASCII(std::string_view);

// Base64, standard alphabet (RFC 4648), padded

std::string base64Encode(std::string_view bytes);
// Length a multiple of 4, only alphabet characters, "=" or "==" only at the end, and the
// unused bits of the last sextet zero (so every text has exactly one decoding).
std::optional<std::string> base64DecodeStrict(std::string_view);
// Alphabet characters then only "=" (white space, "-", "_" and leading padding refused):
// what Python's base64.b64decode(s, validate=True) accepts, to the same bytes. With n
// data characters: n % 4 == 1 is refused, 2 needs exactly "==", 3 exactly "=", and after
// whole groups any run of "=" is allowed. Unused low bits are ignored ("Zh==" gives "f").
std::optional<std::string> base64DecodeValidated(std::string_view);
// For MIME and hand-written text: characters outside the alphabet (white space, line
// breaks) are skipped, padding may be missing, and decoding ends at the first "=". Unused
// trailing bits are ignored. Absent only when a single sextet is left over.
std::optional<std::string> base64DecodeLenient(std::string_view);

// Percent escaping

// Escapes every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and the
// bytes of `allowedExtra`, as "%XX" with upper-case hex.
std::string percentEncode(std::string_view, std::string_view allowedExtra = "");
// URL path: also keeps the sub-delimiters, ":", "@" and "/".
inline constexpr std::string_view urlPathAllowedCharacters = "!$&'()*+,;=:@/";
std::string percentEncodePath(std::string_view);
// One value of a query: keeps "/", "?", ":", "@" and the sub-delimiters that never
// separate query fields; escapes "&", "=", "+", ";" and "#".
inline constexpr std::string_view urlQueryValueAllowedCharacters = "!$'()*,:@/?";
std::string percentEncodeQueryValue(std::string_view);
// Absent for "%" not followed by two hex digits. "+" stays "+". The result is bytes: it
// may be invalid UTF-8 or hold NUL.
std::optional<std::string> percentDecode(std::string_view);

// File URLs

// "file://" + the path-escaped path. A path without a leading "/" gets one, so that its
// first component is never read as a host.
std::string fileURLFromPath(std::string_view absolutePath);
// Accepts "file:///path", "file://localhost/path" and "file:/path" (scheme and host in any
// case). Query and fragment are dropped. Absent for other schemes or hosts, an empty path,
// a malformed escape, or an escape that decodes to NUL.
std::optional<std::string> pathFromFileURL(std::string_view url);

// Hexadecimal

// Reads like the platform's hexadecimal scanner: skips leading " \t\n\r\v\f", an optional
// "0x"/"0X" when a hex digit follows it, then the longest run of hex digits; the rest is
// ignored. Too large a run gives the type's maximum. Absent when no hex digit comes first
// (a sign counts as no digit). "0xg" reads the "0" and gives 0.
std::optional<uint32_t> scanHexUInt32(std::string_view);
std::optional<uint64_t> scanHexUInt64(std::string_view);
// Two lower-case hex digits per byte.
std::string hexEncode(std::string_view bytes);
// Even length, hex digits of either case, nothing else.
std::optional<std::string> hexDecode(std::string_view);

// Small text helpers

bool hasPrefix(std::string_view, std::string_view prefix);
bool hasSuffix(std::string_view, std::string_view suffix);
// ASCII letters only; other bytes are kept.
std::string toLower(std::string_view);
// Every separator splits, so n separators give n + 1 fields, empty ones included ("" gives
// one empty field).
std::vector<std::string> split(std::string_view, char separator);
// Removes leading and trailing " \t\n\r\v\f".
std::string_view trimWhitespace(std::string_view);
// CR, LF or NUL: refused in header names and values to prevent header injection.
bool containsControlLineBreakOrNul(std::string_view);
// TEXT as a message shows what someone typed: between single quotes, control characters
// (C0, DEL, and C1 in UTF-8) as \xNN for each byte (a NUL would cut the message short, an
// escape sequence would drive the terminal) and cut after LONGEST bytes with "...".
std::string quotedForMessage(std::string_view text, size_t longest);

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char);

}
