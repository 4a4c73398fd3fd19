// Data, download and upload tasks against loopback nginx and the recording server.

#include "SessionTestSupport.h"

#include "platform/files/Container.h"
#include "platform/net/URLSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

// Builds a request with only its URL set.
URLRequest get(const std::string& url)
{
    URLRequest r;
    r.url = url;
    return r;
}

// Letters a to z, with the i / 251 term shifting the sequence every 251 bytes: i = 0 gives 'a', i
// = 1 gives 'h', and i = 251 gives (1757 + 1) % 26 = 16, 'q'.
std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class SessionData : public ::testing::Test {
protected:
    void SetUp() override
    {
        // nginx compresses here, so tests that need an exact Content-Length ask for the identity
        // encoding.
        NginxOptions options;
        options.gzip = true;
        auto started = NginxFixture::start(options);
        ASSERT_TRUE(started.ok()) << started.error().description;
        nginx = std::move(started.value());
        delegate = std::make_shared<RecordingDelegate>();
        session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    }
    void TearDown() override
    {
        // One test resets the session itself, so it is checked before use.
        if (session)
            session->invalidateAndCancel();
    }

    // Declared first, so the container exists before nginx and the session start, and it is
    // removed only after they are destroyed.
    TemporaryHome home;
    std::unique_ptr<NginxFixture> nginx;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<URLSession> session;
};

TEST_F(SessionData, DataTaskDeliversResponseBytesAndCompletion)
{
    // 300 KiB is 307200 bytes; the identity encoding keeps nginx from compressing it, so the
    // expected length equals the file size.
    std::string bytes = pattern(300 * 1024);
    nginx->writeFile("/file.bin", bytes);
    URLRequest request = get(nginx->url("/file.bin"));
    request.headers["Accept-Encoding"] = "identity";
    auto task = session->dataTaskWithRequest(request);
    // Identifiers count from 1 in each session, and a new task stays Suspended until resume.
    EXPECT_EQ(task->taskIdentifier(), 1u);
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // Pins the task state values.
    EXPECT_EQ(static_cast<int>(URLSessionTaskState::Running), 0);
    EXPECT_EQ(static_cast<int>(URLSessionTaskState::Canceling), 2);
    EXPECT_EQ(static_cast<int>(URLSessionTaskState::Completed), 3);
    task->resume();
    auto done = delegate->waitForCompletion(1);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error) << done->error->description;
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(delegate->body(1), bytes);
    auto names = delegate->names(1);
    // At least a response, one data event and the completion.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "response");
    EXPECT_EQ(names.back(), "complete");
    auto response = task->response();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->isHTTP);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->url, nginx->url("/file.bin"));
    EXPECT_EQ(response->expectedContentLength, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(response->allHeaderFields.count("Content-Length"));
    EXPECT_TRUE(response->allHeaderFields.count("Content-Type"));
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(bytes.size()));

    auto second = session->dataTaskWithRequest(request);
    // The next task in the same session takes the next identifier.
    EXPECT_EQ(second->taskIdentifier(), 2u);
}

TEST_F(SessionData, GzipIsDecodedAndTheLengthUnknown)
{
    std::string text(100000, 'x');
    nginx->writeFile("/text.txt", text);
    auto task = session->dataTaskWithRequest(get(nginx->url("/text.txt")));
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(delegate->body(task->taskIdentifier()), text);
    auto response = task->response();
    ASSERT_TRUE(response);
    // The header is looked up in lower case and still says gzip, though the body arrived decoded.
    EXPECT_EQ(response->valueForHTTPHeaderField("content-encoding").value_or(""), "gzip");
    // -1 because the length on the wire is not the length of the decoded body.
    EXPECT_EQ(response->expectedContentLength, -1);
    auto log = nginx->waitForRequests(1);
    ASSERT_EQ(log.size(), 1u);
}

TEST_F(SessionData, DownloadTaskHandsOverATempFileAlsoFor404AndRemovesIt)
{
    std::string bytes = pattern(70000);
    nginx->writeFile("/d.bin", bytes);
    auto ok = session->downloadTaskWithRequest(get(nginx->url("/d.bin")));
    ok->resume();
    ASSERT_TRUE(delegate->waitForCompletion(ok->taskIdentifier()));
    // 10 ms is enough: "finished" is recorded before "complete", so waitFor finds it without
    // waiting.
    auto finished = delegate->waitFor("finished", ok->taskIdentifier(), std::chrono::milliseconds(10));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->text, bytes);
    std::string path = delegate->downloadedPath;
    // The file sat under the container's tmp folder and is gone once the callback has returned.
    EXPECT_EQ(path.rfind(platform::files::Container::tmpDir() + "/", 0), 0u) << path;
    EXPECT_FALSE(std::filesystem::exists(path));
    auto names = delegate->names(ok->taskIdentifier());
    // A download task brings no response callback to this delegate, but it reports progress
    // through at least one "written" event.
    EXPECT_EQ(std::count(names.begin(), names.end(), "response"), 0);
    EXPECT_GE(std::count(names.begin(), names.end(), "written"), 1);

    auto missing = session->downloadTaskWithRequest(get(nginx->url("/missing")));
    missing->resume();
    auto done = delegate->waitForCompletion(missing->taskIdentifier());
    ASSERT_TRUE(done);
    // A 404 is no error, and its body is still handed over as a file.
    EXPECT_FALSE(done->error);
    ASSERT_TRUE(delegate->waitFor("finished", missing->taskIdentifier(), std::chrono::milliseconds(10)));
    EXPECT_EQ(missing->response()->statusCode, 404);
}

TEST_F(SessionData, MovedDownloadStays)
{
    nginx->writeFile("/keep.bin", "keep me");
    std::string target = home.path() + "/kept.bin";
    // Moving the file inside the callback keeps it from being removed; the delegate reads it
    // before calling the hook, so downloadedContents is still filled.
    delegate->onDownloaded = [&](const std::string& location) { std::filesystem::rename(location, target); };
    auto task = session->downloadTaskWithRequest(get(nginx->url("/keep.bin")));
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletion(task->taskIdentifier()));
    EXPECT_EQ(readFile(target), "keep me");
}

TEST_F(SessionData, UploadFromFileByPutMatchesByteForByte)
{
    // 2 MiB + 17 is 2097169 bytes.
    std::string bytes = pattern(2 * 1024 * 1024 + 17);
    std::string file = home.path() + "/up.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    URLRequest request = get(nginx->url("/upload/up.bin"));
    request.method = "PUT";
    auto task = session->uploadTaskWithRequestFromFile(request, file);
    // Known before resume, from the file's size.
    EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<int64_t>(bytes.size()));
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(task->response()->statusCode, 201);
    EXPECT_EQ(readFile(nginx->pathFor("/upload/up.bin")), bytes);
    auto events = delegate->events();
    // Only the last "sent" event counts: its running total and its expected total must both equal
    // the file size.
    int64_t last = 0, expected = 0;
    for (const auto& e : events) {
        if (e.name == "sent") {
            last = e.b;
            expected = e.c;
        }
    }
    EXPECT_EQ(last, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(expected, static_cast<int64_t>(bytes.size()));
}

TEST_F(SessionData, FileURLGivesANonHTTPResponseWithTheBytes)
{
    std::string file = home.path() + "/page.txt";
    std::ofstream(file, std::ios::binary) << "file bytes";
    auto task = session->dataTaskWithRequest(get("file://" + file));
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error) << done->error->code;
    EXPECT_EQ(delegate->body(task->taskIdentifier()), "file bytes");
    auto response = task->response();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->isHTTP);
    EXPECT_EQ(response->statusCode, 0);
    // "file bytes" is 10 bytes long.
    EXPECT_EQ(response->expectedContentLength, 10);
    EXPECT_EQ(response->mimeType, "text/plain");

    auto missing = session->dataTaskWithRequest(get("file://" + home.path() + "/none.txt"));
    missing->resume();
    auto failed = delegate->waitForCompletion(missing->taskIdentifier());
    ASSERT_TRUE(failed && failed->error);
    EXPECT_EQ(failed->error->code, URLErrorFileDoesNotExist);
}

TEST_F(SessionData, CancelCompletesWithCancelledAndSuspendedTasksToo)
{
    auto never = session->dataTaskWithRequest(get(nginx->url("/x")));
    // Cancelled while still Suspended and never resumed, the task still completes through the
    // delegate.
    never->cancel();
    auto done = delegate->waitForCompletion(never->taskIdentifier());
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->domain, "NSURLErrorDomain");
    EXPECT_EQ(done->error->code, -999);
    EXPECT_EQ(done->error->description, "cancelled");
    // The failing URL in userInfo is the request's URL; a value that is not a string compares as
    // an empty string.
    EXPECT_EQ(done->error->userInfo.at(kFailingURLStringKey).asString() ? *done->error->userInfo.at(kFailingURLStringKey).asString() : std::string(), nginx->url("/x"));
    EXPECT_EQ(never->state(), URLSessionTaskState::Completed);

    // Parking the response answer leaves the task stuck after its response when the cancel
    // arrives, so no body reaches the delegate.
    delegate->keepResponseCompletion = true;
    nginx->writeFile("/y", "y");
    auto waiting = session->dataTaskWithRequest(get(nginx->url("/y")));
    waiting->resume();
    ASSERT_TRUE(delegate->waitFor("response", waiting->taskIdentifier()));
    waiting->cancel();
    auto cancelled = delegate->waitForCompletion(waiting->taskIdentifier());
    ASSERT_TRUE(cancelled && cancelled->error);
    EXPECT_EQ(cancelled->error->code, -999);
    EXPECT_EQ(delegate->body(waiting->taskIdentifier()), "");
}

TEST_F(SessionData, ResponseCancelDispositionEndsTheTask)
{
    nginx->writeFile("/z", "zzz");
    // Each response is answered with Cancel, which ends the task with -999 before any body is
    // delivered.
    delegate->onResponse = [](const URLResponse&) { return URLSessionResponseDisposition::Cancel; };
    auto task = session->dataTaskWithRequest(get(nginx->url("/z")));
    task->resume();
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->code, -999);
    EXPECT_EQ(delegate->body(task->taskIdentifier()), "");
}

TEST_F(SessionData, FinishTasksAndInvalidateReleasesTheDelegateAfterTheLastTask)
{
    nginx->writeFile("/a", "a");
    auto task = session->dataTaskWithRequest(get(nginx->url("/a")));
    task->resume();
    std::weak_ptr<RecordingDelegate> weak = delegate;
    // Lets the running task finish, then invalidates the session.
    session->finishTasksAndInvalidate();
    auto invalid = delegate->waitFor("invalid");
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(invalid->error);
    auto names = delegate->names();
    EXPECT_EQ(names.back(), "invalid");
    // The one task completes exactly once, and the "invalid" event comes after it, as the last
    // event.
    EXPECT_EQ(std::count(names.begin(), names.end(), "complete"), 1);
    auto local = delegate;
    // Dropping the fixture's owner leaves only local and the session; the loop polls up to 200 × 5
    // ms = 1 s for the session to let its delegate go.
    delegate.reset();
    for (int i = 0; i < 200 && session->delegate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(session->delegate());
    local.reset();
    // Expired once local goes, so after invalidation nothing but local held the delegate.
    EXPECT_TRUE(weak.expired());
    // Reset, so TearDown skips invalidateAndCancel.
    session.reset();
}

TEST_F(SessionData, GetTasksListsUnfinishedOnes)
{
    // Neither task is resumed, yet both count as unfinished.
    auto a = session->dataTaskWithRequest(get(nginx->url("/a")));
    auto b = session->downloadTaskWithRequest(get(nginx->url("/b")));
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    size_t dataCount = 0, downloadCount = 0;
    // The handler may run on another thread, hence the mutex and condition variable; the upload
    // list is not checked.
    session->getTasksWithCompletionHandler([&](auto data, auto upload, auto download) {
        std::lock_guard lock(m);
        dataCount = data.size();
        downloadCount = download.size();
        (void)upload;
        got = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, test_support::kHangCap, [&] { return got; }));
    EXPECT_EQ(dataCount, 1u);
    EXPECT_EQ(downloadCount, 1u);
}

}
