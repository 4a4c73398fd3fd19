#include "app/Timeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using nv::Timeline;
using nv::TimelineAction;
using nv::TimelineStep;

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
    const Case cases[] = {
        { "wait 0.1", TimelineAction::Wait, "wait 0.1" },
        { "wait 0", TimelineAction::Wait, "wait 0" },
        { "tap 10 20.5", TimelineAction::Tap, "tap 10 20.5" },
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
        { "open-url nuvarel://edition/1?x=a%20b", TimelineAction::OpenURL, "open-url nuvarel://edition/1?x=a%20b" },
        { "launch-task", TimelineAction::LaunchTask, "launch-task" },
        { "expire-task", TimelineAction::ExpireTask, "expire-task" },
        { "screenshot front", TimelineAction::Screenshot, "screenshot front.png" },
        { "screenshot front.png", TimelineAction::Screenshot, "screenshot front.png" },
        { "screenshot .hidden-but-plain", TimelineAction::Screenshot, "screenshot .hidden-but-plain.png" },
        { "quit\r", TimelineAction::Quit, "quit" },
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

    auto pan = parseOne("pan 1 2 3 4 0.25");
    EXPECT_EQ(pan->point, (platform::ui::Point { 1, 2 }));
    EXPECT_EQ(pan->endPoint, (platform::ui::Point { 3, 4 }));
    EXPECT_DOUBLE_EQ(pan->seconds, 0.25);
    EXPECT_EQ(parseOne("swipe up")->direction, nv::SwipeDirection::Up);
    EXPECT_TRUE(parseOne("rotate landscape")->landscape);
    EXPECT_EQ(parseOne("notify {\"id\": \"n1\"}")->notification.at("id"), platform::core::Value("n1"));
}

TEST(Timeline, BadLinesNameTheirLineAndWhatIsWrong)
{
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        { "jump", "unknown step 'jump'" },
        { "Tap 1 2", "unknown step 'Tap'" },
        { "tap 10", "tap: expected 2 numbers (X Y), got 1" },
        { "tap 10 20 30", "tap: expected 2 numbers (X Y), got 3" },
        { "tap ten 20", "tap: 'ten' is not a number" },
        { "tap 1e999 0", "tap: '1e999' is not a number" },
        { "tap nan 0", "tap: 'nan' is not a number" },
        { "tap 10px 20", "tap: '10px' is not a number" },
        { "wait", "wait: expected 1 number (SECONDS), got 0" },
        { "wait -1", "wait: seconds must be between 0 and 86400" },
        { "wait 100000", "wait: seconds must be between 0 and 86400" },
        { "pan 1 2 3 4", "pan: expected 5 numbers (X1 Y1 X2 Y2 SECONDS), got 4" },
        { "pan 1 2 3 4 0", "pan: seconds must be more than 0" },
        { "pinch 1 2 0", "pinch: scale must be more than 0 and at most 100" },
        { "pinch 1 2 -2", "pinch: scale must be more than 0 and at most 100" },
        { "swipe sideways", "swipe: expected left, right, up or down" },
        { "swipe", "swipe: expected left, right, up or down" },
        { "rotate upside-down", "rotate: expected portrait or landscape" },
        { "background now", "background: takes no arguments" },
        { "quit 0", "quit: takes no arguments" },
        { "notify", "notify: expected a JSON object" },
        { "notify {\"a\": ", "notify: expected a JSON object" },
        { "notify [1, 2]", "notify: expected a JSON object" },
        { "open-url", "open-url: expected one URL" },
        { "open-url a b", "open-url: expected one URL" },
        { "screenshot", "screenshot: expected one file name" },
        { "screenshot a b", "screenshot: expected one file name" },
        { "screenshot ../escape", "screenshot: '../escape' is not a plain file name" },
        { "screenshot /tmp/x", "screenshot: '/tmp/x' is not a plain file name" },
        { "screenshot sub/x", "screenshot: 'sub/x' is not a plain file name" },
        { "screenshot ..", "screenshot: '..' is not a plain file name" },
        { "screenshot .", "screenshot: '.' is not a plain file name" },
        { "screenshot a\\b", "screenshot: 'a\\b' is not a plain file name" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line is the third; the good lines before it do not make it through.
        Timeline timeline;
        Timeline::parse("wait 1\n", "first.txt", timeline);
        ASSERT_EQ(timeline.steps().size(), 1u);
        auto error = Timeline::parse(std::string("# a session\ntap 1 2\n") + c.line + "\nquit\n", "t.txt", timeline);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description.substr(0, error->description.find(" (no")), std::string("t.txt:3: ") + c.message);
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

    EXPECT_FALSE(Timeline::parse("", "t.txt", timeline));
    EXPECT_TRUE(timeline.steps().empty());
    EXPECT_FALSE(Timeline::parse("# tap x\n", "t.txt", timeline)) << "a comment is not parsed";
}

TEST(Timeline, LoadNamesTheFileInItsMessages)
{
    auto directory = std::filesystem::temp_directory_path() / ("nv-timeline-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto path = directory / "session.txt";
    std::ofstream(path) << "wait 0.1\nscreenshot ok\njump\n";

    Timeline timeline;
    auto error = Timeline::load(path.string(), timeline);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, path.string() + ":3: unknown step 'jump'");

    std::ofstream(path) << "wait 0.1\nscreenshot ok\n";
    EXPECT_FALSE(Timeline::load(path.string(), timeline));
    EXPECT_EQ(timeline.steps().size(), 2u);

    for (auto unreadable : { directory / "missing.txt", directory }) {
        error = Timeline::load(unreadable.string(), timeline);
        ASSERT_TRUE(error) << unreadable;
        EXPECT_EQ(error->description, "cannot read the timeline " + unreadable.string());
    }
    std::filesystem::remove_all(directory);
}

}
