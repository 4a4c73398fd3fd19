#pragma once

// How the module checks and converts what the script hands it: byte lists, texts that must
// not hold NUL, and the shared refusal text for a bad argument.

#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <string>
#include <string_view>

namespace nv::haulix {

// "Invalid argument 'NAME'", the refusal of a null or unusable argument.
std::string invalidArgument(std::string_view name);

// A path holding NUL would name another file than the script meant.
bool holdsNul(std::string_view);

// One byte per element: the low 8 bits of the integer part (200 and -56 both give C8);
// NaN and infinities give 0; booleans are 0 and 1. An element of any other kind fails with
// "Invalid argument 'data'".
platform::core::Result<std::string> bytesFromList(const platform::core::Value::List&);
// One number from -128 to 127 per byte.
platform::core::Value::List listFromBytes(std::string_view);

}
