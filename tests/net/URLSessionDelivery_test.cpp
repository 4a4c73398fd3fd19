// How callbacks reach the delegate: one at a time per session even on a concurrent queue;
// completion handlers from any thread, the first call counting.

#include "SessionTestSupport.h"

#include "platform/core/Queue.h"
#include "platform/net/URLSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

class OverlapDelegate : public RecordingDelegate {
public:
    std::atomic<int> inside { 0 };
    std::atomic<int> maxInside { 0 };
    // Tracks how many callbacks are inside at once. The compare-exchange loop raises maxInside to
    // now only while now is larger, because a failed exchange reloads seen. The 200 µs sleep
    // widens the window, so overlapping calls would be caught.
    void enter()
    {
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) { }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
    }
    void didReceiveData(URLSession& s, URLSessionTask& t, const std::string& data) override
    {
        enter();
        RecordingDelegate::didReceiveData(s, t, data);
    }
    void didCompleteWithError(URLSession& s, URLSessionTask& t, const std::optional<platform::core::Error>& e) override
    {
        enter();
        RecordingDelegate::didCompleteWithError(s, t, e);
    }
};

TEST(SessionDelivery, OneCallbackAtATimePerSessionOnAConcurrentQueue)
{
    TemporaryHome home;
    auto nginx = NginxFixture::start();
    ASSERT_TRUE(nginx.ok());
    std::string bytes(2 * 1024 * 1024, 'k');
    nginx.value()->writeFile("/k.bin", bytes);
    auto delegate = std::make_shared<OverlapDelegate>();
    // A queue that may run work concurrently, handed to the session as its delegate queue.
    auto queue = platform::core::makeOperationQueue("delivery test", 8);
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate, queue);
    EXPECT_EQ(session->delegateQueue(), queue);
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    // Eight 2 MiB identity-encoded transfers run together, so their data and completion callbacks
    // compete for the delegate.
    for (int i = 0; i < 8; ++i) {
        URLRequest r;
        r.url = nginx.value()->url("/k.bin");
        r.headers["Accept-Encoding"] = "identity";
        tasks.push_back(session->dataTaskWithRequest(r));
        tasks.back()->resume();
    }
    for (const auto& task : tasks) {
        auto done = delegate->waitForCompletion(task->taskIdentifier(), test_support::kHangCap);
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->error);
        EXPECT_EQ(delegate->body(task->taskIdentifier()), bytes);
    }
    // Across all eight tasks, the delegate never had more than one callback inside it at a time.
    EXPECT_EQ(delegate->maxInside.load(), 1);
    session->finishTasksAndInvalidate();
    // Waiting for "invalid" keeps the session working with the delegate only while both are alive.
    ASSERT_TRUE(delegate->waitFor("invalid"));
}

class ThreadedAnswers : public RecordingDelegate {
public:
    void didReceiveResponse(URLSession&, URLSessionTask& t, const URLResponse& r, ResponseCompletion completion) override
    {
        add(net_test::Event("response", t.taskIdentifier(), r));
        // Answered later from another thread; the second answer is ignored.
        std::thread([completion] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            completion(URLSessionResponseDisposition::Allow);
            completion(URLSessionResponseDisposition::Cancel);
        }).detach();
    }
};

TEST(SessionDelivery, CompletionHandlersFromAnyThreadFirstCallCounts)
{
    TemporaryHome home;
    RecordingServer server;
    server.setHandler("/auth", [](const RecordedRequest&) {
        RecordedResponse response;
        response.status = 401;
        response.headers = { { "WWW-Authenticate", "Basic realm=\"x\"" } };
        response.body = "denied";
        return response;
    });
    auto delegate = std::make_shared<ThreadedAnswers>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLRequest r;
    r.url = server.url("/auth");
    auto task = session->dataTaskWithRequest(r);
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done);
    // 401 is a response like any other.
    EXPECT_FALSE(done->error);
    EXPECT_EQ(task->response()->statusCode, 401);
    EXPECT_EQ(delegate->body(task->taskIdentifier()), "denied");
    // The field is stored under "Www-Authenticate" though the server sent "WWW-Authenticate".
    EXPECT_EQ(task->response()->allHeaderFields.at("Www-Authenticate"), "Basic realm=\"x\"");
    session->finishTasksAndInvalidate();
}

class TakesEveryResponse : public RecordingDelegate {
public:
    // Tells the session this delegate answers no responses, so nothing waits on didReceiveResponse
    // and no "response" event is ever recorded.
    bool answersResponses() const override { return false; }
};

// With nobody to answer the response, a transfer ends on the network side while its delegate
// queue is still busy, and the delegate gets the body and the end without didReceiveResponse.
TEST(SessionDelivery, ATransferWithNobodyToAnswerItsResponseDoesNotWaitForTheDelegateQueue)
{
    TemporaryHome home;
    RecordingServer server;
    server.setHandler("/plain", [](const RecordedRequest&) {
        RecordedResponse response;
        response.body = "hello";
        return response;
    });
    server.setHandler("/parts", [](const RecordedRequest&) {
        RecordedResponse response;
        response.contentType = "multipart/x-mixed-replace; boundary=b";
        // Two parts with bodies "one" and "two", which reach the delegate joined as "onetwo",
        // without boundaries or part headers.
        response.body = "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--b--\r\n";
        return response;
    });
    struct Case {
        std::string label;
        std::string path;
        bool withDelegate;
        std::string body;
    };
    const std::vector<Case> cases = {
        { "delegate taking every response", "/plain", true, "hello" },
        { "its parts too", "/parts", true, "onetwo" },
        { "no delegate", "/plain", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto queue = platform::core::makeSerialQueue("held delegate queue");
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        // The queue's first job blocks until release is set, so no delegate callback can run
        // before then.
        queue->async([held] { held.wait(); });
        // The third case builds the session with no delegate at all.
        auto delegate = c.withDelegate ? std::make_shared<TakesEveryResponse>() : nullptr;
        auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate, queue);
        URLRequest r;
        r.url = server.url(c.path);
        auto task = session->dataTaskWithRequest(r);
        task->resume();
        // Both polls must pass while the delegate queue is still blocked: the task completes and
        // no transfer stays active on the network side.
        EXPECT_TRUE(pollUntil([&] { return task->state() == URLSessionTaskState::Completed; }));
        EXPECT_TRUE(pollUntil([] { return URLSessionTestHooks::activeTransferCount() == 0; }));
        release.set_value();
        ASSERT_TRUE(task->response());
        EXPECT_EQ(task->response()->statusCode, 200);
        if (delegate) {
            auto done = delegate->waitForCompletion(task->taskIdentifier());
            ASSERT_TRUE(done);
            EXPECT_FALSE(done->error);
            EXPECT_EQ(delegate->body(task->taskIdentifier()), c.body);
            // A single merged "data" event, then "complete", with no "response".
            EXPECT_EQ(delegate->names(task->taskIdentifier()), (std::vector<std::string> { "data", "complete" }));
        }
        session->finishTasksAndInvalidate();
        // The empty sync drains the queue before the next case builds its own.
        queue->sync([] { });
    }
}

}

namespace {

TEST(SessionDelivery, TwoHundredTransfersWithCancelsRacingThem)
{
    TemporaryHome home;
    auto nginx = NginxFixture::start();
    ASSERT_TRUE(nginx.ok());
    std::string bytes(16 * 1024, 's');
    nginx.value()->writeFile("/s.bin", bytes);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate,
        platform::core::makeOperationQueue("race test", 10));
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int i = 0; i < 200; ++i) {
        URLRequest r;
        r.url = nginx.value()->url("/s.bin");
        // Every third task (i % 3 == 2) is a download: 66 downloads and 134 data tasks.
        tasks.push_back(i % 3 == 2 ? session->downloadTaskWithRequest(r) : session->dataTaskWithRequest(r));
    }
    std::thread resumer([&] {
        for (auto& task : tasks)
            task->resume();
    });
    // Cancels race with the resumes from another thread, so a cancel may land before a task's
    // resume, during its transfer or after it has ended.
    std::thread canceller([&] {
        for (size_t i = 0; i < tasks.size(); i += 7)
            tasks[i]->cancel();
    });
    resumer.join();
    canceller.join();
    size_t cancelled = 0;
    for (const auto& task : tasks) {
        auto done = delegate->waitForCompletion(task->taskIdentifier(), test_support::kHangCap);
        ASSERT_TRUE(done) << task->taskIdentifier();
        EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
        // Only a cancel may fail a task. A data task that was not cancelled has the full body; a
        // download's bytes go to a file, so its body is not checked.
        if (done->error) {
            EXPECT_EQ(done->error->code, -999);
            ++cancelled;
        } else if (task->kind() == URLSessionTaskKind::Data) {
            EXPECT_EQ(delegate->body(task->taskIdentifier()), bytes);
        }
    }
    // The canceller hits indices 0, 7, …, 196, which is 29 tasks; some may end before their
    // cancel, so there are at most 29 errors.
    EXPECT_LE(cancelled, 29u);
    auto names = delegate->names();
    // Exactly one "complete" per task, whether it was cancelled or not.
    EXPECT_EQ(std::count(names.begin(), names.end(), "complete"), 200);
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(delegate->waitFor("invalid"));
    // No transfer remains once the session is invalid.
    EXPECT_EQ(URLSessionTestHooks::activeTransferCount(), 0u);
}

}

namespace {

// A delegate slower than the network: it notes how many received bytes wait undelivered at
// each block and how the download progress adds up.
class SlowDelegate : public RecordingDelegate {
public:
    std::atomic<int64_t> maxWaiting { 0 };
    // Bytes handed to this delegate so far; the task's received count minus this is the backlog
    // still waiting for delivery.
    int64_t delivered { 0 };
    int64_t progressBytes { 0 };
    int64_t lastTotal { 0 };
    bool totalsRise { true };
    size_t progressCalls { 0 };
    void didReceiveData(URLSession& s, URLSessionTask& t, const std::string& data) override
    {
        delivered += static_cast<int64_t>(data.size());
        // The task's count already includes bytes received but not yet delivered, so the
        // difference measures the backlog when this block arrives.
        int64_t waiting = t.countOfBytesReceived() - delivered;
        if (waiting > maxWaiting)
            maxWaiting = waiting;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        RecordingDelegate::didReceiveData(s, t, data);
    }
    // Not forwarded to the base class, so no "written" events are recorded; it only adds up the
    // progress.
    void didWriteData(URLSession&, URLSessionTask&, int64_t written, int64_t total, int64_t) override
    {
        progressBytes += written;
        // Stays true only while each call's total is strictly above the one before.
        totalsRise &= total > lastTotal;
        lastTotal = total;
        ++progressCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

}

TEST(SessionDelivery, ASlowDelegateBoundsTheBytesWaitingForIt)
{
    TemporaryHome home;
    auto nginx = NginxFixture::start();
    ASSERT_TRUE(nginx.ok());
    // 24 MiB of zeros in which each 4096-byte block's first byte is set to the block index,
    // truncated to char, so blocks delivered out of order would not compare equal.
    std::string bytes(24 * 1024 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096)
        bytes[i] = static_cast<char>(i / 4096);
    nginx.value()->writeFile("/large.bin", bytes);
    auto delegate = std::make_shared<SlowDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLRequest r;
    r.url = nginx.value()->url("/large.bin");
    r.headers["Accept-Encoding"] = "identity";
    auto task = session->dataTaskWithRequest(r);
    task->resume();
    // 120 s, because the sleeping delegate slows delivery down.
    auto done = delegate->waitForCompletion(task->taskIdentifier(), std::chrono::seconds(120));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing both 24 MiB strings on
    // failure.
    EXPECT_TRUE(delegate->body(task->taskIdentifier()) == bytes);
    // The limit, plus the block that reached it (libcurl's buffer, 256 KiB at most).
    EXPECT_GT(delegate->maxWaiting.load(), 0);
    EXPECT_LE(delegate->maxWaiting.load(), static_cast<int64_t>(kUndeliveredDataLimit + 256 * 1024));
    session->invalidateAndCancel();
}

TEST(SessionDelivery, CoalescedDownloadProgressAddsUpToTheFile)
{
    TemporaryHome home;
    auto nginx = NginxFixture::start();
    ASSERT_TRUE(nginx.ok());
    // 24 MiB + 5 bytes, 25165829 in all.
    std::string bytes(24 * 1024 * 1024 + 5, 'w');
    nginx.value()->writeFile("/w.bin", bytes);
    auto delegate = std::make_shared<SlowDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLRequest r;
    r.url = nginx.value()->url("/w.bin");
    r.headers["Accept-Encoding"] = "identity";
    auto task = session->downloadTaskWithRequest(r);
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier(), test_support::kHangCap);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    // downloadedContents is the file as read back in the download callback.
    EXPECT_EQ(delegate->downloadedContents.size(), bytes.size());
    // Every byte counted once, the totals rising to the file's size, whatever was merged.
    EXPECT_EQ(delegate->progressBytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(delegate->lastTotal, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(delegate->totalsRise);
    // At least one progress call, however many reports were merged.
    EXPECT_GE(delegate->progressCalls, 1u);
    session->invalidateAndCancel();
}
