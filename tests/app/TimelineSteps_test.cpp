// The timeline's steps for the engagement stand-ins: network, mail and advance-wall-clock,
// parsed and played.

#include "app/Timeline.h"
#include "app/TimelinePlayer.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"
#include "platform/net/Reachability.h"
#include "platform/core/CallJournal.h"
#include "platform/services/MailComposer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace platform;
using nv::Timeline;
using nv::TimelineAction;

namespace {

TEST(TimelineSteps, Lines)
{
    struct Case {
        const char* line;
        TimelineAction action;
        const char* described;
    };
    // Each good line must give exactly one step whose describe() text is the normalized form: "
    // network\tcellular " loses its outer blanks, and its tab becomes one space.
    const Case good[] = {
        { "network none", TimelineAction::Network, "network none" },
        { "network wifi", TimelineAction::Network, "network wifi" },
        { " network\tcellular ", TimelineAction::Network, "network cellular" },
        { "mail send", TimelineAction::Mail, "mail send" },
        { "mail cancel", TimelineAction::Mail, "mail cancel" },
        { "advance-wall-clock 86400.5", TimelineAction::AdvanceWallClock, "advance-wall-clock 86400.5" },
        { "advance-wall-clock 0", TimelineAction::AdvanceWallClock, "advance-wall-clock 0" },
    };
    for (auto& c : good) {
        SCOPED_TRACE(c.line);
        Timeline timeline;
        auto error = Timeline::parse(c.line, "t.txt", timeline);
        ASSERT_FALSE(error) << error->description;
        ASSERT_EQ(timeline.steps().size(), 1u);
        EXPECT_EQ(timeline.steps()[0].action, c.action);
        EXPECT_EQ(nv::describe(timeline.steps()[0]), c.described);
    }
    const std::pair<const char*, const char*> bad[] = {
        { "network", "t.txt:1: network: expected none, wifi or cellular" },
        { "network WiFi", "t.txt:1: network: expected none, wifi or cellular" },
        { "network wifi cellular", "t.txt:1: network: expected none, wifi or cellular" },
        { "mail", "t.txt:1: mail: expected send or cancel" },
        { "mail sent", "t.txt:1: mail: expected send or cancel" },
        { "advance-wall-clock", "t.txt:1: advance-wall-clock: expected 1 number (SECONDS), got 0" },
        { "advance-wall-clock -1", "t.txt:1: advance-wall-clock: seconds must be between 0 and 34560000" },
        { "advance-wall-clock 1e9", "t.txt:1: advance-wall-clock: seconds must be between 0 and 34560000" },
        { "advance-wall-clock a day", "t.txt:1: advance-wall-clock: expected 1 number (SECONDS), got 2" },
    };
    for (auto& [line, message] : bad) {
        SCOPED_TRACE(line);
        Timeline timeline;
        auto error = Timeline::parse(line, "t.txt", timeline);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description, message);
    }
}

// Records every result the composer reports, in order, and checks that each report arrives on the
// main thread.
class RecordingMailDelegate final : public services::MailComposeViewControllerDelegate {
public:
    void mailComposeControllerDidFinish(services::MailComposeViewController&, services::MailComposeResult result, std::optional<core::Error>) override
    {
        EXPECT_TRUE(core::isMainThread());
        results.push_back(result);
    }
    std::vector<services::MailComposeResult> results;
};

// Each test starts from a phone profile, a reset application, reset reachability and call journal,
// and mail allowed to send. m_folder carries the process id, so separate test processes get
// separate screenshot folders.
class TimelinePlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::MainRunLoop::bindToCurrentThread();
        ui::Device::current().configure(ui::DeviceProfile::phone());
        ui::Application::shared().resetForTesting();
        net::Reachability::reset();
        platform::core::CallJournal::shared().reset();
        services::MailComposeViewController::setCanSendMail(true);
        m_folder = std::filesystem::temp_directory_path() / ("nv-timeline-steps-" + std::to_string(getpid()));
    }
    void TearDown() override
    {
        // The wall clock is moved back by exactly the total advance so far, so an
        // advance-wall-clock step in one test does not shift time in the next.
        core::advanceWallClock(-core::wallClockAdvance());
        net::Reachability::reset();
        core::MainRunLoop::runUntilIdle();
        ui::Application::shared().resetForTesting();
        std::filesystem::remove_all(m_folder);
    }

    // Parses text as steps.txt and plays it with a sink that collects each printed line. It then
    // drains the main run loop so that work the steps queued there has run before the lines are
    // returned. The messages streamed after EXPECT_FALSE are built only when the expectation
    // fails, so error and failure are dereferenced only when they hold a value.
    std::vector<std::string> play(const std::string& text)
    {
        Timeline timeline;
        auto error = Timeline::parse(text, "steps.txt", timeline);
        EXPECT_FALSE(error) << error->description;
        std::vector<std::string> lines;
        nv::TimelinePlayer player(std::move(timeline), "steps.txt", m_folder, [&](std::string_view line) { lines.emplace_back(line); });
        auto failure = player.play();
        EXPECT_FALSE(failure) << failure->description;
        core::MainRunLoop::runUntilIdle();
        return lines;
    }

    std::filesystem::path m_folder;
};

TEST_F(TimelinePlay, NetworkStepsReachStartedMonitors)
{
    // The monitor is started before the steps are played; the observer records the posting
    // monitor's status at each notification.
    auto monitor = net::Reachability::reachabilityForInternetConnection();
    monitor->startNotifier();
    std::vector<net::NetworkStatus> seen;
    auto token = core::NotificationCenter::defaultCenter().addObserver(net::kReachabilityChangedNotification, nullptr,
        [&](const core::Notification& n) { seen.push_back(std::static_pointer_cast<net::Reachability>(n.object)->currentReachabilityStatus()); });
    auto lines = play("network none\nwait 0.05\nnetwork cellular\nwait 0.05\nnetwork cellular\nwait 0.05\nnetwork wifi\n");
    core::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(lines, (std::vector<std::string> { "event: network none", "event: network cellular", "event: network cellular", "event: network wifi" })) << "waits print nothing";
    // Four steps print four lines but only three notifications are seen, because the second
    // cellular step repeats the status before it.
    EXPECT_EQ(seen, (std::vector<net::NetworkStatus> { net::NetworkStatus::NotReachable, net::NetworkStatus::ReachableViaWWAN, net::NetworkStatus::ReachableViaWiFi }));
}

TEST_F(TimelinePlay, MailStepsEndTheComposerOnTheScreen)
{
    auto root = std::make_shared<ui::ViewController>();
    auto window = std::make_shared<ui::Window>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();

    ASSERT_TRUE(services::MailComposeViewController::canSendMail());
    auto delegate = std::make_shared<RecordingMailDelegate>();
    auto composer = std::make_shared<services::MailComposeViewController>();
    composer->setMailComposeDelegate(delegate);
    composer->setToRecipients({ "readers@nuvarel.example" });
    composer->setSubject("About the survey");
    EXPECT_EQ(services::MailComposeViewController::activeComposer(), nullptr) << "not shown yet";
    root->presentViewController(composer, false);
    EXPECT_EQ(services::MailComposeViewController::activeComposer(), composer);
    EXPECT_EQ(composer->view()->window(), window);

    // Its screen shows the recipient's line and the subject's line in dark text on white.
    auto picture = ui::renderView(*composer->view(), 1);
    ASSERT_FALSE(picture.isNull());
    // Counts the pixels in rows top to bottom-1, within at most the first 400 columns, whose red,
    // green and blue are all under 80. Rows 78 to 101 and 114 to 137 must each hold more than 50
    // such pixels, and rows 140 to 199 none.
    auto darkPixels = [&](int top, int bottom) {
        int count = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < std::min(picture.width(), 400); ++x) {
                auto pixel = picture.pixelAt(x, y);
                count += pixel.r < 80 && pixel.g < 80 && pixel.b < 80 ? 1 : 0;
            }
        }
        return count;
    };
    EXPECT_GT(darkPixels(78, 102), 50) << "To: readers@nuvarel.example";
    EXPECT_GT(darkPixels(114, 138), 50) << "Subject: About the survey";
    EXPECT_EQ(darkPixels(140, 200), 0);

    // The second mail step finds no composer: it is reported and the run goes on.
    auto lines = play("mail send\nmail cancel\nscreenshot after\n");
    // Exactly one delegate call, with Sent, so the cancel step never reached the composer that was
    // already finished.
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results[0], services::MailComposeResult::Sent);
    EXPECT_TRUE(composer->isFinished());
    EXPECT_FALSE(composer->finish(services::MailComposeResult::Cancelled)) << "only the first end counts";
    EXPECT_EQ(services::MailComposeViewController::activeComposer(), nullptr);
    // The screenshot step writes into the fixture's folder and adds .png to the name it is given.
    EXPECT_EQ(lines.back(), "screenshot: " + (m_folder / "after.png").string());

    // The journal keeps the composer's calls as text, so both the recipients set above and the end
    // played by the timeline are found in it.
    auto journal = platform::core::CallJournal::shared().entries();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "MailComposer.setToRecipients readers@nuvarel.example"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "MailComposer.finish sent"), journal.end());
}

TEST_F(TimelinePlay, TheCannotSendSwitch)
{
    // Flips the switch both ways and leaves it true, the value SetUp gives the other tests.
    services::MailComposeViewController::setCanSendMail(false);
    EXPECT_FALSE(services::MailComposeViewController::canSendMail());
    services::MailComposeViewController::setCanSendMail(true);
    EXPECT_TRUE(services::MailComposeViewController::canSendMail());
}

TEST_F(TimelinePlay, AdvanceWallClockMovesWallTimeOnly)
{
    // Under the virtual clock, 90000 s plus 0.5 s of wall time is 90000500 ms, while the steady
    // clock reads the same as before both steps.
    core::ScopedVirtualClock clock;
    auto wall = core::clock().wallNow();
    auto steady = core::clock().now();
    play("advance-wall-clock 90000\nadvance-wall-clock 0.5\n");
    EXPECT_EQ(core::clock().wallNow() - wall, std::chrono::milliseconds(90000500));
    EXPECT_EQ(core::clock().now(), steady);
}

}
