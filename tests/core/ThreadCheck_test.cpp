/*
 * Tests the Result and Status types that carry either a value or an error, the queue and sequence
 * assertion helpers, releaseOn, and thread naming. Thread names are read back with
 * pthread_getname_np, either inside the thread or, for a blocked pool thread, from outside through
 * its pthread_t. Death tests cover the paths that abort, and those for the queue and sequence
 * assertions are compiled only without NDEBUG. Tests that cross threads coordinate through a mutex
 * and condition variable, or poll until the expected name appears.
 */
#include "platform/core/Result.h"
#include "platform/core/ThreadCheck.h"
#include "platform/core/ThreadName.h"
#include "tests/support/Waits.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace platform::core;

namespace {

// Returns an Error with code 1 for zero or negative input, and otherwise the value itself,
// converted implicitly into a Result<int>.
Result<int> parsePositive(int n)
{
    if (n <= 0)
        return Error("test", 1, "not positive");
    return n;
}

// The empty brace return is a successful Status, and an odd number yields code 2.
Status mustBeEven(int n)
{
    if (n % 2)
        return Error("test", 2, "odd");
    return {};
}

}

TEST(Result, CarriesAValueOrAnError)
{
    auto good = parsePositive(3);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    auto bad = parsePositive(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description, "not positive");
    EXPECT_EQ(bad.valueOr(7), 7);

    EXPECT_TRUE(mustBeEven(2).ok());
    auto odd = mustBeEven(3);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().code, 2);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts)
{
    // Reading the value of a failed Result or the error of a successful Status aborts instead of
    // returning a default.
    EXPECT_DEATH({ auto r = parsePositive(0); (void)r.value(); }, "");
    EXPECT_DEATH({ auto r = mustBeEven(2); (void)r.error(); }, "");
}

#ifndef NDEBUG
// Only builds without NDEBUG compile these. There, a queue assertion outside its queue and a
// main-thread assertion on a worker thread abort with the quoted messages.
TEST(ThreadCheckDeathTest, AnEntryOffItsQueueAborts)
{
    EXPECT_DEATH({
        auto queue = makeSerialQueue("test.owner");
        NV_ASSERT_ON_QUEUE(*queue);
    }, "called off the queue \"test.owner\"");
    EXPECT_DEATH({
        std::thread worker([] { NV_ASSERT_MAIN_THREAD(); });
        worker.join();
    }, "called off the main thread");
}
#endif

TEST(ThreadCheck, AnEntryOnItsQueuePasses)
{
    auto queue = makeSerialQueue("test.owner");
    std::atomic<bool> ran { false };
    // The test relies on sync having finished the block before it returns, so ran is already set
    // when it is checked.
    queue->sync([&] {
        assertOnQueue(*queue, "test");
        ran = true;
    });
    EXPECT_TRUE(ran);
}

TEST(ThreadCheck, TheLastReleaseHappensOnTheOwningQueue)
{
    // The destructor records whether it ran on owner, which tells the test which thread dropped
    // the last reference.
    struct Tracked {
        std::shared_ptr<Queue> owner;
        std::atomic<bool>* releasedOnOwner;
        ~Tracked() { *releasedOnOwner = owner->isCurrent(); }
    };
    auto owner = makeSerialQueue("test.owner");
    std::atomic<bool> releasedOnOwner { false };
    auto object = std::make_shared<Tracked>(Tracked { owner, &releasedOnOwner });
    // releaseOn takes the pointer by move, which leaves object null, as the next line checks.
    releaseOn(owner, std::move(object));
    EXPECT_EQ(object, nullptr);
    // An empty sync on the serial queue waits behind the queued release, so the flag is final when
    // it is read.
    owner->sync([] { });
    EXPECT_TRUE(releasedOnOwner);
}

TEST(ThreadNameTest, ThreadsCarryTheirLabelCutToFifteenBytes)
{
    struct Case {
        const char* label;
        const char* expected;
    };
    // The cases show that long dotted labels lose their first two segments before the cut, while
    // labels that already fit are kept whole. The last label is 16 bytes and comes back as 14,
    // because cutting at 15 would split a two-byte sequence.
    const Case cases[] = {
        { "nv.net", "nv.net" },
        { "com.nuvarel.haulix.transfers", "haulix.transfer" },
        { "com.nuvarelmobile.QoSDK.unpack", "QoSDK.unpack" },
        { "com.nuvarel.a", "com.nuvarel.a" },
        { "Haulix.fs.queue", "Haulix.fs.queue" },
        { "queue-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "queue-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" },
    };
    for (const auto& c : cases) {
        std::string name;
        std::thread([&] {
            platform::core::setCurrentThreadName(c.label);
            // A zeroed 32-byte buffer leaves room for any 15-byte name plus its terminator.
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
        }).join();
        EXPECT_EQ(name, c.expected) << c.label;
    }
}

namespace {

std::string currentThreadName()
{
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

}

TEST(ThreadNameTest, QueuesNameTheirThreadsAfterTheirLabels)
{
    struct Case {
        std::shared_ptr<Queue> queue;
        const char* expected;
    };
    // Each queue names the thread that runs its block after its label, cut the same way as above.
    // Threads of the global queue carry "nv.global".
    const Case cases[] = {
        { makeSerialQueue("com.example.worker"), "worker" },
        { makeOperationQueue("tiles", 2), "tiles" },
        { globalQueue(), "nv.global" },
    };
    for (const auto& c : cases) {
        std::string name;
        c.queue->sync([&] { name = currentThreadName(); });
        EXPECT_EQ(name, c.expected) << c.queue->label();
    }
}

TEST(ThreadNameTest, APoolThreadTakesBackItsOwnNameAfterAnOperationQueuesTask)
{
    // The task holds its pool thread until the test lets go; the name is read from outside.
    auto operations = makeOperationQueue("test.operations", 1);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<pthread_t> thread;
    bool finished = false;
    // The task publishes its thread id and then blocks until finished is set, so the name can be
    // read while the task is still running on that thread.
    operations->async([&] {
        std::unique_lock lock(mutex);
        thread = pthread_self();
        changed.notify_all();
        changed.wait(lock, [&] { return finished; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return thread.has_value(); });
    char buffer[32] = {};
    pthread_getname_np(*thread, buffer, sizeof buffer);
    // While the task runs, the pool thread carries the operation queue's label.
    EXPECT_STREQ(buffer, "test.operations");
    finished = true;
    changed.notify_all();
    lock.unlock();
    // The pool thread names itself back once the task has returned.
    EXPECT_TRUE(test_support::pollUntil([&] {
        pthread_getname_np(*thread, buffer, sizeof buffer);
        return std::string_view(buffer) == "nv.global";
    })) << buffer;
}

TEST(SequenceChecker, SequentialEntriesFromAnyThreadAndNestedEntriesPass)
{
    SequenceChecker checker;
    // A recursive lambda that receives itself as self. Each level enters the checker again on the
    // same thread, and that nesting must not count as overlap.
    auto enter = [&](int depth, auto& self) -> int {
        NV_ASSERT_SEQUENCE(checker);
        return depth == 0 ? 0 : 1 + self(depth - 1, self);
    };
    EXPECT_EQ(enter(2, enter), 2);
    // Each thread is joined before the next starts, so the entries follow one another across
    // threads and none overlaps another.
    for (int i = 0; i < 3; ++i)
        std::thread([&] { EXPECT_EQ(enter(1, enter), 1); }).join();
    auto queue = makeSerialQueue("test.sequence");
    queue->sync([&] { enter(0, enter); });
    EXPECT_EQ(enter(0, enter), 0);
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, AnEntryWhileAnotherThreadIsInsideAborts)
{
    // The expected message is a regular expression for EXPECT_DEATH, which is why the parentheses
    // are escaped.
    EXPECT_DEATH({
        SequenceChecker checker;
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        std::thread first([&] {
            // The first thread enters and never leaves, because its wait predicate is always
            // false. The main thread's entry then overlaps it and must abort.
            NV_ASSERT_SEQUENCE(checker);
            std::unique_lock lock(mutex);
            inside = true;
            changed.notify_all();
            // Stays inside: the second entry ends the process.
            changed.wait(lock, [] { return false; });
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return inside; });
        }
        [&] { NV_ASSERT_SEQUENCE(checker); }();
        first.join();
    }, "operator\\(\\) entered while another thread's call is still inside");
}
#endif
