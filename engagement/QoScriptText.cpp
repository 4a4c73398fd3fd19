/*
 * Writes values as JavaScript-safe JSON text and checks what page messages carry: survey
 * identifiers, whether two addresses name the same document, and whether a file URL lies under a
 * page's folder. Every literal helper passes its JSON text through the line-separator escape. The
 * URL checks turn file URLs into paths and compare those paths.
 */
#include "engagement/QoScriptText.h"

#include "platform/files/MainBundle.h"

#include <algorithm>
#include <cmath>

namespace nv {

std::string qoEscapeLineSeparators(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The bounds test keeps the two
        // look-ahead reads inside the text, and the skip of two steps past the continuation bytes.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string qoScriptLiteral(const std::optional<std::string>& text)
{
    return qoEscapeLineSeparators(platform::core::Value(text ? *text : std::string("(null)")).toJSONString());
}

std::string qoScriptValue(const platform::core::Value& value)
{
    return qoEscapeLineSeparators(value.toJSONString());
}

std::optional<int64_t> qoSurveyIdFromValue(const platform::core::Value* value)
{
    using Type = platform::core::Value::Type;
    if (!value || value->isNull())
        return 0;
    if (value->type() == Type::Integer)
        return value->asInteger();
    if (value->type() == Type::Double) {
        double number = *value->asDouble();
        if (!std::isfinite(number))
            return std::nullopt;
        // Cuts toward zero, so -2.7 gives -2 and 3.9 gives 3.
        double whole = std::trunc(number);
        // 2^63 is exactly representable; the largest int64 is not.
        if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(whole);
    }
    return std::nullopt;
}

bool qoSameDocumentURL(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    // An address that is no file URL gives no path, so two different non-file texts never match.
    auto pathA = platform::files::pathFromFileURL(a);
    auto pathB = platform::files::pathFromFileURL(b);
    return pathA && pathB && *pathA == *pathB;
}

namespace {

// A path whose every segment names a file or folder (none empty, "." or "..").
bool isPlainAbsolutePath(const std::string& path)
{
    if (path.empty() || path.front() != '/' || path.find('\\') != std::string::npos)
        return false;
    size_t start = 1;
    for (;;) {
        size_t end = path.find('/', start);
        // A trailing slash or a doubled slash yields an empty segment, which is rejected.
        std::string_view segment(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// In the part before the query or fragment.
bool hasEncodedSeparator(const std::string& url)
{
    // With no "?" or "#", find_first_of gives npos and min keeps the end at the size; a "%" counts
    // only when two characters follow it before that end.
    const size_t end = std::min(url.find_first_of("?#"), url.size());
    for (size_t i = 0; i + 2 < end; ++i) {
        if (url[i] != '%')
            continue;
        std::string code = url.substr(i + 1, 2);
        if (code == "2f" || code == "2F" || code == "5c" || code == "5C")
            return true;
    }
    return false;
}

}

bool qoFileURLUnderFolderOf(const std::string& url, const std::string& pageUrl)
{
    auto path = platform::files::pathFromFileURL(url);
    auto pagePath = platform::files::pathFromFileURL(pageUrl);
    if (!path || !pagePath || hasEncodedSeparator(url) || !isPlainAbsolutePath(*path) || !isPlainAbsolutePath(*pagePath))
        return false;
    const std::string folder = pagePath->substr(0, pagePath->rfind('/') + 1);
    return path->size() > folder.size() && path->compare(0, folder.size(), folder) == 0;
}

}
