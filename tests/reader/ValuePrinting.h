#pragma once

// Readable Values in test failure messages.

#include "platform/core/Value.h"

#include <ostream>

namespace platform::core {

inline void PrintTo(const Value& value, std::ostream* out)
{
    *out << value.description();
}

}
