/*
 * These tests exercise the progress throttle. Table rows build a throttle from an interval in
 * milliseconds and a report count, then move a virtual clock by a set amount before each
 * shouldReport call and compare its answer. Further tests check the stored type, interval, count
 * and tick, including how NaN, infinite, negative and oversized inputs are turned into zero or an
 * infinite interval. HLXContainsString is checked for case-sensitive matching. A debug-only death
 * test holds one caller inside shouldReport and expects a second caller to abort.
 */
#include "filetransfer/HaulixProgress.h"

#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nv::HaulixProgress;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One call: the clock moves by `after`, then shouldReport(p) must answer `reports`.
struct Call {
    // How far the virtual clock moves before this call.
    std::chrono::nanoseconds after;
    // Progress as a fraction of the whole; negative values stand for an unknown length.
    double p;
    bool reports;
};

struct Row {
    std::string label;
    std::optional<double> intervalMilliseconds;
    // An absent count is passed to the constructor as nullopt and behaves like 0.
    std::optional<double> count;
    std::vector<Call> calls;
};

// Returns `times` copies of the same call.
std::vector<Call> repeated(int times, Call call) { return std::vector<Call>(times, call); }

// Joins the pieces in the order given.
std::vector<Call> concat(std::vector<std::vector<Call>> pieces)
{
    std::vector<Call> all;
    for (auto& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

TEST(HaulixProgress, ReportsByCountAndIntervalOnTheMonotonicClock)
{
    // A report is due once more than the interval has passed since the last one (250 ms no, 251 ms
    // yes), and with a positive count once count × p reaches the tick. Each report advances the
    // tick by one only. So after 28 reports at 0.28 the tick is 29, 0.28 fails, and 0.29 passes
    // because 100 × 0.29 computed in float is 29.
    const std::vector<Row> rows = {
        { "count 4: at 1/4, 2/4 and 4/4 of the whole", 0, 4,
            { { 1s, 0.1, false }, { 1s, 0.3, true }, { 1s, 0.5, true }, { 1s, 0.6, false }, { 1s, 1.0, true } } },
        { "a report that fell behind is made up, one per call", 0, 4,
            { { 1s, 1.0, true }, { 1ms, 1.0, true }, { 1ms, 1.0, true }, { 1ms, 1.0, true }, { 1ms, 1.0, false } } },
        { "due by progress but too soon: the next call in time catches up", 1000, 4,
            { { 0s, 0.25, true }, { 500ms, 0.5, false }, { 600ms, 0.5, true }, { 2s, 0.5, false } } },
        { "count 0: every call past the interval, whatever the progress", 100, 0,
            { { 0s, 0.0, true }, { 50ms, 0.9, false }, { 60ms, 0.0, true }, { 100ms, 0.5, false }, { 1ms, 0.01, true } } },
        { "count absent: the same", 100, std::nullopt, { { 0s, 0.5, true }, { 100ms, 0.5, false }, { 1ms, 0.5, true } } },
        { "250 ms: 250 no, 251 yes", 250, 0, { { 0s, 0.5, true }, { 250ms, 0.5, false }, { 1ms, 0.5, true } } },
        { "elapsed time in single precision: 250 ms and 10 ns is still 0.25 s", 250, 0,
            { { 0s, 0.5, true }, { 250ms + 10ns, 0.5, false }, { 1ms, 0.5, true } } },
        { "interval 0: a call at the same clock reading does not report", 0, 0,
            { { 0s, 0.5, true }, { 0s, 0.6, false }, { 1ns, 0.6, true } } },
        { "the first call passes the time test", 1e9, 0, { { 0s, 0.0, true }, { 1000s, 1.0, false } } },
        { "unknown length (p < 0): the time test alone, and each report advances tick", 0, 4,
            { { 1s, -0.5, true }, { 1s, -0.5, true }, { 1s, 0.5, false }, { 1s, 0.75, true }, { 1s, 0.99, false }, { 1s, 1.0, true } } },
        { "count in single precision: 100 × 0.29 is 29", 0, 100,
            concat({ repeated(28, { 1ms, 0.28, true }), { { 1ms, 0.28, false }, { 1ms, 0.29, true } } }) },
        { "interval NaN counts as 0", kNaN, 0, { { 0s, 0.5, true }, { 0s, 0.5, false }, { 1ms, 0.5, true } } },
        // An infinite interval and one beyond float's range both mean once, then never again.
        { "interval infinite: once, then never again", kInfinity, 0,
            { { 0s, 0.5, true }, { 1ms, 0.5, false }, { std::chrono::hours(24 * 365), 1.0, false } } },
        { "interval 1e300: the same", 1e300, 0, { { 0s, 0.5, true }, { 1ms, 0.5, false }, { std::chrono::hours(24 * 365), 1.0, false } } },
        { "interval infinite with a count: the same", kInfinity, 4,
            { { 0s, 0.25, true }, { 1s, 0.5, false }, { std::chrono::hours(24 * 365), 1.0, false } } },
        { "interval negative counts as 0", -5, 0, { { 0s, 0.5, true }, { 0s, 0.5, false }, { 1ms, 0.5, true } } },
        { "count negative counts as 0", 0, -4, { { 1ms, 0.1, true }, { 1ms, 0.1, true } } },
        { "count infinite counts as 0", 0, kInfinity, { { 1ms, 0.1, true }, { 1ms, 0.1, true } } },
        { "count NaN counts as 0", 0, kNaN, { { 1ms, 0.1, true }, { 1ms, 0.1, true } } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh virtual clock per row means time moves only by the listed amounts.
        platform::core::ScopedVirtualClock clock;
        // An absent interval or count is passed through as nullopt.
        HaulixProgress progress(HaulixProgress::kDownload, row.intervalMilliseconds, row.count);
        for (size_t i = 0; i < row.calls.size(); ++i) {
            clock->advance(row.calls[i].after);
            EXPECT_EQ(progress.shouldReport(row.calls[i].p), row.calls[i].reports) << "call " << i << " with p " << row.calls[i].p;
        }
    }
}

TEST(HaulixProgress, KeepsWhatItWasMadeWith)
{
    // Upload has type 1. The 250 ms interval is stored as 0.25 seconds in float, and the tick
    // starts at 1.
    HaulixProgress upload(HaulixProgress::kUpload, 250, 4);
    EXPECT_EQ(upload.type(), 1);
    EXPECT_FLOAT_EQ(upload.interval(), 0.25f);
    EXPECT_EQ(upload.count(), 4);
    EXPECT_TRUE(upload.enable());
    EXPECT_EQ(upload.tick(), 1);

    for (double bad : { kNaN, kInfinity, -kInfinity, -1.0 }) {
        // The interval uses 0 when bad is +infinity, since an infinite interval is a valid setting
        // tested separately below.
        HaulixProgress progress(HaulixProgress::kDownload, bad == kInfinity ? 0 : bad, bad);
        EXPECT_EQ(progress.interval(), 0.0f) << bad;
        EXPECT_EQ(progress.count(), 0.0) << bad;
    }
    // Beyond float's range the interval is infinite, not undefined: nothing after the first.
    for (double endless : { 1e300, kInfinity }) {
        platform::core::ScopedVirtualClock clock;
        HaulixProgress never(HaulixProgress::kDownload, endless, 0);
        EXPECT_EQ(never.interval(), std::numeric_limits<float>::infinity()) << endless;
        EXPECT_TRUE(never.shouldReport(0.5)) << endless;
        clock->advance(std::chrono::hours(24 * 365));
        EXPECT_FALSE(never.shouldReport(0.5)) << endless;
    }
}

// A match requires the needle as an exact, case-sensitive substring. An empty needle never
// matches, even in empty text.
TEST(HaulixProgress, ContainsStringIsCaseSensitiveAndNeverMatchesTheEmptyNeedle)
{
    struct Case {
        const char* text;
        const char* needle;
        bool contains;
    };
    const Case cases[] = {
        { "text/html", "text/", true },
        { "text/html", "", false },
        { "", "", false },
        { "text/html", "Text/", false },
        { "application/json; charset=utf-8", "application/json", true },
        { "text/plain;base64", ";base64", true },
        { "text/plain;BASE64", ";base64", false },
        { "text", "text/", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(nv::HLXContainsString(c.text, c.needle), c.contains) << c.text << " / " << c.needle;
}

}

#ifndef NDEBUG
// A transfer's callbacks come one after another; a second caller entering the throttle
// while another is inside is a fault that debug builds stop at once. A clock that holds its
// first reader keeps the first caller inside.
TEST(HaulixProgressDeathTest, ACallWhileAnotherIsInsideAborts)
{
    // The first now() call marks that it has entered and then blocks for good. Once waitUntilHeld
    // has cleared m_holding, later readers return at once.
    class HoldingClock final : public platform::core::Clock {
    public:
        platform::core::TimePoint now() const override
        {
            std::unique_lock lock(m_mutex);
            if (m_holding) {
                m_entered = true;
                m_changed.notify_all();
                // The never-true predicate parks the first caller inside shouldReport for the rest
                // of the child process.
                m_changed.wait(lock, [] { return false; });
            }
            return {};
        }
        platform::core::WallTime wallNow() const override { return {}; }
        uint64_t schedule(platform::core::TimePoint, std::weak_ptr<platform::core::Queue>, platform::core::Task) override { return 0; }
        void cancel(uint64_t) override { }

        void waitUntilHeld()
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_entered; });
            m_holding = false;
        }

    private:
        // These are mutable because now() is const yet must lock and update them.
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_changed;
        mutable bool m_holding { true };
        mutable bool m_entered { false };
    };
    // The block runs in a separate process. The first thread is detached because it never returns,
    // and the second shouldReport must abort with the quoted message.
    EXPECT_DEATH({
        auto holding = std::make_shared<HoldingClock>();
        platform::core::setClock(holding);
        HaulixProgress progress(HaulixProgress::kDownload, 0, 0);
        std::thread first([&] { (void)progress.shouldReport(0.5); });
        holding->waitUntilHeld();
        (void)progress.shouldReport(0.6);
        first.detach();
    }, "shouldReport entered while another thread's call is still inside");
}
#endif
