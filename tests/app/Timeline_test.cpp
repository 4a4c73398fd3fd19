/*
 * Exercises the timeline text format through Timeline::parse and Timeline::load. Good lines become
 * steps whose describe() text and fields are checked, and the list from stepForms() must match the
 * actions one to one and in order. Bad lines must give a message that names the file and the line.
 * A failed parse leaves the timeline it was given untouched, while a successful one replaces its
 * steps. The load tests add file checks: the path in every message, unreadable paths, an oversize
 * file and a FIFO, none of which may hang the test.
 */
#include "app/Timeline.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nv::Timeline;
using nv::TimelineAction;
using nv::TimelineStep;

// Parses one line as t.txt and returns its step only when the parse succeeds with exactly one
// step, so a comment or blank line also gives nullopt. error is written only on a failed parse,
// and only when a string is given.
std::optional<TimelineStep> parseOne(const std::string& line, std::string* error = nullptr)
{
    Timeline timeline;
    if (auto failure = Timeline::parse(line, "t.txt", timeline)) {
        if (error)
            *error = failure->description;
        return std::nullopt;
    }
    if (timeline.steps().size() != 1)
        return std::nullopt;
    return timeline.steps().front();
}

TEST(Timeline, GoodLinesBecomeTheirSteps)
{
    struct Case {
        const char* line;
        TimelineAction action;
        // The step as the log shows it: every parsed field, in the line's own form.
        const char* described;
    };
    // The described column shows what parsing normalizes. Runs of blanks and a trailing carriage
    // return disappear, and numbers are printed anew ("-2e-7" comes back as "-2e-07"). Screenshot
    // names gain .png unless they already end in it, and notify JSON is written back without
    // spaces but with its escapes kept. -0 passes the wait range and keeps its sign.
    const Case cases[] = {
        { "wait 0.1", TimelineAction::Wait, "wait 0.1" },
        { "wait 0", TimelineAction::Wait, "wait 0" },
        { "wait -0", TimelineAction::Wait, "wait -0" },
        { "tap 10 20.5", TimelineAction::Tap, "tap 10 20.5" },
        { "tap 10.123456789 -2e-7", TimelineAction::Tap, "tap 10.123456789 -2e-07" },
        { "tap -5000 99999", TimelineAction::Tap, "tap -5000 99999" },
        { "  double-tap\t-3 4  ", TimelineAction::DoubleTap, "double-tap -3 4" },
        { "swipe left", TimelineAction::Swipe, "swipe left" },
        { "swipe down", TimelineAction::Swipe, "swipe down" },
        { "pan 1 2 3 4 0.25", TimelineAction::Pan, "pan 1 2 3 4 0.25" },
        { "pinch 100 200 2.5", TimelineAction::Pinch, "pinch 100 200 2.5" },
        { "pinch 100 200 0.5", TimelineAction::Pinch, "pinch 100 200 0.5" },
        { "rotate landscape", TimelineAction::Rotate, "rotate landscape" },
        { "rotate portrait", TimelineAction::Rotate, "rotate portrait" },
        { "background", TimelineAction::Background, "background" },
        { "foreground", TimelineAction::Foreground, "foreground" },
        { "notify {\"aps\": {\"alert\": \"Hi there\"}, \"n\": 1}", TimelineAction::Notify, "notify {\"aps\":{\"alert\":\"Hi there\"},\"n\":1}" },
        { "notify {\"tab\": \"a\\tb\\u0000\"}", TimelineAction::Notify, "notify {\"tab\":\"a\\tb\\u0000\"}" },
        { "open-url nuvarel://edition/1?x=a%20b", TimelineAction::OpenURL, "open-url nuvarel://edition/1?x=a%20b" },
        { "launch-task", TimelineAction::LaunchTask, "launch-task" },
        { "expire-task", TimelineAction::ExpireTask, "expire-task" },
        { "screenshot front", TimelineAction::Screenshot, "screenshot front.png" },
        { "screenshot front.png", TimelineAction::Screenshot, "screenshot front.png" },
        { "screenshot .hidden-but-plain", TimelineAction::Screenshot, "screenshot .hidden-but-plain.png" },
        { "quit\r", TimelineAction::Quit, "quit" },
        { "consent-service 0.1 0.2", TimelineAction::ConsentService, "consent-service 0.1 0.2" },
        { "consent-service 4 0", TimelineAction::ConsentService, "consent-service 4 0" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        auto step = parseOne(c.line, &error);
        ASSERT_TRUE(step) << error;
        EXPECT_EQ(step->action, c.action);
        EXPECT_EQ(step->line, 1);
        EXPECT_EQ(nv::describe(*step), c.described);
    }

    // The describe() checks do not expose the fields themselves, so pan's two points and duration,
    // the swipe direction, the landscape flag, consent-service's two durations and a notify field
    // are read directly.
    auto pan = parseOne("pan 1 2 3 4 0.25");
    EXPECT_EQ(pan->point, (platform::ui::Point { 1, 2 }));
    EXPECT_EQ(pan->endPoint, (platform::ui::Point { 3, 4 }));
    EXPECT_DOUBLE_EQ(pan->seconds, 0.25);
    EXPECT_EQ(parseOne("swipe up")->direction, nv::SwipeDirection::Up);
    EXPECT_TRUE(parseOne("rotate landscape")->landscape);
    auto consent = parseOne("consent-service 1.5 0.25");
    EXPECT_DOUBLE_EQ(consent->seconds, 1.5);
    EXPECT_DOUBLE_EQ(consent->screenSeconds, 0.25);
    EXPECT_EQ(parseOne("notify {\"id\": \"n1\"}")->notification.at("id"), platform::core::Value("n1"));
}

// The list of steps (which the app's usage shows) is the parser's own: every step it holds
// parses, and every action has its step there.
TEST(Timeline, TheListOfStepsHoldsEveryStep)
{
    const std::pair<const char*, TimelineAction> samples[] = {
        { "wait 1", TimelineAction::Wait },
        { "tap 1 2", TimelineAction::Tap },
        { "double-tap 1 2", TimelineAction::DoubleTap },
        { "swipe left", TimelineAction::Swipe },
        { "pan 1 2 3 4 1", TimelineAction::Pan },
        { "pinch 1 2 3", TimelineAction::Pinch },
        { "rotate portrait", TimelineAction::Rotate },
        { "background", TimelineAction::Background },
        { "foreground", TimelineAction::Foreground },
        { "notify {}", TimelineAction::Notify },
        { "open-url https://x", TimelineAction::OpenURL },
        { "launch-task", TimelineAction::LaunchTask },
        { "expire-task", TimelineAction::ExpireTask },
        { "screenshot s", TimelineAction::Screenshot },
        { "quit", TimelineAction::Quit },
        { "network wifi", TimelineAction::Network },
        { "mail send", TimelineAction::Mail },
        { "advance-wall-clock 1", TimelineAction::AdvanceWallClock },
        { "consent-service 1 2", TimelineAction::ConsentService },
    };
    // One sample for each action, the last of the enumeration included.
    ASSERT_EQ(std::size(samples), static_cast<size_t>(TimelineAction::AdvanceWallClock) + 1);
    // stepForms() must list one form per action, in the enumeration's order. Each sample's text up
    // to its first space must equal the keyword at the same index.
    auto forms = Timeline::stepForms();
    ASSERT_EQ(forms.size(), std::size(samples));
    for (size_t i = 0; i < forms.size(); ++i) {
        auto [line, action] = samples[i];
        SCOPED_TRACE(line);
        EXPECT_EQ(std::string_view(line).substr(0, std::string_view(line).find(' ')), forms[i].keyword) << "in the list's order";
        std::string error;
        auto step = parseOne(line, &error);
        ASSERT_TRUE(step) << error;
        EXPECT_EQ(step->action, action);
    }
}

TEST(Timeline, BadLinesNameTheirLineAndWhatIsWrong)
{
    struct Case {
        std::string line;
        std::string message;
    };
    // Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Numbers must be plain finite decimals: overflow (1e999), nan, inf, hex, a leading + and
    // trailing text such as 10px are all refused. An unknown keyword longer than 40 characters is
    // cut to 40 and followed by "...". Screenshot names containing a slash or backslash, and the
    // names . and .., are refused.
    const Case cases[] = {
        { "jump", "unknown step 'jump'" },
        { "Tap 1 2", "unknown step 'Tap'" },
        { "tap 10", "tap: expected 2 numbers (X Y), got 1" },
        { "tap 10 20 30", "tap: expected 2 numbers (X Y), got 3" },
        { "tap ten 20", "tap: 'ten' is not a number" },
        { "tap 1e999 0", "tap: '1e999' is not a number" },
        { "tap nan 0", "tap: 'nan' is not a number" },
        { "tap -inf 0", "tap: '-inf' is not a number" },
        { "tap 0x10 0", "tap: '0x10' is not a number" },
        { "tap +1 0", "tap: '+1' is not a number" },
        // Bytes that would cut the message short or drive the terminal are shown escaped.
        { std::string("tap 1 2\0", 8), "tap: '2\\x00' is not a number" },
        { "\x1b]0;title\x07 1", "unknown step '\\x1b]0;title\\x07'" },
        { std::string(1000, 'w'), "unknown step '" + std::string(40, 'w') + "...'" },
        { "tap 10px 20", "tap: '10px' is not a number" },
        { "wait", "wait: expected 1 number (SECONDS), got 0" },
        { "wait -1", "wait: seconds must be between 0 and 86400" },
        { "wait 100000", "wait: seconds must be between 0 and 86400" },
        { "wait 1e308", "wait: seconds must be between 0 and 86400" },
        { "pan 1 2 3 4 -1", "pan: seconds must be more than 0" },
        { "pan 1 2 3 4", "pan: expected 5 numbers (X1 Y1 X2 Y2 SECONDS), got 4" },
        { "pan 1 2 3 4 0", "pan: seconds must be more than 0" },
        { "pinch 1 2 0", "pinch: scale must be more than 0 and at most 100" },
        { "pinch 1 2 -2", "pinch: scale must be more than 0 and at most 100" },
        { "swipe sideways", "swipe: expected left, right, up or down" },
        { "swipe", "swipe: expected left, right, up or down" },
        { "rotate upside-down", "rotate: expected portrait or landscape" },
        { "background now", "background: takes no arguments" },
        { "quit 0", "quit: takes no arguments" },
        { "consent-service 0.1", "consent-service: expected 2 numbers (A S), got 1" },
        { "consent-service -1 0.2", "consent-service: seconds must be between 0 and 86400" },
        { "consent-service 0.1 -0.2", "consent-service: seconds must be between 0 and 86400" },
        { "notify", "notify: expected a JSON object" },
        { "notify {\"a\": ", "notify: expected a JSON object" },
        { "notify [1, 2]", "notify: expected a JSON object" },
        { "notify \"text\"", "notify: expected a JSON object" },
        { "notify {\"a\": 1} {\"b\": 2}", "notify: expected a JSON object" },
        { "notify {\"a\": \"\x01\"}", "notify: expected a JSON object" },
        // Nesting this deep would overflow the stack while converting.
        { "notify {\"a\": " + nested(100000) + "}", "notify: expected a JSON object" },
        { "open-url", "open-url: expected one URL" },
        { "open-url a b", "open-url: expected one URL" },
        { "open-url nuvarel://x\x1b[2J", "open-url: the URL has control characters (percent-encode them)" },
        { std::string("open-url nuvarel://x\0y", 22), "open-url: the URL has control characters (percent-encode them)" },
        { "open-url nuvarel://x\x7f", "open-url: the URL has control characters (percent-encode them)" },
        { "screenshot", "screenshot: expected one file name" },
        { "screenshot a b", "screenshot: expected one file name" },
        { "screenshot ../escape", "screenshot: '../escape' is not a plain file name" },
        { "screenshot /tmp/x", "screenshot: '/tmp/x' is not a plain file name" },
        { "screenshot sub/x", "screenshot: 'sub/x' is not a plain file name" },
        { "screenshot ..", "screenshot: '..' is not a plain file name" },
        { "screenshot .", "screenshot: '.' is not a plain file name" },
        { "screenshot a\\b", "screenshot: 'a\\b' is not a plain file name" },
        { "screenshot a\x1b[2Jb", "screenshot: 'a\\x1b[2Jb' is not a plain file name" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // The bad line is the third; the good lines before it do not make it through.
        Timeline timeline;
        Timeline::parse("wait 1\n", "first.txt", timeline);
        ASSERT_EQ(timeline.steps().size(), 1u);
        auto error = Timeline::parse("# a session\ntap 1 2\n" + c.line + "\nquit\n", "t.txt", timeline);
        ASSERT_TRUE(error);
        // Only the part before any " (no" in the description is compared, so whatever follows it
        // is left unchecked here.
        EXPECT_EQ(error->description.substr(0, error->description.find(" (no")), "t.txt:3: " + c.message);
        // The error code is 3 here, the same as the number of the failing line.
        EXPECT_EQ(error->code, 3);
        EXPECT_EQ(error->domain, nv::timelineErrorDomain);
        ASSERT_EQ(timeline.steps().size(), 1u) << "a failed parse leaves the timeline as it was";
        EXPECT_EQ(timeline.steps().front().action, TimelineAction::Wait);
    }
}

TEST(Timeline, CommentsAndBlankLinesAreSkippedButCounted)
{
    Timeline timeline;
    auto error = Timeline::parse("\n# comment\n   # indented comment\r\n\t\nwait 0.5\r\n\ntap 1 2", "t.txt", timeline);
    ASSERT_FALSE(error) << error->description;
    ASSERT_EQ(timeline.steps().size(), 2u);
    EXPECT_EQ(timeline.steps()[0].line, 5);
    EXPECT_EQ(timeline.steps()[1].line, 7) << "the last line needs no line break";

    // An empty text parses without error and leaves the timeline with no steps, replacing the two
    // it held. A line that starts with # is skipped even when its text would be a bad step.
    EXPECT_FALSE(Timeline::parse("", "t.txt", timeline));
    EXPECT_TRUE(timeline.steps().empty());
    EXPECT_FALSE(Timeline::parse("# tap x\n", "t.txt", timeline)) << "a comment is not parsed";

    // As a Windows editor saves it: a byte order mark, then CRLF lines.
    error = Timeline::parse("\xEF\xBB\xBFwait 1\r\ntap 1 2\r\n", "t.txt", timeline);
    ASSERT_FALSE(error) << error->description;
    ASSERT_EQ(timeline.steps().size(), 2u);
    EXPECT_EQ(timeline.steps()[0].action, TimelineAction::Wait);
    EXPECT_EQ(timeline.steps()[1].line, 2);
}

TEST(Timeline, LoadNamesTheFileInItsMessages)
{
    auto directory = std::filesystem::temp_directory_path() / ("nv-timeline-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto path = directory / "session.txt";
    // The third line is bad, so the message names the full path given to load, followed by :3.
    std::ofstream(path) << "wait 0.1\nscreenshot ok\njump\n";

    Timeline timeline;
    auto error = Timeline::load(path.string(), timeline);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, path.string() + ":3: unknown step 'jump'");

    std::ofstream(path) << "wait 0.1\nscreenshot ok\n";
    EXPECT_FALSE(Timeline::load(path.string(), timeline));
    EXPECT_EQ(timeline.steps().size(), 2u);

    // A missing file and a directory both fail with the same message, which names the path and
    // gives no line number.
    for (auto unreadable : { directory / "missing.txt", directory }) {
        error = Timeline::load(unreadable.string(), timeline);
        ASSERT_TRUE(error) << unreadable;
        EXPECT_EQ(error->description, "cannot read the timeline " + unreadable.string());
    }

    // A larger file is refused before it is read (the file is sparse: nothing is written).
    auto huge = directory / "huge.txt";
    std::ofstream(huge) << "wait 1\n";
    // The file is made one byte larger than Timeline::maximumFileSize. load refuses it with the
    // size in the message and keeps the two steps loaded before.
    std::filesystem::resize_file(huge, Timeline::maximumFileSize + 1);
    error = Timeline::load(huge.string(), timeline);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "cannot read the timeline " + huge.string() + ": it is larger than 16 MiB");
    EXPECT_EQ(timeline.steps().size(), 2u);
    std::filesystem::remove_all(directory);
}

TEST(Timeline, LoadRefusesAFifoWithoutWaitingForAWriter)
{
    // The FIFO path is removed first in case an earlier run in a process with the same id left it
    // behind; mkfifo gives read and write access to the owner only.
    auto fifo = std::filesystem::temp_directory_path() / ("nv-timeline-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // load runs on its own thread so that an open that blocks cannot stall the test itself.
    auto loading = std::async(std::launch::async, [&] {
        Timeline timeline;
        return Timeline::load(fifo.string(), timeline);
    });
    // Only a guard: a load that blocks is released by opening the other end.
    if (loading.wait_for(test_support::kHangCap) != std::future_status::ready) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        ADD_FAILURE() << "loading a FIFO waited for a writer";
    }
    // get() returns once load has ended, either on its own or after the write end was opened. In
    // both cases the FIFO must be refused with the plain read message.
    auto error = loading.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "cannot read the timeline " + fifo.string());
    std::filesystem::remove(fifo);
}

}
