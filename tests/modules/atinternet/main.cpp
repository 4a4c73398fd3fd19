#include "platform/core/Queue.h"

#include <gtest/gtest.h>

// Module creation and the main-queue work of the runtime come on the test thread.
int main(int argc, char** argv)
{
    platform::core::MainRunLoop::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
