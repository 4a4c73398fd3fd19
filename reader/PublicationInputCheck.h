#pragma once

// The mistakes in a publication description that leave a script author with a blank or
// broken reader and nothing to go on. The model still reads such a description as it
// always did; this only names the first mistake so it can be written on the console.

#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace nv {

// The console line for the first mistake found, or nothing for a usable description. A
// cleared value (null) is not a mistake, nor is a path to a file that does not exist yet.
std::optional<std::string> publicationInputProblem(const platform::core::Value& description);

}
