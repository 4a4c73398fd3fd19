/*
 * Tests a notification centre keyed by name: observers registered for a name, or the empty name
 * for all, receive posts synchronously on the posting thread or, given a queue, through a task
 * posted there. Registration returns a token used for removal, and removal holds even for a
 * delivery already queued. Each test has its own centre, except one use of the process-wide
 * default centre with the main queue.
 */
#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"
#include "tests/support/Waits.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::core;
using namespace std::chrono_literals;

namespace {

class NotificationCenterTest : public ::testing::Test {
protected:
    // A fresh centre per test, so one test's observers never hear another's posts.
    NotificationCenter m_center;
};

}

TEST_F(NotificationCenterTest, CallsMatchingObserversInRegistrationOrderOnThePostingThread)
{
    std::vector<std::string> calls;
    std::shared_ptr<void> seenObject;
    std::string seenValue;
    std::thread::id seenThread;
    // A null queue means the callback runs inside post, on the posting thread.
    m_center.addObserver("a", nullptr, [&](const Notification& n) {
        calls.push_back("first " + n.name);
        seenObject = n.object;
        if (auto* text = n.userInfo.at("key").asString())
            seenValue = *text;
        seenThread = std::this_thread::get_id();
    });
    m_center.addObserver("b", nullptr, [&](const Notification&) { calls.push_back("other name"); });
    m_center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("second"); });
    m_center.addObserver("", nullptr, [&](const Notification& n) { calls.push_back("every " + n.name); });

    auto object = std::make_shared<int>(7);
    // Posting from another thread shows the callbacks run there: seenThread must equal the
    // poster's id.
    std::thread poster([&] { m_center.post("a", object, { { "key", Value("value") } }); });
    auto posterId = poster.get_id();
    poster.join();
    // "b" is skipped, both "a" observers run in registration order, and the empty-name observer
    // runs last.
    EXPECT_EQ(calls, (std::vector<std::string> { "first a", "second", "every a" }));
    EXPECT_EQ(seenObject, object);
    EXPECT_EQ(seenValue, "value");
    EXPECT_EQ(seenThread, posterId);
}

TEST_F(NotificationCenterTest, ObserversWithAQueueGetTheNotificationThere)
{
    auto queue = makeSerialQueue("test.observer");
    std::vector<std::string> seen;
    m_center.addObserver("a", queue, [&](const Notification& n) { seen.push_back(n.name + " on " + Queue::currentLabel()); });
    m_center.post("a");
    m_center.post("a");
    queue->sync([] { });
    EXPECT_EQ(seen, (std::vector<std::string> { "a on test.observer", "a on test.observer" }));

    // The default centre delivers to the main queue the same way.
    auto& center = NotificationCenter::defaultCenter();
    bool onMain = false;
    auto token = center.addObserver("test.default", mainQueue(), [&](const Notification&) { onMain = isMainThread(); });
    std::thread([&] { center.post("test.default"); }).join();
    // The post from another thread leaves one task on the main queue; runUntilIdle runs exactly
    // that one on the main thread.
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 1u);
    EXPECT_TRUE(onMain);
    // The default centre outlives the test, so its observer must go or it would keep referring to
    // the local onMain.
    center.removeObserver(token);
}

TEST_F(NotificationCenterTest, ObserversRemovedInsideACallbackAreNotCalledAgain)
{
    std::vector<std::string> calls;
    uint64_t first = 0;
    uint64_t second = 0;
    first = m_center.addObserver("a", nullptr, [&](const Notification&) {
        calls.push_back("first");
        // Removing itself and the next observer mid-delivery: second is skipped even in this first
        // post, and first does not run on the second post.
        m_center.removeObserver(first);
        m_center.removeObserver(second);
    });
    second = m_center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("second"); });
    m_center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("third"); });
    m_center.post("a");
    m_center.post("a");
    EXPECT_EQ(calls, (std::vector<std::string> { "first", "third", "third" }));
}

TEST_F(NotificationCenterTest, PostingInsideACallbackDeliversAtOnce)
{
    std::vector<std::string> calls;
    m_center.addObserver("outer", nullptr, [&](const Notification&) {
        calls.push_back("outer begins");
        m_center.post("inner");
        calls.push_back("outer ends");
    });
    m_center.addObserver("inner", nullptr, [&](const Notification&) {
        calls.push_back("inner");
        // An observer added during a delivery is not called by that same delivery, so "added late"
        // is absent.
        m_center.addObserver("inner", nullptr, [&](const Notification&) { calls.push_back("added late"); });
    });
    m_center.post("outer");
    EXPECT_EQ(calls, (std::vector<std::string> { "outer begins", "inner", "outer ends" }));
}

TEST_F(NotificationCenterTest, AnObserverRemovedBeforeItsQueueRunsIsNotCalled)
{
    auto queue = makeSerialQueue("test.slow");
    std::weak_ptr<Queue> weakQueue = queue;
    std::atomic<bool> go { false };
    // This task spins until go is set, so the delivery task posted below waits behind it while the
    // observer is removed.
    queue->async([&] {
        while (!go)
            std::this_thread::yield();
    });
    std::atomic<int> called { 0 };
    auto token = m_center.addObserver("a", queue, [&](const Notification&) { ++called; });
    queue.reset();
    EXPECT_FALSE(weakQueue.expired()) << "the registration holds its queue";
    m_center.post("a");
    m_center.removeObserver(token);
    go = true;
    // The queue goes with the last delivery task, released on its own worker thread.
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return weakQueue.expired(); }, test_support::kHangCap));
    EXPECT_EQ(called.load(), 0);
}

TEST_F(NotificationCenterTest, ConcurrentPostsAddsAndRemovalsAreSafe)
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> posting { true };
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i) {
        posters.emplace_back([&] {
            while (posting)
                m_center.post("busy");
        });
    }
    std::vector<uint64_t> tokens;
    // Odd rounds remove the token from the round before while three threads keep posting, so after
    // the posters stop exactly 100 observers remain.
    for (int round = 0; round < 200; ++round) {
        tokens.push_back(m_center.addObserver("busy", nullptr, [&](const Notification&) { ++calls; }));
        if (round % 2)
            m_center.removeObserver(tokens[round - 1]);
    }
    posting = false;
    for (auto& poster : posters)
        poster.join();
    // 200 added, 100 removed.
    calls = 0;
    m_center.post("busy");
    EXPECT_EQ(calls.load(), 100);
}
