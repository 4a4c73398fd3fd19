/*
 * Tests where and in what order module methods run. A module's methods run on the queue it
 * supplies or on one created for it, one at a time and in call order. Modules tied to the main
 * queue are built on the main thread. A method that throws is logged, and the calls after it still
 * run. DirectCallTest drives modules from C++ through callMethod, collecting each MethodReply
 * under a mutex while the main run loop spins until enough replies arrive.
 */
#include "RuntimeFixture.h"
#include "tests/support/Waits.h"

#include <algorithm>
#include <numeric>
#include <thread>

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, MethodsRunOnTheModulesOwnQueueOrOneMadeForIt)
{
    // label() answers with the label of the queue it ran on. The second module supplies no queue,
    // so it gets one named after the module.
    EXPECT_EQ(await("return await NativeModules.OwnQueueModule.label();").value, Value("Test.ownQueue"));
    EXPECT_EQ(await("return await NativeModules.MadeQueueModule.label();").value, Value("com.nuvarel.MadeQueueModuleQueue"));
    EXPECT_EQ(bridge->module("OwnQueueModule")->methodQueue()->label(), "Test.ownQueue");
}

TEST_F(RuntimeTest, AModulesMethodsRunOneAtATimeInCallOrder)
{
    auto module = bridge->module<MadeQueueModule>();
    // Calls 0–299 come from the script and 300–399 from C++. An order of exactly 0..399 shows both
    // callers share one queue in call order.
    eval("for (let i = 0; i < 300; i++) NativeModules.MadeQueueModule.work(i);");
    // From C++ too, interleaved with the script's calls.
    for (int i = 300; i < 400; ++i)
        bridge->callMethod("MadeQueueModule", "work", { i });
    // `order` is filled on the module's queue, so it is read under the module's mutex. The wait is
    // bounded by kHangCap.
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(module->mutex);
        return module->order.size() == 400;
    }, test_support::kHangCap);
    std::lock_guard lock(module->mutex);
    std::vector<int64_t> expected(400);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(module->order, expected);
    // maxRunning is the peak number of work() calls running at once, so 1 means no two calls
    // overlapped.
    EXPECT_EQ(module->maxRunning.load(), 1);
}

TEST_F(RuntimeTest, MainQueueModulesAreMadeOnTheMainThread)
{
    EXPECT_TRUE(bridge->module<MainSetupModule>()->madeOnMain);
    EXPECT_EQ(eval("NativeModules.MainSetupModule.madeOnMain"), Value(true));

    // Started from another thread, the bridge waits for the main thread to make the module.
    std::shared_ptr<Bridge> other;
    std::atomic<bool> done { false };
    // While Bridge::create runs on this thread, the main thread keeps spinning its run loop. The
    // thread is joined only after `done` is set.
    std::thread starter([&] {
        other = Bridge::create(std::weak_ptr<BridgeDelegate>());
        done = true;
    });
    platform::core::MainRunLoop::runUntil([&] { return done.load(); }, test_support::kHangCap);
    starter.join();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->module<MainSetupModule>()->madeOnMain);
    // The fixture stops only its own bridge, so this second one is invalidated here.
    other->invalidate();
}

TEST_F(RuntimeTest, AMethodThatThrowsIsLoggedAndItsQueueCarriesOn)
{
    platform::core::LogCapture log;
    // explode() is not awaited. Because string() runs later on the same queue, its answer shows
    // the queue carried on after the throw.
    auto outcome = await("NativeModules.Probe.explode(); return await NativeModules.Probe.string('after');");
    EXPECT_EQ(outcome.value, Value("after")) << outcome.value.description();
    EXPECT_TRUE(log.contains("Runtime: Probe.explode threw: kaboom"));
}

class DirectCallTest : public RuntimeTest {
protected:
    std::vector<MethodReply> call(std::string_view module, std::string_view method, Value::List arguments, size_t expectedReplies = 1)
    {
        // The reply list and its mutex are shared with the handler, so they stay alive even if the
        // handler runs after a timed-out wait has returned.
        auto replies = std::make_shared<std::vector<MethodReply>>();
        auto mutex = std::make_shared<std::mutex>();
        bridge->callMethod(module, method, std::move(arguments), [replies, mutex](const MethodReply& reply) {
            std::lock_guard lock(*mutex);
            replies->push_back(reply);
        });
        platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(*mutex);
            return replies->size() >= expectedReplies;
        }, test_support::kHangCap);
        std::lock_guard lock(*mutex);
        return *replies;
    }
};

TEST_F(DirectCallTest, CppCallersDriveModulesWithoutJavaScript)
{
    auto resolved = call("Probe", "string", { "x" });
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].kind, MethodReply::Kind::Resolved);
    EXPECT_EQ(resolved[0].value, Value("x"));

    // A null message is replaced by the default "Error not specified".
    auto rejected = call("Probe", "reject", { "E_X", nullptr, nullptr });
    EXPECT_EQ(rejected[0].kind, MethodReply::Kind::Rejected);
    EXPECT_EQ(rejected[0].value["code"], Value("E_X"));
    EXPECT_EQ(rejected[0].value["message"], Value("Error not specified"));

    // Callbacks take no place in the arguments; their calls arrive numbered.
    auto failure = call("Probe", "reply", { "failure" });
    EXPECT_EQ(failure[0].kind, MethodReply::Kind::Called);
    // "failure" makes reply() call its second callback, which arrives with index 1.
    EXPECT_EQ(failure[0].callbackIndex, 1u);
    EXPECT_EQ(failure[0].arguments, Value::List { "failed" });

    auto returned = call("Probe", "record", { "hello" });
    // A method that takes no promise or callback answers with Returned once it has run.
    EXPECT_EQ(returned[0].kind, MethodReply::Kind::Returned);
    EXPECT_EQ(bridge->module<Probe>()->recorded, std::vector<std::string> { "hello" });
}

TEST_F(DirectCallTest, DroppedRepliesReachCppCallersToo)
{
    // A promise the method let go of still answers the C++ caller, as a rejection with code
    // E_DROPPED.
    auto forgotten = call("Probe", "forget", {});
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0].kind, MethodReply::Kind::Rejected);
    EXPECT_EQ(forgotten[0].value["code"], Value("E_DROPPED"));
    EXPECT_EQ(forgotten[0].value["message"], Value("Probe.forget let go of its promise without answering it"));

    platform::core::LogCapture log;
    std::atomic<bool> called { false };
    // Callbacks let go of uncalled produce only a log warning. The handler is never invoked, so
    // the wait is on the log line.
    bridge->callMethod("Probe", "reply", { "ignore" }, [&](const MethodReply&) { called = true; });
    EXPECT_TRUE(platform::core::MainRunLoop::runUntil([&] { return log.contains("Runtime: Probe.reply let go of its callbacks without calling any"); },
        std::chrono::seconds(10)));
    EXPECT_FALSE(called);
}

TEST_F(DirectCallTest, BadDirectCallsAnswerWithAnError)
{
    struct Case {
        const char* module;
        const char* method;
        Value::List arguments;
        const char* error;
    } cases[] = {
        { "Nope", "x", {}, "NativeModules: no module named \"Nope\"" },
        { "Probe", "nope", {}, "NativeModules.Probe: no method named \"nope\"" },
        { "Probe", "reply", { "a", "b" }, "Probe.reply: expected 1 argument, got 2" },
        { "Probe", "string", { 5 }, "Probe.string: argument 1 must be a string, got number" },
    };
    for (auto& c : cases) {
        auto replies = call(c.module, c.method, c.arguments);
        ASSERT_EQ(replies.size(), 1u) << c.error;
        EXPECT_EQ(replies[0].kind, MethodReply::Kind::Invalid);
        ASSERT_TRUE(replies[0].error);
        EXPECT_EQ(replies[0].error->description, c.error);
    }
}

}
}
