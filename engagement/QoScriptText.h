#pragma once

// How the engagement SDK writes values into script text and reads values from page messages.

#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nv {

// U+2028 and U+2029 as \u escapes: JSON allows them raw inside strings, older JavaScript
// does not, so a JSON text becomes a JavaScript expression everywhere.
std::string qoEscapeLineSeparators(std::string jsonText);
// A JSON string literal of the text; a missing text is the text "(null)".
std::string qoScriptLiteral(const std::optional<std::string>& text);
// The compact JSON text of any value, usable as a JavaScript expression.
std::string qoScriptValue(const platform::core::Value& value);

// A survey identifier from a message: absent or null is 0; an integral number is taken as
// it is; a fraction is cut toward zero; anything else (text, boolean, list, dictionary, a
// number beyond 64 bits or not finite) gives none.
std::optional<int64_t> qoSurveyIdFromValue(const platform::core::Value* value);

// Whether two addresses name the same document: the same text, or file URLs of the same
// path however their bytes are percent-encoded.
bool qoSameDocumentURL(const std::string& a, const std::string& b);

// Whether `url` is a file URL of a page in the folder of the file page `pageUrl` or below
// it: no other scheme or host, and no "." or ".." segment, empty segment, backslash or
// encoded slash in its path.
bool qoFileURLUnderFolderOf(const std::string& url, const std::string& pageUrl);

}
