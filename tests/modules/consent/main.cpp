#include "platform/core/Queue.h"

#include <gtest/gtest.h>

// The consent client's delegate calls, its screens and the module's timers run on the main
// thread: the test thread.
int main(int argc, char** argv)
{
    platform::core::MainRunLoop::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
