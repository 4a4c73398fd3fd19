#include "platform/core/Queue.h"

#include <gtest/gtest.h>

// Page views and cells need the test thread to be the main thread.
int main(int argc, char** argv)
{
    platform::core::MainRunLoop::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
