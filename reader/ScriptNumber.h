#pragma once

// How the reader reads numbers out of a script's description.

#include "platform/core/Value.h"

namespace nv {

// Our Value counts a boolean as a number (as the platform's number objects do), but in
// the script true and 5 are different kinds: a description's identifier or coordinate
// given as a boolean is a value of another kind and is not accepted.
inline bool isScriptNumber(const platform::core::Value& value)
{
    return value.isInteger() || value.isDouble();
}

// The value rounded to single precision and widened back, as the model stores coordinates.
// Magnitudes beyond the float range become infinities (and so fail any range test) instead
// of hitting an out-of-range conversion.
double toSinglePrecision(double);

}
