#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/core/QueueInternal.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::core;
using namespace std::chrono_literals;

namespace {

// Only a safety net for a broken build: every wait below ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::milliseconds(5000);

bool waitOnThisThread(const std::function<bool()>& condition)
{
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct QueueKind {
    const char* name;
    std::function<std::shared_ptr<Queue>()> make;
};

const QueueKind kOneAtATimeQueues[] = {
    { "serial", [] { return makeSerialQueue("test.serial"); } },
    { "operation queue of width 1", [] { return makeOperationQueue("test.operations", 1); } },
};

}

TEST(SerialQueue, RunsTasksInPostingOrderWhoeverPosts)
{
    auto queue = makeSerialQueue("test.fifo");
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 2000;
    // Plain state touched only by the queue's tasks: each task must see the last one's writes.
    std::vector<int> lastSeen(kProducers, -1);
    int total = 0;
    bool inOrder = true;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                queue->async([&, p, i] {
                    inOrder = inOrder && lastSeen[p] == i - 1;
                    lastSeen[p] = i;
                    ++total;
                });
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    queue->sync([] { });
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(total, kProducers * kTasksEach);
}

TEST(Queue, KnowsWhichQueueTheCallingThreadRuns)
{
    auto serial = makeSerialQueue("test.serial");
    auto operations = makeOperationQueue("test.operations", 2);
    struct Case {
        std::shared_ptr<Queue> queue;
        std::shared_ptr<Queue> other;
        std::string label;
    } cases[] = {
        { serial, operations, "test.serial" },
        { operations, serial, "test.operations" },
        { globalQueue(), serial, "global" },
        { mainQueue(), serial, "main" },
    };
    for (auto& c : cases) {
        std::string label;
        std::shared_ptr<Queue> current;
        bool isCurrent = false;
        bool otherIsCurrent = true;
        c.queue->sync([&] {
            label = Queue::currentLabel();
            current = Queue::current();
            isCurrent = c.queue->isCurrent();
            otherIsCurrent = c.other->isCurrent();
        });
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(current, c.queue) << c.label;
        EXPECT_TRUE(isCurrent) << c.label;
        EXPECT_FALSE(otherIsCurrent) << c.label;
    }

    // The test body runs on the main thread; a plain thread is on no queue and cannot
    // take the main thread over.
    EXPECT_TRUE(isMainThread());
    EXPECT_EQ(Queue::currentLabel(), "main");
    EXPECT_FALSE(serial->isCurrent());
    std::string plainLabel = "unset";
    bool plainIsMain = true;
    std::thread([&] {
        MainRunLoop::bindToCurrentThread();
        plainLabel = Queue::currentLabel();
        plainIsMain = isMainThread();
    }).join();
    EXPECT_EQ(plainLabel, "");
    EXPECT_FALSE(plainIsMain);
    EXPECT_TRUE(isMainThread());
}

TEST(Queue, SyncFromTheQueueItselfRunsInline)
{
    const QueueKind kinds[] = {
        kOneAtATimeQueues[0],
        kOneAtATimeQueues[1],
        { "main", [] { return mainQueue(); } },
    };
    for (auto& kind : kinds) {
        auto queue = kind.make();
        std::vector<int> order;
        queue->sync([&] {
            order.push_back(1);
            queue->sync([&] { order.push_back(2); });
            order.push_back(3);
        });
        EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 })) << kind.name;
    }
}

// Work handed out one piece after another (a file open, then a draw, then the next) goes
// to the pool thread that went idle last, rather than round every pool thread, whose caches
// and malloc arenas would all be cold.
TEST(Queue, WorkOneAfterAnotherRunsOnThePoolThreadThatWentIdleLast)
{
    constexpr int kJobs = 40;
    auto allIdle = [] { return detail::idlePoolThreadCount() == detail::poolThreadCount(); };
    std::vector<std::thread::id> threads;
    for (int i = 0; i < kJobs; ++i) {
        // Every pool thread waiting, the one that ran the last job the latest to start.
        ASSERT_TRUE(waitOnThisThread(allIdle));
        std::atomic<bool> done { false };
        std::thread::id ran;
        globalQueue()->async([&] {
            ran = std::this_thread::get_id();
            done = true;
        });
        ASSERT_TRUE(waitOnThisThread([&] { return done.load(); }));
        if (std::find(threads.begin(), threads.end(), ran) == threads.end())
            threads.push_back(ran);
    }
    EXPECT_EQ(threads.size(), 1u);
}

TEST(OperationQueue, NeverRunsMoreTasksAtOnceThanItsWidth)
{
    constexpr int kTasks = 24;
    for (int width : { 1, 2, 3 }) {
        auto queue = makeOperationQueue("test.width", width);
        std::atomic<int> active { 0 };
        std::atomic<int> peak { 0 };
        std::atomic<int> started { 0 };
        std::atomic<int> finished { 0 };
        for (int i = 0; i < kTasks; ++i) {
            queue->async([&, width] {
                int now = ++active;
                ++started;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
                // Hold the slot until the queue is full (or nothing more will start), then
                // a little longer, so an extra task would have every chance to overlap.
                waitOnThisThread([&] { return active.load() >= width || started.load() == kTasks; });
                auto holdUntil = std::chrono::steady_clock::now() + 200us;
                while (std::chrono::steady_clock::now() < holdUntil)
                    std::this_thread::yield();
                --active;
                ++finished;
            });
        }
        ASSERT_TRUE(MainRunLoop::runUntil([&] { return finished.load() == kTasks; }, kPatience));
        EXPECT_EQ(peak.load(), width) << "width " << width;
    }
}

TEST(Queue, DestroyedWithPendingTasksDropsThemAndFinishesTheRunningOne)
{
    constexpr int kPending = 100;
    for (auto& kind : kOneAtATimeQueues) {
        auto queue = kind.make();
        auto dropped = std::make_shared<std::atomic<int>>(0);
        struct DropProbe {
            explicit DropProbe(std::shared_ptr<std::atomic<int>> counter) : dropped(std::move(counter)) { }
            DropProbe(const DropProbe&) = delete;
            ~DropProbe() { ++*dropped; }
            std::shared_ptr<std::atomic<int>> dropped;
        };
        std::atomic<bool> blockerStarted { false };
        std::atomic<bool> blockerFinished { false };
        std::atomic<int> ran { 0 };
        // The running task lasts until the destructor has dropped everything pending.
        queue->async([&, dropped] {
            blockerStarted = true;
            waitOnThisThread([&] { return dropped->load() == kPending; });
            blockerFinished = true;
        });
        ASSERT_TRUE(waitOnThisThread([&] { return blockerStarted.load(); }));
        for (int i = 0; i < kPending; ++i)
            queue->async([&ran, probe = std::make_shared<DropProbe>(dropped)] { ++ran; });
        queue.reset();
        EXPECT_TRUE(blockerFinished) << kind.name;
        EXPECT_EQ(dropped->load(), kPending) << kind.name;
        EXPECT_EQ(ran.load(), 0) << kind.name;
    }
}

TEST(Queue, LastReleaseInsideItsOwnTaskNeitherDeadlocksNorCrashes)
{
    for (auto& kind : kOneAtATimeQueues) {
        auto holder = std::make_shared<std::shared_ptr<Queue>>(kind.make());
        std::weak_ptr<Queue> weak = *holder;
        std::atomic<bool> go { false };
        std::atomic<bool> done { false };
        std::atomic<bool> laterRan { false };
        (*holder)->async([&, holder] {
            waitOnThisThread([&] { return go.load(); });
            holder->reset();
            // Still running on the released queue's thread: it must stay usable.
            auto other = makeSerialQueue("test.after-release");
            other->sync([] { });
            done = true;
        });
        (*holder)->async([&] { laterRan = true; });
        holder.reset();
        go = true;
        ASSERT_TRUE(MainRunLoop::runUntil([&] { return done.load(); }, kPatience)) << kind.name;
        EXPECT_TRUE(weak.expired()) << kind.name;
        EXPECT_FALSE(laterRan) << kind.name;
    }
}

TEST(MainRunLoop, RunUntilIdleRunsEverythingPostedIncludingFollowUps)
{
    MainRunLoop::runUntilIdle();
    std::vector<int> order;
    mainQueue()->async([&] {
        order.push_back(1);
        mainQueue()->async([&] { order.push_back(3); });
    });
    mainQueue()->async([&] { order.push_back(2); });
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 0u);
}

TEST(MainRunLoop, RunUntilRunsPostsFromOtherThreadsUntilThePredicateHolds)
{
    auto worker = makeSerialQueue("test.worker");
    bool arrived = false;
    worker->async([&] { mainQueue()->async([&] { arrived = true; }); });
    EXPECT_TRUE(MainRunLoop::runUntil([&] { return arrived; }, kPatience));

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(MainRunLoop::runUntil([] { return false; }, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
}

TEST(MainRunLoop, RunReturnsOnStop)
{
    // From another thread, once its posts have run.
    std::atomic<int> ran { 0 };
    std::thread stopper([&] {
        for (int i = 0; i < 3; ++i)
            mainQueue()->async([&] { ++ran; });
        waitOnThisThread([&] { return ran.load() == 3; });
        MainRunLoop::stop();
    });
    MainRunLoop::run();
    stopper.join();
    EXPECT_EQ(ran.load(), 3);

    // From a main task: run() returns after that task, leaving the next one pending.
    std::vector<std::string> order;
    mainQueue()->async([&] {
        order.push_back("stop");
        MainRunLoop::stop();
    });
    mainQueue()->async([&] { order.push_back("after"); });
    MainRunLoop::run();
    EXPECT_EQ(order, (std::vector<std::string> { "stop" }));
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 1u);

    // A stop that comes before run() is not lost.
    MainRunLoop::stop();
    MainRunLoop::run();
}

TEST(RealClock, DelayedWorkRunsOnItsQueueInDeadlineOrder)
{
    auto queue = makeSerialQueue("test.delayed");
    std::vector<int> order;
    std::vector<std::string> labels;
    std::atomic<int> count { 0 };
    // Far enough apart that a loaded machine pausing this thread between the posts cannot
    // make a later deadline due before an earlier one is posted.
    for (int delayMs : { 300, 100, 200 }) {
        queue->asyncAfter(std::chrono::milliseconds(delayMs), [&, delayMs] {
            order.push_back(delayMs);
            labels.push_back(Queue::currentLabel());
            ++count;
        });
    }
    bool mainRan = false;
    mainQueue()->asyncAfter(1ms, [&] { mainRan = true; });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return mainRan && count.load() == 3; }, kPatience));
    queue->sync([] { });
    EXPECT_EQ(order, (std::vector<int> { 100, 200, 300 }));
    EXPECT_EQ(labels, (std::vector<std::string>(3, "test.delayed")));
}

TEST(RealClock, CancelledWorkNeverRuns)
{
    auto& processClock = platform::core::clock();
    bool cancelledRan = false;
    bool keptRan = false;
    auto id = processClock.schedule(processClock.now() + 20ms, mainQueue(), [&] { cancelledRan = true; });
    processClock.schedule(processClock.now() + 30ms, mainQueue(), [&] { keptRan = true; });
    processClock.cancel(id);
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return keptRan; }, kPatience));
    MainRunLoop::runUntilIdle();
    EXPECT_FALSE(cancelledRan);
}
