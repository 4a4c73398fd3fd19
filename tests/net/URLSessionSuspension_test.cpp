// Sessions and the application's suspension: default sessions hold everything, background
// sessions run on and wake the application through its delegate.

#include "SessionTestSupport.h"

#include "platform/core/Queue.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Application.h"
#include "tests/support/NginxFixture.h"

#include <gtest/gtest.h>

#include <future>

using namespace net_test;
using namespace platform::net;
using namespace platform::ui;
using namespace test_support;
using platform::core::MainRunLoop;

namespace {

// Records each background-session wake: the identifier, whether the call came on the main thread
// and how many background tasks the application held at that moment. It also keeps the completion
// it was handed, so the test decides when the application may sleep again.
class WakeRecorder : public ApplicationDelegate {
public:
    std::vector<std::string> identifiers;
    bool onMainThread { false };
    size_t backgroundTasksDuringWake { 0 };
    std::function<void()> completion;
    void handleEventsForBackgroundURLSession(Application& app, const std::string& identifier, std::function<void()> done) override
    {
        identifiers.push_back(identifier);
        onMainThread = platform::core::isMainThread();
        backgroundTasksDuringWake = app.backgroundTaskCount();
        // The completion is stored, not called, so the background task held during the wake stays
        // counted until the test calls it, which the background test checks as 1 and then 0.
        completion = std::move(done);
    }
};

// Adds a "finishEvents" event when the session reports that its background events have all been
// delivered, so a test can see where that report falls among the task's other events.
class FinishRecorder : public RecordingDelegate {
public:
    void URLSessionDidFinishEventsForBackgroundURLSession(URLSession&) override { add(net_test::Event("finishEvents")); }
};

class SessionSuspension : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Binds the main run loop to the test thread, so work posted to the main queue, such as
        // the application wake, runs only when this thread pumps it.
        MainRunLoop::bindToCurrentThread();
        Application::shared().resetForTesting();
        appDelegate = std::make_shared<WakeRecorder>();
        Application::shared().setDelegate(appDelegate);
        // As the app's start-up does.
        setBackgroundEventsHandler([](const std::string& identifier) { Application::shared().handleEventsForBackgroundURLSession(identifier); });
        ASSERT_TRUE(Application::shared().finishLaunching());
        NginxOptions options;
        // Throttles paths under /slow/ to 200 * 1024, so the 300 KiB downloads there are still in
        // progress when the application is suspended.
        options.rateLimits = { { "/slow/", 200 * 1024 } };
        auto started = NginxFixture::start(options);
        ASSERT_TRUE(started.ok());
        nginx = std::move(started.value());
    }
    // Clears the handler before resetting the application, then drains queued main-thread work, so
    // nothing from this test runs during the next one.
    void TearDown() override
    {
        setBackgroundEventsHandler(nullptr);
        Application::shared().resetForTesting();
        MainRunLoop::runUntilIdle();
    }
    // Runs the main run loop until the predicate holds or the timeout passes, and returns whether
    // it held; main-thread deliveries happen only while this pumps.
    bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return MainRunLoop::runUntil(predicate, timeout);
    }

    TemporaryHome home;
    std::shared_ptr<WakeRecorder> appDelegate;
    std::unique_ptr<NginxFixture> nginx;
};

TEST_F(SessionSuspension, DefaultSessionsDeliverNothingWhileSuspendedAndAllOnReturn)
{
    std::string bytes(3 * 1024 * 1024, 'm');
    nginx->writeFile("/big.bin", bytes);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::promise<void> suspended;
    auto suspendedFuture = suspended.get_future().share();
    // Blocks the response callback until the application has been suspended, so no body bytes can
    // be delivered before the suspension. The 10 second bound lets the callback return if the test
    // fails first.
    delegate->onResponse = [suspendedFuture](const URLResponse&) {
        suspendedFuture.wait_for(std::chrono::seconds(10));
        return URLSessionResponseDisposition::Allow;
    };
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLRequest r;
    r.url = nginx->url("/big.bin");
    // Identity encoding keeps the bytes on the wire equal to the file, so countOfBytesReceived can
    // be compared with bytes.size().
    r.headers["Accept-Encoding"] = "identity";
    auto task = session->dataTaskWithRequest(r);
    task->resume();
    ASSERT_TRUE(delegate->waitFor("response", task->taskIdentifier()));
    Application::shared().enterBackground();
    ASSERT_TRUE(Application::shared().isSuspended());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    suspended.set_value();
    // Received, but neither delivered nor read on far past the held mebibyte.
    ASSERT_TRUE(pumpUntil([&] { return task->countOfBytesReceived() >= 1024 * 1024; }));
    // Leaves time for more reading if any were going to happen, so the checks below show that
    // delivery and reading both stopped short of the 3 MiB.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(delegate->names(task->taskIdentifier()), std::vector<std::string> { "response" });
    EXPECT_LT(task->countOfBytesReceived(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);

    Application::shared().enterForeground();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(delegate->body(task->taskIdentifier()), bytes);
    // A default session never wakes the application, not even while it is suspended.
    EXPECT_TRUE(appDelegate->identifiers.empty());
    session->invalidateAndCancel();
}

TEST_F(SessionSuspension, BackgroundSessionRunsOnAndWakesTheAppWhenItsTasksAreDone)
{
    std::string bytes(300 * 1024, 'b');
    nginx->writeFile("/slow/file.bin", bytes);
    auto delegate = std::make_shared<FinishRecorder>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("test.background"), delegate);
    URLRequest r;
    r.url = nginx->url("/slow/file.bin");
    auto task = session->downloadTaskWithRequest(r);
    task->resume();
    // The first "written" progress shows the download is under way before suspension; the event
    // count taken after it splits earlier events from later ones.
    ASSERT_TRUE(delegate->waitFor("written", task->taskIdentifier()));
    Application::shared().enterBackground();
    ASSERT_TRUE(Application::shared().isSuspended());
    // Give the network thread a moment to see the suspension before progress is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t before = delegate->events().size();

    ASSERT_TRUE(pumpUntil([&] { return !appDelegate->identifiers.empty(); }));
    EXPECT_EQ(appDelegate->identifiers, std::vector<std::string> { "test.background" });
    EXPECT_TRUE(appDelegate->onMainThread);
    // While the wake runs, the application holds exactly one background task, and it is still held
    // after "finishEvents".
    EXPECT_EQ(appDelegate->backgroundTasksDuringWake, 1u);
    ASSERT_TRUE(delegate->waitFor("finishEvents"));
    auto events = delegate->events();
    std::vector<std::string> after;
    for (size_t i = before; i < events.size(); ++i)
        after.push_back(events[i].name);
    // Progress while suspended is dropped; the rest comes in order, then the end of events.
    EXPECT_EQ(after, (std::vector<std::string> { "finished", "complete", "finishEvents" }));
    EXPECT_EQ(delegate->downloadedContents, bytes);
    EXPECT_EQ(Application::shared().backgroundTaskCount(), 1u);
    ASSERT_TRUE(appDelegate->completion);
    appDelegate->completion();
    // The completion is called twice; the count still settles at exactly zero and the application
    // stays suspended.
    appDelegate->completion();
    ASSERT_TRUE(pumpUntil([&] { return Application::shared().backgroundTaskCount() == 0; }));
    EXPECT_TRUE(Application::shared().isSuspended());
    session->invalidateAndCancel();
}

TEST_F(SessionSuspension, BackgroundEventsReachAnAppThatReturnsFirstWithoutAWake)
{
    std::string bytes(300 * 1024, 'c');
    nginx->writeFile("/slow/ret.bin", bytes);
    auto delegate = std::make_shared<FinishRecorder>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("test.return"), delegate);
    // The application is suspended before the task even starts.
    Application::shared().enterBackground();
    URLRequest r;
    r.url = nginx->url("/slow/ret.bin");
    auto task = session->downloadTaskWithRequest(r);
    task->resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Nothing reaches the delegate while the application is suspended.
    EXPECT_TRUE(delegate->events().empty());
    Application::shared().enterForeground();
    // Checks for completion between turns of the main run loop, with only a 1 ms wait each time so
    // the pumping keeps going.
    ASSERT_TRUE(pumpUntil([&] { return delegate->waitForCompletion(task->taskIdentifier(), std::chrono::milliseconds(1)).has_value(); }));
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    EXPECT_FALSE(done->error);
    EXPECT_EQ(delegate->downloadedContents, bytes);
    MainRunLoop::runUntilIdle();
    // The application came back before the transfer ended, so events went straight to the session
    // delegate and no wake was sent.
    EXPECT_TRUE(appDelegate->identifiers.empty());
    session->invalidateAndCancel();
}

}
