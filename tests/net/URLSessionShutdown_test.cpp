// The end of the process: shutDownURLSessions() cancels default sessions' tasks (their
// delegates hear of it), leaves background transfers and their records to the next process
// and ends the network thread. It ends the engine for good, so it runs in a child process.

#include "SessionTestSupport.h"

#include "platform/files/Container.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using namespace net_test;
namespace fs = std::filesystem;

URLRequest get(const std::string& url)
{
    URLRequest request;
    request.url = url;
    return request;
}

bool recordsIn(const fs::path& folder)
{
    std::error_code error;
    return fs::exists(folder, error) && !fs::is_empty(folder, error);
}

// In the child: every check that fails is printed; the exit status tells whether any did.
[[noreturn]] void shutDownWithTransfersRunning()
{
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    TemporaryHome home;
    test_support::FaultServer server;
    test_support::Fault stall;
    stall.kind = test_support::FaultKind::Stall;
    stall.stallAfterHead = true;
    server.setDefaultFault(stall);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    auto running = session->dataTaskWithRequest(get(server.url("/data")));
    running->resume();
    auto backgroundDelegate = std::make_shared<RecordingDelegate>();
    auto background = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("shutdown.test"), backgroundDelegate);
    auto download = background->downloadTaskWithRequest(get(server.url("/download")));
    download->resume();
    check(delegate->waitFor("response", running->taskIdentifier(), std::chrono::seconds(120)).has_value(), "data response");
    fs::path records = platform::files::Container::applicationSupportDir() + "/URLSessions/shutdown.test";
    check(test_support::pollUntil([&] { return recordsIn(records); }), "background record written");

    // Returns once the network thread has ended and the cancellation was delivered.
    shutDownURLSessions(std::chrono::seconds(120));
    auto events = delegate->events();
    check(!events.empty() && events.back().name == "complete" && events.back().error
            && events.back().error->code == URLErrorCancelled,
        "data task cancelled");
    check(running->state() == URLSessionTaskState::Completed, "data task completed");
    for (const auto& event : backgroundDelegate->events())
        check(event.name != "complete" && event.name != "finished", "background download left running");
    check(recordsIn(records), "background record kept");
    // A second call does nothing.
    shutDownURLSessions(std::chrono::seconds(120));
    std::fprintf(stderr, "shutdown checked: %d failures\n", failures);
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(URLSessionShutdownDeathTest, CancelsDefaultTasksKeepsBackgroundOnesAndEndsTheNetworkThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shutDownWithTransfersRunning(), ::testing::ExitedWithCode(0), "shutdown checked: 0 failures");
}

}
