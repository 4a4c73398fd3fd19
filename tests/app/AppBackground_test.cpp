/*
 * Drives the background module through a real bridge. It checks the three slots of background
 * execution time, task registration by system version, the request, launch and resolve handshake
 * of the automatic download, finishing and expiry of a launched task, the process kill, and the
 * script's view of it all. Each test starts from a fresh bridge and a reset scheduler, background
 * manager and device version, and TearDown resets them again, because these shared objects outlive
 * a test. call makes a method run to completion before it returns, so each expectation sees its
 * effects.
 */
#include "app/BackgroundManager.h"
#include "app/NuvarelAppBackground.h"

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "platform/services/BackgroundTaskScheduler.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <latch>
#include <mutex>
#include <thread>

namespace {

using namespace platform;
using platform::runtime::MethodReply;
using platform::services::BackgroundTaskScheduler;
using platform::ui::Application;
using platform::ui::kInvalidBackgroundTask;

// The module registers and submits this identifier; launches use it and resolved replies carry it.
const std::string taskIdentifier = "com.nuvarelmobile.automaticDownload";
// The two lines every startAutomaticDownloadTask logs before its outcome line; each test appends
// that outcome line.
const std::vector<std::string> requestLines = {
    "!!!!!!!!! set self.automaticDownloadStarted",
    "!!!!!!!!! self.automaticDownloadStarted oke",
};

// A bridge delegate that gives an empty source URL.
class InlineBundle final : public runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(runtime::Bridge&) override { return {}; }
};

class AppBackgroundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Binds the main run loop to the test thread, so runUntilIdle here drains work posted to
        // the main queue.
        core::MainRunLoop::bindToCurrentThread();
        core::setLogToStderr(false);
        ui::Device::current().setSystemVersion("17.0");
        scheduler().reset();
        nv::BackgroundManager::sharedManager().resetForTesting();
        bridge = runtime::Bridge::create(delegate);
        bridge->flush();
        // The module is looked up after a flush, and a missing module stops the test.
        module = bridge->module<nv::NuvarelAppBackground>();
        ASSERT_TRUE(module);
    }

    void TearDown() override
    {
        // Invalidating before dropping the bridge, then draining the main loop, lets queued work
        // finish before the shared state is reset.
        bridge->invalidate();
        bridge.reset();
        core::MainRunLoop::runUntilIdle();
        scheduler().reset();
        nv::BackgroundManager::sharedManager().resetForTesting();
        Application::shared().resetForTesting();
        ui::Device::current().setSystemVersion("17.0");
        core::setLogToStderr(true);
    }

    static BackgroundTaskScheduler& scheduler() { return BackgroundTaskScheduler::shared(); }

    // Calls a method as the script would and waits until it ran; its answers (if any)
    // collect in replies().
    void call(std::string_view method, core::Value::List arguments = {})
    {
        // Returned replies are dropped, so replies() holds only promise answers: resolutions and
        // rejections.
        bridge->callMethod("NuvarelAppBackground", method, std::move(arguments), [this](const MethodReply& reply) {
            if (reply.kind == MethodReply::Kind::Returned)
                return;
            // The reply list is guarded by m_mutex, which replies() also takes.
            std::lock_guard lock(m_mutex);
            m_replies.push_back(reply);
        });
        // An empty sync task waits for everything queued before it on the module's queue, the
        // method included. The main loop is then drained for any work the method posted there.
        module->methodQueue()->sync([] { });
        core::MainRunLoop::runUntilIdle();
    }
    void request() { call("startAutomaticDownloadTask", { core::Value("any") }); }
    std::shared_ptr<services::ProcessingTask> launch()
    {
        auto task = scheduler().launch(taskIdentifier);
        // Waiting until the scheduler is idle means the launch handler has run before the task is
        // returned.
        scheduler().waitUntilIdle();
        return task;
    }

    std::vector<MethodReply> replies()
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so a test can index it while replies keep arriving.
        return m_replies;
    }

    std::shared_ptr<InlineBundle> delegate { std::make_shared<InlineBundle>() };
    std::shared_ptr<runtime::Bridge> bridge;
    std::shared_ptr<nv::NuvarelAppBackground> module;

private:
    std::mutex m_mutex;
    std::vector<MethodReply> m_replies;
};

// Slots of background execution time

TEST_F(AppBackgroundTest, SlotsOpenOnceCloseWhenFullAndStayIndependent)
{
    auto& app = Application::shared();
    // Each tuple pairs a start and an end method with the module accessor of the slot they act on.
    for (auto [start, end, slotOf] : { std::tuple { "startBackgroundTask", "endBackgroundTask", &nv::NuvarelAppBackground::backgroundTask },
             std::tuple { "startDownloadBackgroundTask", "endDownloadBackgroundTask", &nv::NuvarelAppBackground::downloadBackgroundTask },
             std::tuple { "startAutomaticDownloadBackgroundTask", "endAutomaticDownloadBackgroundTask", &nv::NuvarelAppBackground::automaticDownloadBackgroundTask } }) {
        SCOPED_TRACE(start);
        // The ->* operator calls the accessor through its member pointer on the module.
        auto& slot = (*module.*slotOf)();
        size_t before = app.backgroundTaskCount();

        // Ending an empty slot changes nothing.
        call(end);
        EXPECT_EQ(slot->identifier(), kInvalidBackgroundTask);
        EXPECT_EQ(app.backgroundTaskCount(), before);

        call(start);
        auto first = slot->identifier();
        EXPECT_NE(first, kInvalidBackgroundTask);
        // A second start while the slot is open keeps the same identifier and takes no more time.
        call(start);
        EXPECT_EQ(slot->identifier(), first);
        EXPECT_EQ(app.backgroundTaskCount(), before + 1);

        call(end);
        EXPECT_EQ(slot->identifier(), kInvalidBackgroundTask);
        EXPECT_EQ(app.backgroundTaskCount(), before);
        call(end);
        EXPECT_EQ(app.backgroundTaskCount(), before);

        // Reopening takes a new identifier, and the slot is left open so the count after the loop
        // adds up.
        call(start);
        EXPECT_NE(slot->identifier(), kInvalidBackgroundTask);
        EXPECT_NE(slot->identifier(), first);
    }
    // Each slot holds its own time.
    EXPECT_EQ(app.backgroundTaskCount(), 3u);
}

TEST_F(AppBackgroundTest, ExpiryEmptiesTheSlotWhichThenReopens)
{
    // A virtual clock lets the test move past the allowance without waiting.
    core::ScopedVirtualClock clock;
    auto& app = Application::shared();
    app.finishLaunching();
    call("startBackgroundTask");
    call("startDownloadBackgroundTask");
    app.enterBackground();
    // Advancing by the full allowance while in the background ends both slots' times once the main
    // loop runs.
    clock->advance(Application::defaultBackgroundTimeAllowance);
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(module->backgroundTask()->identifier(), kInvalidBackgroundTask);
    EXPECT_EQ(module->downloadBackgroundTask()->identifier(), kInvalidBackgroundTask);
    EXPECT_EQ(app.backgroundTaskCount(), 0u);

    app.enterForeground();
    call("startBackgroundTask");
    EXPECT_NE(module->backgroundTask()->identifier(), kInvalidBackgroundTask);
    EXPECT_EQ(app.backgroundTaskCount(), 1u);
}

TEST_F(AppBackgroundTest, ALateExpiryOfAnEarlierTimeLeavesTheNewerOneInTheSlot)
{
    auto& app = Application::shared();
    auto slot = module->backgroundTask();
    call("startBackgroundTask");
    auto old = slot->identifier();
    call("endBackgroundTask");
    call("startBackgroundTask");
    auto newer = slot->identifier();
    ASSERT_NE(newer, old);

    // The old identifier is no longer in the slot, so its expiry leaves the newer one and its time
    // alone.
    slot->expire(old);
    EXPECT_EQ(slot->identifier(), newer);
    EXPECT_EQ(app.backgroundTaskCount(), 1u);
    slot->expire(newer);
    EXPECT_EQ(slot->identifier(), kInvalidBackgroundTask);
    EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

// Registration

TEST_F(AppBackgroundTest, RegistrationLogsAndRegistersFromSystemThirteenOn)
{
    // Version 13.0 registers and logs one more line; 12.4 logs only the start and done lines.
    for (auto [version, registers] : { std::pair { "13.0", true }, std::pair { "12.4", false } }) {
        SCOPED_TRACE(version);
        scheduler().reset();
        ui::Device::current().setSystemVersion(version);
        core::LogCapture log;
        nv::NuvarelAppBackground::registerBackgroundTask();
        std::vector<std::string> expected = { "registerBackgroundTask" };
        if (registers)
            expected.push_back("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        expected.push_back("!!!!!!!!!!!!!!!!! registerBackgroundTask done");
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(scheduler().isRegistered(taskIdentifier), registers);
    }
    // Pins the long expected line as exactly 81 '!' characters.
    EXPECT_EQ(std::string(81, '!'), "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
}

// Requests and launches

TEST_F(AppBackgroundTest, ASubmittedRequestIsAnsweredByTheLaunchOnly)
{
    // Registration comes first so that a launch reaches the module's handler.
    nv::NuvarelAppBackground::registerBackgroundTask();
    core::LogCapture log;
    request();
    auto expected = requestLines;
    expected.push_back("Success to submit request");
    EXPECT_EQ(log.lines(), expected);
    // The promise stays pending until a launch.
    EXPECT_TRUE(replies().empty());
    auto requests = scheduler().submittedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].identifier, taskIdentifier);
    // The submitted request asks for network connectivity, not external power, and sets no
    // earliest begin date.
    EXPECT_TRUE(requests[0].requiresNetworkConnectivity);
    EXPECT_FALSE(requests[0].requiresExternalPower);
    EXPECT_FALSE(requests[0].earliestBeginDate);

    log.clear();
    auto task = launch();
    ASSERT_TRUE(task);
    // The launch resolves the pending promise with the task identifier, and the manager keeps the
    // task.
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "launchHandler " + taskIdentifier, "handleAppTask " + taskIdentifier, "handleAppTask resolve" }));
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].kind, MethodReply::Kind::Resolved);
    EXPECT_EQ(replies()[0].value, core::Value(taskIdentifier));
    EXPECT_EQ(nv::BackgroundManager::sharedManager().automaticDownloadTask(), task);

    // The resolver stays: a second launch resolves it again, which changes nothing.
    log.clear();
    launch();
    EXPECT_TRUE(log.contains("handleAppTask resolve"));
    EXPECT_TRUE(nv::BackgroundManager::sharedManager().automaticDownloadStarted());
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(AppBackgroundTest, AFailedSubmissionRejects)
{
    struct Case {
        const char* version;
        std::optional<core::Error> error;
        const char* logged;
    };
    // One case has an error, logged with its domain, code and message. The other has none, is
    // logged as (null), and is rejected without a domain.
    for (auto& c : { Case { "17.0", core::Error("BGTaskSchedulerErrorDomain", 1, "Unavailable"), "Failed to submit request: Error Domain=BGTaskSchedulerErrorDomain Code=1 \"Unavailable\"" },
             Case { "12.0", std::nullopt, "Failed to submit request: (null)" } }) {
        SCOPED_TRACE(c.version);
        ui::Device::current().setSystemVersion(c.version);
        scheduler().setSubmitError(c.error);
        size_t before = replies().size();
        core::LogCapture log;
        request();
        auto expected = requestLines;
        expected.push_back(c.logged);
        EXPECT_EQ(log.lines(), expected);
        ASSERT_EQ(replies().size(), before + 1);
        auto reply = replies().back();
        EXPECT_EQ(reply.kind, MethodReply::Kind::Rejected);
        EXPECT_EQ(reply.value["code"], core::Value("ERR"));
        EXPECT_EQ(reply.value["message"], core::Value("Failed to submit request"));
        if (c.error) {
            EXPECT_EQ(reply.value["domain"], core::Value("BGTaskSchedulerErrorDomain"));
        } else {
            EXPECT_TRUE(reply.value["domain"].isNull());
        }
        // A failed submission leaves nothing submitted.
        EXPECT_TRUE(scheduler().submittedRequests().empty());
        // The resolver stays stored.
        EXPECT_TRUE(nv::BackgroundManager::sharedManager().automaticDownloadStarted());
    }
}

TEST_F(AppBackgroundTest, ANewerRequestRejectsTheOneItReplaces)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    request();
    request();
    // Only the first request's promise is answered so far: the second request replaced and
    // rejected it.
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].kind, MethodReply::Kind::Rejected);
    EXPECT_EQ(replies()[0].value["code"], core::Value("ERR"));
    EXPECT_EQ(replies()[0].value["message"], core::Value("Superseded by a newer request"));

    launch();
    ASSERT_EQ(replies().size(), 2u);
    // The launch resolves the promise of the newer request.
    EXPECT_EQ(replies()[1].kind, MethodReply::Kind::Resolved);

    // A request after that answer replaces a promise that is answered already: no change.
    request();
    EXPECT_EQ(replies().size(), 2u);
}

TEST_F(AppBackgroundTest, ALaunchBeforeAnyRequestIsRememberedForTheNextRequest)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    core::LogCapture log;
    auto task = launch();
    // With no request waiting, the launch is kept and logged as having no resolver.
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "launchHandler " + taskIdentifier, "handleAppTask " + taskIdentifier, "handleAppTask no resolve available" }));

    log.clear();
    request();
    auto expected = requestLines;
    expected.push_back("automatic download already running");
    EXPECT_EQ(log.lines(), expected);
    ASSERT_EQ(replies().size(), 1u);
    // The request is answered at once from the kept launch and submits nothing.
    EXPECT_EQ(replies()[0].kind, MethodReply::Kind::Resolved);
    EXPECT_EQ(replies()[0].value, core::Value(taskIdentifier));
    EXPECT_TRUE(scheduler().submittedRequests().empty());

    // Only once: the next request submits and waits for a launch.
    request();
    EXPECT_EQ(scheduler().submittedRequests().size(), 1u);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(AppBackgroundTest, AnUnannouncedLaunchThatFinishedBeforeTheRequestIsNotReported)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    auto task = launch();
    // Finishing ends the unannounced launch, so the request after it submits and waits instead of
    // resolving.
    call("finishAutomaticDownload", { core::Value(true) });
    request();
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(scheduler().submittedRequests().size(), 1u);
    EXPECT_EQ(task->completionCount(), 1);
}

// Finishing

TEST_F(AppBackgroundTest, FinishCompletesTheRunningTaskOnce)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    core::LogCapture log;
    // With no launched task, a finish only logs.
    call("finishAutomaticDownload", { core::Value(true) });
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "finishAutomaticDownload true" }));

    for (bool success : { true, false }) {
        auto task = launch();
        log.clear();
        call("finishAutomaticDownload", { core::Value(success) });
        // The second finish, with the other flag, only logs: the first one completed the task and
        // the manager let it go.
        call("finishAutomaticDownload", { core::Value(!success) });
        EXPECT_EQ(log.lines(), (std::vector<std::string> { std::string("finishAutomaticDownload ") + (success ? "true" : "false"), std::string("finishAutomaticDownload ") + (success ? "false" : "true") }));
        EXPECT_EQ(task->completionCount(), 1);
        EXPECT_EQ(task->completedSuccessfully(), success);
        EXPECT_FALSE(nv::BackgroundManager::sharedManager().automaticDownloadTask());
    }
}

TEST_F(AppBackgroundTest, ExpiryCompletesTheTaskAsFailed)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    request();
    auto task = launch();
    core::LogCapture log;
    // The scheduler's expiry runs the task's expiration handler, which finishes the download as
    // failed.
    ASSERT_TRUE(scheduler().expire());
    scheduler().waitUntilIdle();
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "expirationHandler", "finishAutomaticDownload false" }));
    EXPECT_EQ(task->completionCount(), 1);
    EXPECT_EQ(task->completedSuccessfully(), false);

    log.clear();
    // A later finish finds no task and leaves the count at 1.
    call("finishAutomaticDownload", { core::Value(true) });
    EXPECT_EQ(log.lines(), (std::vector<std::string> { "finishAutomaticDownload true" }));
    EXPECT_EQ(task->completionCount(), 1);
}

TEST_F(AppBackgroundTest, FinishRacingExpiryCompletesOnce)
{
    core::setLogToStderr(false);
    nv::NuvarelAppBackground::registerBackgroundTask();
    auto& manager = nv::BackgroundManager::sharedManager();
    // Each of the 200 rounds races a finish on the test thread against the expiry handler on
    // another thread; the latch of 2 releases both together.
    for (int i = 0; i < 200; ++i) {
        auto task = launch();
        ASSERT_TRUE(task);
        auto expiry = task->expirationHandler();
        std::latch ready(2);
        std::thread system([&] {
            ready.arrive_and_wait();
            expiry();
        });
        ready.arrive_and_wait();
        manager.finishAutomaticDownload(true);
        system.join();
        // Whichever side wins, the task completes exactly once.
        ASSERT_EQ(task->completionCount(), 1) << "iteration " << i;
    }
}

// Ending the process

TEST_F(AppBackgroundTest, KillEndsTheProcessWithSigkill)
{
    // Kill the module's own process: a child that calls it and the parent that watches.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child calls kill. It reaches _exit(0) only if kill returns, and then the parent's
        // signal checks fail.
        module->kill();
        _exit(0);
    }
    int status = 0;
    // The parent waits for the child and expects it to have ended by SIGKILL, not by exit.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The script's view

TEST_F(AppBackgroundTest, TheScriptAwaitsTheLaunch)
{
    nv::NuvarelAppBackground::registerBackgroundTask();
    // The script starts the request and sets outcome from its then callback; the last expression
    // shows that kill is exposed as a function.
    auto result = bridge->evaluateScriptAndWait(R"(
        globalThis.outcome = 'pending';
        NativeModules.NuvarelAppBackground.startAutomaticDownloadTask('x').then(id => { globalThis.outcome = id; });
        typeof NativeModules.NuvarelAppBackground.kill
    )");
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(*result, core::Value("function"));
    module->methodQueue()->sync([] { });
    // Before any launch, the promise is still pending.
    EXPECT_EQ(bridge->evaluateScriptAndWait("outcome").valueOr(core::Value()), core::Value("pending"));
    auto task = launch();
    // The flush lets the resolution reach the script, whose callback writes the task identifier
    // into outcome.
    bridge->flush();
    EXPECT_EQ(bridge->evaluateScriptAndWait("outcome").valueOr(core::Value()), core::Value(taskIdentifier));

    // The trailing 0 gives the evaluation a plain result; the finish runs on the module's queue,
    // which the next line waits for.
    result = bridge->evaluateScriptAndWait("NativeModules.NuvarelAppBackground.finishAutomaticDownload(true); 0");
    ASSERT_TRUE(result.ok()) << result.error().description;
    module->methodQueue()->sync([] { });
    EXPECT_EQ(task->completedSuccessfully(), true);
}

}
