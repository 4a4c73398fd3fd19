/*
 * Binds the main run loop to the test thread, then runs every test.
 */
#include "platform/core/Queue.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    platform::core::MainRunLoop::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
