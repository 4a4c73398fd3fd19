/*
 * Tests the printf-style log formatter, which also takes %@ for text, optional text, null and
 * Value arguments, and the capture that collects log lines from all threads while it lives.
 */
#include "platform/core/Log.h"

#include <thread>

#include <gtest/gtest.h>

using namespace platform::core;

namespace {

template<typename... Args>
std::string format(std::string_view f, const Args&... args)
{
    // The trailing null entry keeps the array non-empty when Args is empty; the span covers only
    // the real arguments, so a %@ with none left prints "(null)".
    const LogArgument list[] = { LogArgument(args)..., LogArgument(nullptr) };
    return formatLog(f, std::span(list, sizeof...(Args)));
}

}

TEST(LogFormat, ConversionsAsPrintfWithTexts)
{
    std::optional<std::string> none;
    struct Case {
        std::string got, expected;
    } cases[] = {
        { format("Path %@ missing", std::string("/tmp/a b")), "Path /tmp/a b missing" },
        { format("%@", none), "(null)" },
        { format("%@", nullptr), "(null)" },
        { format("%@ and %@", "one"), "one and (null)" },
        { format("%d items", 42), "42 items" },
        { format("%ld %lu %lld", -5L, 7UL, 1LL << 40), "-5 7 1099511627776" },
        { format("%f", 0.25), "0.250000" },
        { format("%.2f", 3.14159), "3.14" },
        { format("%02x%02x", static_cast<unsigned char>(0x0a), static_cast<unsigned char>(0xff)), "0aff" },
        { format("%s %@", "plain", Value::map({ { "k", 1 } })), "plain {\"k\":1}" },
        { format("%@", Value(12)), "12" },
        { format("100%%"), "100%" },
        { format("%5d|%-4d|", 42, 7), "   42|7   |" },
        { format("trailing %"), "trailing %" },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(LogCapture, SeesLinesFromEveryThreadAndStopsWhenGone)
{
    // Stderr output is off for the test and back on at its end; capture still sees the lines.
    setLogToStderr(false);
    {
        LogCapture capture;
        systemLog("main %d", 1);
        std::thread([] { systemLog("worker %@", std::string("x")); }).join();
        EXPECT_EQ(capture.lines(), (std::vector<std::string> { "main 1", "worker x" }));
        EXPECT_TRUE(capture.contains("worker"));
    }
    // A new capture sees only lines logged after it exists, nothing from the destroyed one.
    LogCapture later;
    systemLog("after");
    EXPECT_EQ(later.lines().size(), 1u);
    setLogToStderr(true);
}
