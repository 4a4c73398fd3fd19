#pragma once

// The progress throttle of one transfer: whether a new progress fraction deserves an event.
// With a count n > 0 reports come as the progress first reaches 1/n, 2/n, ... (one per call,
// late ones made up by later calls); never two closer together than the interval. The
// arithmetic is single precision, as the script's numbers are read. Time is the process
// clock's monotonic time, so a step of the wall clock can neither silence nor flood it.
//
// No lock: a throttle belongs to one transfer, whose callbacks come one after another;
// debug and sanitizer builds abort when two calls overlap.

#include "platform/core/Clock.h"
#include "platform/core/ThreadCheck.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace nv {

class HaulixProgress {
public:
    static constexpr int64_t kDownload = 0;
    static constexpr int64_t kUpload = 1;

    // initWithType:interval:count: — `interval` in milliseconds. An interval or count that is
    // absent, NaN or negative counts as 0, and so does an infinite count; an infinite interval
    // (as one beyond float's range) reports once, then never again.
    HaulixProgress(int64_t type, std::optional<double> intervalMilliseconds, std::optional<double> count);

    // True when an event is due for progress `p` (read in single precision); the throttle
    // advances then, and only then.
    bool shouldReport(double p);

    int64_t type() const { return m_type; }
    double count() const { return m_count; }
    float interval() const { return m_interval; }
    bool enable() const { return m_enable; }
    int32_t tick() const { return m_tick; }

private:
    double m_count { 0 };
    float m_interval { 0 }; // seconds
    int64_t m_type { kDownload };
    bool m_enable { true };
    int32_t m_tick { 1 };
    // Absent until the first report: the first call always passes the time test.
    std::optional<platform::core::TimePoint> m_lastTick;
    platform::core::SequenceChecker m_sequence;
};

// A case-sensitive substring test in which the empty needle never matches.
bool HLXContainsString(std::string_view text, std::string_view needle);

}
