#include "platform/core/Queue.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

// Photo-library answers and document previews come on the main thread: the test thread.
int main(int argc, char** argv)
{
    platform::core::MainRunLoop::bindToCurrentThread();
    // As the app's start-up does: background sessions wake the application.
    platform::net::setBackgroundEventsHandler(
        [](const std::string& identifier) { platform::ui::Application::shared().handleEventsForBackgroundURLSession(identifier); });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
