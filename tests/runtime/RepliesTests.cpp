/*
 * Tests the reply objects through which module methods answer. Promise and Callback answer at most
 * once across all their copies and across threads, and report when their last unanswered copy is
 * released. The script-side tests cover how rejections look in JavaScript, that a script callback
 * runs only once, and how dropped and waived replies are handled. The last test checks that
 * answers given after the bridge stopped cause no harm.
 */
#include "RuntimeFixture.h"
#include "tests/support/Waits.h"

#include <latch>
#include <thread>

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, RejectionsCarryCodeMessageDomainAndUserInfo)
{
    // A code and message with no error map give an Error named "Error" whose domain and userInfo
    // are null.
    auto plain = await("await NativeModules.Probe.reject('E_DISK', 'No space', null);");
    ASSERT_FALSE(plain.ok);
    EXPECT_EQ(plain.value["name"], Value("Error"));
    EXPECT_EQ(plain.value["code"], Value("E_DISK"));
    EXPECT_EQ(plain.message(), "No space");
    EXPECT_TRUE(plain.value["domain"].isNull());
    EXPECT_TRUE(plain.value["userInfo"].isNull());

    // With only an error map, the code falls back to EUNSPECIFIED. The message comes from its
    // description, and domain and userInfo are copied across.
    auto fromError = await("await NativeModules.Probe.reject(null, null, {domain: 'NVFileDomain', code: 4, description: 'Disk full', userInfo: {path: '/tmp/x'}});");
    ASSERT_FALSE(fromError.ok);
    EXPECT_EQ(fromError.value["code"], Value("EUNSPECIFIED"));
    EXPECT_EQ(fromError.message(), "Disk full");
    EXPECT_EQ(fromError.value["domain"], Value("NVFileDomain"));
    EXPECT_EQ(fromError.value["userInfo"], Value::map({ { "path", "/tmp/x" } }));

    auto bare = await("await NativeModules.Probe.reject('E_X', null, null);");
    EXPECT_EQ(bare.message(), "Error not specified");

    // The rejection is a real Error.
    EXPECT_EQ(await("try { await NativeModules.Probe.reject('E', 'm', null) } catch (e) { return e instanceof Error }").value, Value(true));
}

// A copy shares its answer state with the original. The first reject wins, later resolve and
// reject calls are ignored, and the original reports itself answered.
TEST(Replies, OnlyThePromisesFirstAnswerCounts)
{
    std::vector<std::string> answers;
    Promise promise([&](Value v) { answers.push_back("resolved " + v.description()); }, [&](PromiseRejection r) { answers.push_back("rejected " + r.code); });
    Promise copy = promise;
    copy.reject("E1", "first");
    promise.resolve(1);
    copy.reject("E2", "second");
    EXPECT_EQ(answers, std::vector<std::string> { "rejected E1" });
    EXPECT_TRUE(promise.isAnswered());
}

TEST(Replies, ResolveAndRejectRacingOnTwoThreadsAnswerOnce)
{
    // The 500 rounds give the race many chances to happen. The latch releases both threads
    // together.
    for (int round = 0; round < 500; ++round) {
        std::atomic<int> answers { 0 };
        Promise promise([&](Value) { ++answers; }, [&](PromiseRejection) { ++answers; });
        std::latch start(2);
        std::thread resolver([&] { start.arrive_and_wait(); promise.resolve(round); });
        std::thread rejecter([&] { start.arrive_and_wait(); promise.reject("E", "lost"); });
        resolver.join();
        rejecter.join();
        ASSERT_EQ(answers.load(), 1) << "round " << round;
    }
}

TEST(Replies, CallbacksRacingOnTwoThreadsCallOnce)
{
    for (int round = 0; round < 500; ++round) {
        std::atomic<int> calls { 0 };
        bool dropped = false;
        {
            Callback callback([&](Value::List) { ++calls; }, [&] { dropped = true; });
            std::latch start(2);
            // Each thread captures its own copy of the callback. The original is destroyed at the
            // end of the block, and because it was called, no drop is reported.
            std::thread first([&, callback] { start.arrive_and_wait(); callback({ 1 }); });
            std::thread second([&, callback] { start.arrive_and_wait(); callback({ 2 }); });
            first.join();
            second.join();
        }
        ASSERT_EQ(calls.load(), 1) << "round " << round;
        ASSERT_FALSE(dropped);
    }
}

TEST(Replies, AnUnansweredReplyIsReleasedWithItsLastCopy)
{
    int promiseDrops = 0, callbackDrops = 0;
    {
        // The drop handler runs once, when the last of the two copies goes away, not once per
        // copy.
        Promise promise([](Value) { }, [](PromiseRejection) { }, [&] { ++promiseDrops; });
        Callback callback([](Value::List) { }, [&] { ++callbackDrops; });
        Promise copy = promise;
        Callback callbackCopy = callback;
    }
    EXPECT_EQ(promiseDrops, 1);
    EXPECT_EQ(callbackDrops, 1);
}

TEST_F(RuntimeTest, AScriptCallbackRunsOnlyOnItsFirstCall)
{
    // twice() calls its callback with "first" and then again. The script sees only the first call.
    auto outcome = await(R"(
        const calls = [];
        NativeModules.Probe.twice((...args) => calls.push(args));
        // Same method queue: by the time this answers, twice() has made both its calls.
        await NativeModules.Probe.string('later');
        return calls;)");
    ASSERT_TRUE(outcome.ok) << outcome.message();
    EXPECT_EQ(outcome.value, Value::list({ Value::list({ "first" }) }));
}

TEST_F(RuntimeTest, EachOfTwoCallbacksMayBeCalledOnce)
{
    auto outcome = await(R"(
        const calls = [];
        await new Promise(resolve => {
            const done = () => { if (calls.length === 2) resolve(); };
            NativeModules.Probe.reply('both', v => { calls.push('success:' + v); done(); }, v => { calls.push('failure:' + v); done(); });
        });
        return calls;)");
    ASSERT_TRUE(outcome.ok) << outcome.message();
    EXPECT_EQ(outcome.value, Value::list({ "success:first", "failure:second" }));

    auto arguments = await(R"(
        return await new Promise(resolve => NativeModules.Probe.reply('success', (...args) => resolve(args), null));)");
    EXPECT_EQ(arguments.value, Value::list({ "done", 1 }));
    auto none = await(R"(
        return await new Promise(resolve => NativeModules.Probe.reply('none', (...args) => resolve(args.length), null));)");
    EXPECT_EQ(none.value, Value(0));

    auto notAFunction = await("NativeModules.Probe.reply('none', 'nope', null);");
    // A non-function where a callback is expected rejects the call. Arguments are counted from 1.
    EXPECT_EQ(notAFunction.message(), "Probe.reply: argument 2 must be a function, got string");
}

TEST_F(RuntimeTest, ADroppedPromiseRejectsWithTheMethodsName)
{
    auto forgotten = await("await NativeModules.Probe.forget();");
    ASSERT_FALSE(forgotten.ok);
    EXPECT_EQ(forgotten.value["code"], Value("E_DROPPED"));
    EXPECT_EQ(forgotten.message(), "Probe.forget let go of its promise without answering it");
    // A dropped promise is rejected with the runtime's own domain, and the module and method names
    // are given in userInfo.
    EXPECT_EQ(forgotten.value["domain"], Value("NVRuntimeErrorDomain"));
    EXPECT_EQ(forgotten.value["userInfo"], Value::map({ { "module", "Probe" }, { "method", "forget" } }));

    // Held first and let go later: rejected then; an answered one keeps its answer.
    auto probe = bridge->module<Probe>();
    // Three promises are held. One is resolved and then all are released, so only the two left
    // unanswered reject with E_DROPPED. A count of 0 pending script replies shows none is still
    // held on the script side.
    eval(R"(
        globalThis.outcomes = [];
        for (let i = 0; i < 3; i++) NativeModules.Probe.hold().then(v => outcomes.push(v), e => outcomes.push(e.code));)");
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldPromises.size() == 3;
    }, test_support::kHangCap);
    {
        std::lock_guard lock(probe->mutex);
        probe->heldPromises[0].resolve("answered");
        probe->heldPromises.clear();
    }
    settle();
    EXPECT_EQ(eval("outcomes"), Value::list({ "answered", "E_DROPPED", "E_DROPPED" }));
    EXPECT_EQ(bridge->pendingScriptReplies(), 0u);
}

TEST_F(RuntimeTest, DroppedCallbacksAreReleasedUncalledWithOneWarning)
{
    platform::core::LogCapture log;
    auto probe = bridge->module<Probe>();
    // reply('ignore') lets go of both callbacks, which gives one warning for the pair.
    // holdCallback gives its own single warning once it is cleared.
    eval(R"(
        globalThis.calls = 0;
        NativeModules.Probe.reply('ignore', () => calls++, () => calls++);
        NativeModules.Probe.holdCallback(() => calls++);)");
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldCallbacks.size() == 1;
    }, test_support::kHangCap);
    {
        std::lock_guard lock(probe->mutex);
        probe->heldCallbacks.clear();
    }
    settle();
    EXPECT_EQ(eval("calls"), Value(0));
    EXPECT_EQ(bridge->pendingScriptReplies(), 0u);
    auto warnings = [&] {
        std::vector<std::string> found;
        for (auto& [level, text] : log.entries()) {
            if (level == platform::core::LogLevel::Warning)
                found.push_back(text);
        }
        return found;
    };
    EXPECT_EQ(warnings(), (std::vector<std::string> {
                              "Runtime: Probe.reply let go of its callbacks without calling any",
                              "Runtime: Probe.holdCallback let go of its callback without calling it",
                          }));

    // One of two callbacks called is an answer: no warning.
    await("await new Promise(resolve => NativeModules.Probe.reply('success', resolve, () => 0));");
    settle();
    EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(RuntimeTest, AWaivedCallbackIsReleasedUncalledWithoutAWarning)
{
    platform::core::LogCapture log;
    // waiveCallback is called by the script and by C++. Releasing a waived callback uncalled must
    // log no warning and leave no pending reply.
    eval("globalThis.waivedCalls = 0; NativeModules.Probe.waiveCallback(() => waivedCalls++);");
    std::atomic<int> nativeCalls { 0 };
    std::atomic<bool> ran { false };
    bridge->callMethod("Probe", "waiveCallback", {}, [&](const MethodReply&) { ++nativeCalls; });
    // Runs after both calls on the module's queue, then lets the JS thread catch up.
    bridge->callMethod("Probe", "record", { "after" }, [&](const MethodReply&) { ran = true; });
    ASSERT_TRUE(platform::core::MainRunLoop::runUntil([&] { return ran.load(); }, std::chrono::seconds(120)));
    settle();
    EXPECT_EQ(eval("waivedCalls"), Value(0));
    EXPECT_EQ(nativeCalls.load(), 0);
    EXPECT_EQ(bridge->pendingScriptReplies(), 0u);
    for (auto& [level, text] : log.entries())
        EXPECT_EQ(text.find("let go of its callback"), std::string::npos) << text;

    // A waived callback that is called all the same still delivers.
    Value::List received;
    Callback callback([&](Value::List arguments) { received = std::move(arguments); });
    // waive() only removes the warning for releasing the callback uncalled. A later call still
    // reaches the handler.
    callback.waive();
    callback({ 1 });
    EXPECT_EQ(received, (Value::List { 1 }));
}

TEST_F(RuntimeTest, AnswersAfterTheBridgeStoppedAreIgnored)
{
    auto probe = bridge->module<Probe>();
    eval("NativeModules.Probe.hold(); NativeModules.Probe.holdCallback(() => 0);");
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldPromises.size() == 1 && probe->heldCallbacks.size() == 1;
    }, test_support::kHangCap);
    // stop() invalidates the bridge and drains the main loop. The held replies are then answered
    // while the probe's lock is held, and nothing is expected of those answers.
    stop();
    std::lock_guard lock(probe->mutex);
    probe->heldPromises[0].resolve(1);
    probe->heldCallbacks[0]({ 2 });
}

}
}
