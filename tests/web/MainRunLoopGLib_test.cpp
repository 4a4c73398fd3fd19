// The main run loop turns GLib's default context together with our queue.

#include "platform/core/Queue.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

using platform::core::mainQueue;
using platform::core::MainRunLoop;

// The timeout sits on GLib's default context with no GLib loop of its own running, so the count
// reaches one only if runUntil dispatches that context; runUntil's result is asserted, and
// kHangCap caps the wait.
TEST(MainRunLoopGLib, RunUntilDispatchesGLibSources)
{
    int fired = 0;
    g_timeout_add(5, [](gpointer data) { ++*static_cast<int*>(data); return G_SOURCE_REMOVE; }, &fired);
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fired == 1; }, test_support::kHangCap));
}

TEST(MainRunLoopGLib, RunUntilIdleDispatchesReadySources)
{
    int fired = 0;
    g_idle_add([](gpointer data) { ++*static_cast<int*>(data); return G_SOURCE_REMOVE; }, &fired);
    // No predicate here: the idle source is ready at once, so this single call must dispatch it
    // before returning.
    MainRunLoop::runUntilIdle();
    EXPECT_EQ(fired, 1);
}

TEST(MainRunLoopGLib, RunServesBothAndAPostFromAThreadWakesIt)
{
    // A GLib source schedules a task on our queue; a thread's post stops the loop.
    std::atomic<bool> ranTask { false };
    struct Data {
        std::atomic<bool>* ranTask;
    } data { &ranTask };
    // The timeout fires on the main thread inside run() and hands its task to our queue, so
    // ranTask turns true only if run() serves the queue after dispatching a GLib source.
    g_timeout_add(10, [](gpointer raw) {
        auto* d = static_cast<Data*>(raw);
        mainQueue()->async([d] { *d->ranTask = true; });
        return G_SOURCE_REMOVE;
    }, &data);
    // The poster waits for ranTask, so its post arrives from another thread while run() is idle;
    // stop() can run only if that post wakes the loop.
    std::thread poster([&] {
        while (!ranTask)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mainQueue()->async([] { MainRunLoop::stop(); });
    });
    // Only for a loop that the post did not wake: a GLib timeout ends it.
    bool hung = false;
    guint watchdog = g_timeout_add(guint(std::chrono::milliseconds(test_support::kHangCap).count()), [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        MainRunLoop::stop();
        return G_SOURCE_REMOVE;
    }, &hung);
    MainRunLoop::run();
    poster.join();
    EXPECT_TRUE(ranTask);
    EXPECT_FALSE(hung) << "the thread's post did not wake the loop";
    // A watchdog that fired has already removed itself by returning G_SOURCE_REMOVE, so it is
    // removed here only when it did not fire.
    if (!hung)
        g_source_remove(watchdog);
}

// A plain g_main_loop_run on the default context must not run tasks from our queue; the nested
// flag records whether the task ran while that loop was turning.
TEST(MainRunLoopGLib, OurTasksDoNotRunInsideANestedGLibLoop)
{
    bool taskRan = false;
    bool ranInsideNested = false;
    bool nested = false;
    mainQueue()->async([&] {
        taskRan = true;
        ranInsideNested = nested;
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The 30 ms timeout quits the nested loop, and the task posted above must still be pending
    // afterwards.
    g_timeout_add(30, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    nested = true;
    g_main_loop_run(loop);
    nested = false;
    g_main_loop_unref(loop);
    EXPECT_FALSE(taskRan);
    // nested is already false here, so ranInsideNested stays false when the task runs only in this
    // call.
    MainRunLoop::runUntilIdle();
    EXPECT_TRUE(taskRan);
    EXPECT_FALSE(ranInsideNested);
}
