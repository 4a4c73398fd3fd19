/*
 * Tests a callback wrapper whose copies share one state: only the first call across all copies
 * runs the function and returns true, and a fallback runs once if the last copy goes away
 * uncalled.
 */
#include "platform/core/OnceCallback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform::core;

TEST(OnceCallbackTest, OnlyTheFirstOfManyConcurrentCallsRuns)
{
    std::atomic<int> runs { 0 };
    std::atomic<int> fallbacks { 0 };
    std::atomic<int> winners { 0 };
    {
        OnceCallback<int> callback([&](int) { ++runs; }, [&] { ++fallbacks; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([callback, &winners, i] { winners += callback(i) ? 1 : 0; });
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(callback.wasCalled());
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(fallbacks, 0);
}

TEST(OnceCallbackTest, TheFallbackRunsOnceWhenTheLastCopyIsDroppedUncalled)
{
    int fallbacks = 0;
    std::function<void(int)> plain;
    {
        OnceCallback<int> callback([](int) { FAIL(); }, [&] { ++fallbacks; });
        // function() gives a plain std::function that still shares the state, so it keeps the
        // fallback from running until it is cleared.
        plain = callback.function();
        EXPECT_EQ(fallbacks, 0);
    }
    EXPECT_EQ(fallbacks, 0) << "a copy still holds it";
    plain = nullptr;
    EXPECT_EQ(fallbacks, 1);
}

TEST(OnceCallbackTest, ArgumentsAreMovedThrough)
{
    std::unique_ptr<int> received;
    OnceCallback<std::unique_ptr<int>> callback([&](std::unique_ptr<int> value) { received = std::move(value); });
    EXPECT_TRUE(callback(std::make_unique<int>(7)));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, 7);
    EXPECT_FALSE(callback(std::make_unique<int>(8)));
    // A default-constructed callback returns false and does nothing.
    EXPECT_FALSE(OnceCallback<int>()(1)) << "an empty callback ignores calls";
}
