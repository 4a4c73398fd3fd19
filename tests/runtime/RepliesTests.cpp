#include "RuntimeFixture.h"

#include <latch>
#include <thread>

namespace runtime_test {
namespace {

TEST_F(RuntimeTest, RejectionsCarryCodeMessageDomainAndUserInfo)
{
    auto plain = await("await NativeModules.Probe.reject('E_DISK', 'No space', null);");
    ASSERT_FALSE(plain.ok);
    EXPECT_EQ(plain.value["name"], Value("Error"));
    EXPECT_EQ(plain.value["code"], Value("E_DISK"));
    EXPECT_EQ(plain.message(), "No space");
    EXPECT_TRUE(plain.value["domain"].isNull());
    EXPECT_TRUE(plain.value["userInfo"].isNull());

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
    EXPECT_EQ(notAFunction.message(), "Probe.reply: argument 2 must be a function, got string");
}

TEST_F(RuntimeTest, DroppedRepliesReleaseTheScriptSideWithoutAnswering)
{
    auto probe = bridge->module<Probe>();
    eval(R"(
        globalThis.settled = 0;
        for (let i = 0; i < 3; i++) NativeModules.Probe.hold().then(() => settled++, () => settled++);
        NativeModules.Probe.holdCallback(() => settled++);)");
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldPromises.size() == 3 && probe->heldCallbacks.size() == 1;
    }, std::chrono::seconds(10));
    EXPECT_EQ(bridge->pendingScriptReplies(), 4u);

    {
        std::lock_guard lock(probe->mutex);
        probe->heldPromises[0].resolve("answered");
        probe->heldPromises.clear();
        probe->heldCallbacks.clear();
    }
    EXPECT_EQ(bridge->pendingScriptReplies(), 0u);
    settle();
    EXPECT_EQ(eval("settled"), Value(1));
}

TEST_F(RuntimeTest, AnswersAfterTheBridgeStoppedAreIgnored)
{
    auto probe = bridge->module<Probe>();
    eval("NativeModules.Probe.hold(); NativeModules.Probe.holdCallback(() => 0);");
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldPromises.size() == 1 && probe->heldCallbacks.size() == 1;
    }, std::chrono::seconds(10));
    stop();
    std::lock_guard lock(probe->mutex);
    probe->heldPromises[0].resolve(1);
    probe->heldCallbacks[0]({ 2 });
}

}
}
