#include "filetransfer/HaulixProgress.h"

#include <cmath>
#include <limits>

namespace nv {

namespace {

double usable(std::optional<double> number)
{
    if (!number || !std::isfinite(*number) || *number < 0)
        return 0;
    return *number;
}

// An infinite interval is kept: like any interval beyond float's range it means "once, then
// never again".
double usableInterval(std::optional<double> milliseconds)
{
    if (milliseconds && *milliseconds == std::numeric_limits<double>::infinity())
        return *milliseconds;
    return usable(milliseconds);
}

// Single precision as IEEE rounds it, without the undefined conversion of doubles beyond
// float's range.
float single(double d)
{
    if (d > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (d < double(std::numeric_limits<float>::lowest()))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}

HaulixProgress::HaulixProgress(int64_t type, std::optional<double> intervalMilliseconds, std::optional<double> count)
    : m_count(usable(count))
    , m_interval(single(usableInterval(intervalMilliseconds)) / 1000.0f)
    , m_type(type)
{
}

bool HaulixProgress::shouldReport(double progress)
{
    NV_ASSERT_SEQUENCE(m_sequence);
    float p = single(progress);
    float c = single(m_count);
    // Compared as floats: an enormous count gives an infinite product, which is still due.
    bool due = c > 0 && p > 0 ? std::floor(c * p) >= static_cast<float>(m_tick) : true;

    auto now = platform::core::clock().now();
    if (m_lastTick) {
        float elapsed = single(platform::core::toSeconds(now - *m_lastTick));
        if (!(elapsed > m_interval))
            return false;
    }
    if (!m_enable || !due)
        return false;
    if (m_tick < std::numeric_limits<int32_t>::max())
        ++m_tick;
    m_lastTick = now;
    return true;
}

bool HLXContainsString(std::string_view text, std::string_view needle)
{
    return !needle.empty() && text.find(needle) != std::string_view::npos;
}

}
