/*
 * Rounds a number to single precision as the model stores coordinates, keeping NaN and turning
 * out-of-range magnitudes into signed infinities.
 */
#include "reader/ScriptNumber.h"

#include <cmath>
#include <limits>

namespace nv {

double toSinglePrecision(double value)
{
    if (std::isnan(value))
        return value;
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::copysign(std::numeric_limits<double>::infinity(), value);
    return static_cast<double>(static_cast<float>(value));
}

}
