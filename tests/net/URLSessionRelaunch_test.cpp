// Background sessions' task records: written while tasks live, taken up by a later process.

#include "SessionTestSupport.h"

#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/net/URLSession.h"
#include "tests/files/FileSizeLimit.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

// Builds the folder where a background session with this identifier keeps one JSON record per
// task, named by task identifier; for example "rec.live" with task 1 gives <support
// dir>/URLSessions/rec.live/1.json, as the tests below expect.
std::string recordFolder(const std::string& identifier)
{
    return platform::files::Container::applicationSupportDir() + "/URLSessions/" + identifier;
}

// Creates any missing parent folders first, so a test can plant a record in a session folder that
// does not exist yet; binary mode writes the text byte for byte, with no newline translation.
void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh temporary home, so record folders and tmp files start empty. It also gets
// a local nginx serving a 200000-byte /f.bin whose content is kept in `bytes` for comparison.
class SessionRelaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If nginx fails to start, the ASSERT ends SetUp and the test body does not run, so the
        // tests never touch a null `nginx`.
        auto started = NginxFixture::start();
        ASSERT_TRUE(started.ok());
        nginx = std::move(started.value());
        // The content cycles through 23 letters, 'A' to 'W' (byte 23 is 'A' again). A ranged
        // resume that joins at the wrong offset therefore produces different bytes and fails the
        // comparison with `bytes`.
        bytes.resize(200000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('A' + i % 23);
        nginx->writeFile("/f.bin", bytes);
    }
    // Reads the served file's ETag with a HEAD request on a throwaway default session, waiting for
    // task 1, the only task of that session. It returns an empty string when no response arrived,
    // and callers assert on that.
    std::string etag()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
        URLRequest r;
        r.url = nginx->url("/f.bin");
        r.method = "HEAD";
        auto task = session->dataTaskWithRequest(r);
        task->resume();
        EXPECT_TRUE(delegate->waitForCompletion(1));
        session->finishTasksAndInvalidate();
        return task->response() ? task->response()->valueForHTTPHeaderField("ETag").value_or("") : "";
    }

    // Declared first, so it is constructed before nginx and destroyed after it, because members
    // are destroyed in reverse order of declaration.
    TemporaryHome home;
    std::unique_ptr<NginxFixture> nginx;
    std::string bytes;
};

// Follows a record through its life: it exists as soon as the download task is created, before
// resume(), and it is removed once the task completes.
TEST_F(SessionRelaunch, RecordsFollowATaskAndGoWithItsEnd)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.live"), delegate);
    URLRequest r;
    r.url = nginx->url("/f.bin");
    auto task = session->downloadTaskWithRequest(r);
    std::string record = recordFolder("rec.live") + "/1.json";
    // The record is written when the task is created. The not-yet-resumed task is stored with
    // state 1 and with its request's URL.
    ASSERT_TRUE(std::filesystem::exists(record));
    auto j = nlohmann::json::parse(readFile(record));
    EXPECT_EQ(j["state"], 1);
    EXPECT_EQ(j["request"]["url"], r.url);
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletion(1));
    // Removal may happen after the completion callback, so this polls for up to 200 × 5 ms = 1 s
    // before asserting that the record is gone.
    for (int i = 0; i < 200 && std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(delegate->downloadedContents, bytes);
    session->invalidateAndCancel();
}

// A record from an earlier process is planted before the session exists. Making the session with
// the same identifier takes the record up and runs the task, with no resume() call here.
TEST_F(SessionRelaunch, AnUnfinishedDownloadResumesWithRangeAndIfRange)
{
    // The validator must equal the server's current ETag, so that the If-Range condition holds and
    // the server answers 206 with only the missing tail.
    std::string validator = etag();
    ASSERT_FALSE(validator.empty());
    std::string partial = platform::files::Container::tmpDir() + "/partial.tmp";
    // Puts the first 50000 bytes on disk, so the resumed request must ask for "bytes=50000-" and
    // append the rest to reach the full 200000.
    writeText(partial, bytes.substr(0, 50000));
    nlohmann::json record = {
        { "identifier", 7 },
        { "kind", "download" },
        { "state", 0 },
        { "started", true },
        { "finished", false },
        { "request", { { "url", nginx->url("/f.bin") }, { "method", "GET" } } },
        { "downloadPath", partial },
        { "validator", validator },
    };
    writeText(recordFolder("rec.resume") + "/7.json", record.dump());

    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.resume"), delegate);
    // The restored task keeps identifier 7, taken from the record.
    auto done = delegate->waitForCompletion(7);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(delegate->downloadedContents, bytes);
    // Two requests are logged: the HEAD from etag(), then the ranged GET, so log[1] is the resume.
    auto log = nginx->waitForRequests(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=50000-");
    EXPECT_EQ(log[1].ifRange, validator);
    URLRequest request;
    request.url = nginx->url("/f.bin");
    // New tasks are numbered after the restored task 7, so the next one gets 8 rather than
    // starting again at 1.
    auto next = session->downloadTaskWithRequest(request);
    EXPECT_EQ(next->taskIdentifier(), 8u);
    session->invalidateAndCancel();
}

// Two records are restored together. Task 3's validator does not match the ETag; task 4 is marked
// finished (state 3) and its file is already complete.
TEST_F(SessionRelaunch, AChangedResourceStartsAgainAndAFinishedOneDelivers)
{
    std::string partial = platform::files::Container::tmpDir() + "/stale.tmp";
    writeText(partial, "stale bytes");
    std::string finished = platform::files::Container::tmpDir() + "/done.tmp";
    writeText(finished, "finished earlier");
    nlohmann::json stale = {
        { "identifier", 3 }, { "kind", "download" }, { "state", 0 }, { "started", true },
        { "request", { { "url", nginx->url("/f.bin") }, { "method", "GET" } } },
        { "downloadPath", partial }, { "validator", "\"not-the-etag\"" },
    };
    nlohmann::json done = {
        { "identifier", 4 }, { "kind", "download" }, { "state", 3 }, { "started", true }, { "finished", true },
        { "request", { { "url", nginx->url("/f.bin") }, { "method", "GET" } } },
        { "downloadPath", finished },
    };
    writeText(recordFolder("rec.mixed") + "/3.json", stale.dump());
    writeText(recordFolder("rec.mixed") + "/4.json", done.dump());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.mixed"), delegate);
    // Task 4 is delivered straight from its downloadPath: the finished event carries the file's
    // own text.
    auto earlier = delegate->waitForCompletion(4);
    ASSERT_TRUE(earlier);
    EXPECT_FALSE(earlier->error);
    auto finishedEvent = delegate->waitFor("finished", 4);
    ASSERT_TRUE(finishedEvent);
    EXPECT_EQ(finishedEvent->text, "finished earlier");
    // Task 3 downloads again, and its delivered content is the whole file, with none of the
    // planted "stale bytes".
    auto restarted = delegate->waitForCompletion(3);
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->error);
    auto again = delegate->waitFor("finished", 3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, bytes);
    // Exactly one request reaches nginx, and it is answered with a full 200: the finished task 4
    // made no request, and task 3 did not resume from its stale partial file.
    auto log = nginx->waitForRequests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    session->invalidateAndCancel();
}

}

namespace {

// Only one live background session may hold a given identifier at a time. Default sessions and
// other identifiers are unaffected.
TEST(BackgroundSessionIdentifier, ASecondLiveSessionWithTheIdentifierIsRefused)
{
    TemporaryHome home;
    auto first = std::make_shared<RecordingDelegate>();
    // makeChecked returns a result that is true when it holds a session; otherwise error()
    // describes why the session was refused.
    auto session = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), first);
    ASSERT_TRUE(session) << session.error().description;

    // Capture starts after the first session is made, so the checked line comes from the refusal
    // of the second one.
    platform::core::LogCapture log;
    auto second = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().domain, kURLSessionErrorDomain);
    EXPECT_EQ(second.error().code, kURLSessionErrorDuplicateBackgroundIdentifier);
    EXPECT_NE(second.error().description.find("\"one.id\""), std::string::npos) << second.error().description;
    EXPECT_TRUE(log.contains("\"one.id\" exists already"));
    // make() reports the same refusal as a null pointer instead of an error.
    EXPECT_EQ(URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), nullptr), nullptr);
    // Other identifiers and default sessions are not concerned.
    auto other = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("other.id"), nullptr);
    ASSERT_TRUE(other);
    auto plain = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), nullptr);
    auto plainToo = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), nullptr);
    EXPECT_TRUE(plain && plainToo);

    // Once the first is invalidated the identifier is free again.
    (*session)->invalidateAndCancel();
    // The test waits for "invalid" before reusing the identifier, so the new makeChecked does not
    // run while the first session is still being torn down.
    ASSERT_TRUE(first->waitFor("invalid"));
    auto again = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), nullptr);
    EXPECT_TRUE(again);
    // Every session made here is invalidated, including those created with null delegates.
    for (auto& made : { *again, *other, plain, plainToo })
        made->invalidateAndCancel();
}

}

namespace {

// Upper bound for the waits in the restore test, so a restore that hangs fails the case instead of
// blocking the run.
constexpr std::chrono::seconds kHangCap { 120 };

// Builds a request with only its URL set; every other field keeps URLRequest's default.
URLRequest requestFor(std::string url)
{
    URLRequest request;
    request.url = std::move(url);
    return request;
}

// A record of another process that finished its download: restoring it delivers the file.
nlohmann::json finishedRecord(uint64_t identifier, const std::string& downloadPath)
{
    // The URL points at loopback port 1. Delivery of a finished record comes from downloadPath,
    // and the tests that use this record expect success.
    return {
        { "identifier", identifier }, { "kind", "download" }, { "state", 3 }, { "started", true }, { "finished", true },
        { "request", { { "url", "http://127.0.0.1:1/f.bin" }, { "method", "GET" } } }, { "downloadPath", downloadPath },
    };
}

// Each case gets its own session identifier (rec.bad.0, rec.bad.1, …), so files set aside by one
// case cannot affect the next.
TEST(TaskRecordRestore, ARecordWithAFieldOfTheWrongTypeIsSetAsideAndTheOthersRestore)
{
    TemporaryHome home;
    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> spoil; // applied to a good record
        const char* text; // the whole file instead, when not null
    };
    const Case cases[] = {
        { "url a number", [](nlohmann::json& j) { j["request"]["url"] = 5; }, nullptr },
        { "headers a text", [](nlohmann::json& j) { j["request"]["headers"] = "x"; }, nullptr },
        { "a header value a number", [](nlohmann::json& j) { j["request"]["headers"] = { { "Accept", 1 } }; }, nullptr },
        { "request a number", [](nlohmann::json& j) { j["request"] = 5; }, nullptr },
        { "method a list", [](nlohmann::json& j) { j["request"]["method"] = nlohmann::json::array(); }, nullptr },
        { "body kind out of range", [](nlohmann::json& j) { j["request"]["bodyKind"] = 99; }, nullptr },
        { "body pieces a text", [](nlohmann::json& j) { j["request"]["bodyPieces"] = "x"; }, nullptr },
        { "a body piece a number", [](nlohmann::json& j) { j["request"]["bodyPieces"] = { 5 }; }, nullptr },
        { "a piece length a text", [](nlohmann::json& j) { j["request"]["bodyPieces"] = { { { "file", "/f" }, { "length", "9" } } }; }, nullptr },
        { "timeout a text", [](nlohmann::json& j) { j["request"]["timeoutInterval"] = "60"; }, nullptr },
        { "identifier a text", [](nlohmann::json& j) { j["identifier"] = "7"; }, nullptr },
        { "identifier negative", [](nlohmann::json& j) { j["identifier"] = -7; }, nullptr },
        { "identifier zero", [](nlohmann::json& j) { j["identifier"] = 0; }, nullptr },
        { "kind a number", [](nlohmann::json& j) { j["kind"] = 1; }, nullptr },
        { "kind unknown", [](nlohmann::json& j) { j["kind"] = "stream"; }, nullptr },
        { "started a text", [](nlohmann::json& j) { j["started"] = "yes"; }, nullptr },
        { "finished a number", [](nlohmann::json& j) { j["finished"] = 1; }, nullptr },
        { "download path a number", [](nlohmann::json& j) { j["downloadPath"] = 3; }, nullptr },
        { "validator an object", [](nlohmann::json& j) { j["validator"] = nlohmann::json::object(); }, nullptr },
        { "response a text", [](nlohmann::json& j) { j["response"] = "x"; }, nullptr },
        { "response status a text", [](nlohmann::json& j) { j["response"] = { { "status", "200" } }; }, nullptr },
        { "response headers a list", [](nlohmann::json& j) { j["response"] = { { "headers", { 1, 2 } } }; }, nullptr },
        { "not JSON", nullptr, "{\"identifier\": 7, \"request\": {" },
        { "a list", nullptr, "[1, 2]" },
        { "empty", nullptr, "" },
    };
    // The counter gives each case its own identifier suffix and its own downloaded file name.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string identifier = "rec.bad." + std::to_string(n++);
        std::string folder = recordFolder(identifier);
        std::string downloaded = platform::files::Container::tmpDir() + "/" + identifier + ".done";
        writeText(downloaded, "finished earlier");
        // A good record 1 sits beside the bad record 7. This shows that one unreadable record does
        // not stop the others from being restored.
        writeText(folder + "/1.json", finishedRecord(1, downloaded).dump());
        std::string bad = folder + "/7.json";
        // Cases with text replace the whole file; the others start from a good finished record, so
        // only the spoiled field makes it unreadable.
        if (c.text) {
            writeText(bad, c.text);
        } else {
            auto record = finishedRecord(7, platform::files::Container::tmpDir() + "/never");
            c.spoil(record);
            writeText(bad, record.dump());
        }
        // The exact bytes are kept so they can be compared with the copy that is set aside.
        std::string badBytes = readFile(bad);

        // Capture starts before make(), because the session reads its records while it is being
        // made.
        platform::core::LogCapture log;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration(identifier), delegate);
        ASSERT_TRUE(session);
        auto good = delegate->waitForCompletion(1, kHangCap);
        ASSERT_TRUE(good);
        EXPECT_FALSE(good->error);
        auto finished = delegate->waitFor("finished", 1, kHangCap);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->text, "finished earlier");
        // Set aside, kept as it was, and never read again.
        EXPECT_FALSE(std::filesystem::exists(bad));
        // The bad record is renamed with ".unreadable" appended, and its contents stay exactly as
        // they were.
        EXPECT_EQ(readFile(bad + ".unreadable"), badBytes);
        EXPECT_TRUE(log.contains("URL session record " + bad + " is unreadable")) << ::testing::PrintToString(log.lines());
        session->invalidateAndCancel();
        ASSERT_TRUE(delegate->waitFor("invalid", 0, test_support::kHangCap));
        // Nothing of task 7 was delivered: the set-aside record made no task.
        EXPECT_FALSE(delegate->waitFor("complete", 7, std::chrono::milliseconds(0)));
        auto again = std::make_shared<RecordingDelegate>();
        auto next = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration(identifier), again);
        ASSERT_TRUE(next);
        // A fresh session gets task identifier 1 again: the set-aside record 7 reserves no number,
        // and the delivered record 1 does not push numbering past it.
        EXPECT_EQ(next->downloadTaskWithRequest(requestFor("http://127.0.0.1:1/"))->taskIdentifier(), 1u);
        next->invalidateAndCancel();
    }
}

}

namespace {

TEST(TaskRecordWrite, AFailedWriteKeepsTheEarlierRecordByteForByte)
{
    TemporaryHome home;
    // A server that never answers: nothing but the test's own calls rewrites the record.
    test_support::FaultServer server;
    ASSERT_NE(server.port(), 0);
    test_support::Fault stall;
    stall.kind = test_support::FaultKind::Stall;
    server.setDefaultFault(stall);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.full"), delegate);
    ASSERT_TRUE(session);
    auto task = session->downloadTaskWithRequest(requestFor(server.url("/f.bin")));
    // Record files are named <taskIdentifier>.json inside the session's folder.
    std::string record = recordFolder("rec.full") + "/" + std::to_string(task->taskIdentifier()) + ".json";
    std::string before = readFile(record);
    ASSERT_FALSE(before.empty());
    struct stat st { };
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The permission bits, masked to 07777, must be exactly owner read and write (0600).
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a record holds request headers";

    platform::core::LogCapture log;
    {
        // A full disk: every write past 16 bytes fails.
        test_support::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.isSet());
        task->resume(); // the state change rewrites the record
        // Because the rewrite failed, the file still holds the earlier record's exact bytes.
        EXPECT_EQ(readFile(record), before);
    }
    EXPECT_TRUE(log.contains("URL session record " + record + " could not be written")) << ::testing::PrintToString(log.lines());
    // No temporary file is left beside it.
    std::vector<std::string> names;
    // The folder must hold exactly one entry, the record itself, after the failed write.
    for (const auto& entry : std::filesystem::directory_iterator(recordFolder("rec.full")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { std::filesystem::path(record).filename().string() });

    // The next state change writes it again.
    task->suspend();
    task->resume();
    // Parsing with exceptions turned off returns a discarded value for a broken file, so
    // is_object() fails instead of the parse throwing.
    auto j = nlohmann::json::parse(readFile(record), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["started"], true);
    session->invalidateAndCancel();
    ASSERT_TRUE(delegate->waitFor("invalid", 0, test_support::kHangCap));
}

}

// A cancel from another thread may complete a task while its resume() is still writing the
// task's record; the session must still count the task as ended, or it never becomes invalid
// (and a suspended app is never woken for it).
TEST_F(SessionRelaunch, ACancelThatOvertakesResumeStillLetsTheSessionEnd)
{
    // The overtake depends on thread timing, so the scenario is repeated 40 times to make it
    // likely that it occurs.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.race"), delegate);
        ASSERT_TRUE(session);
        URLRequest r;
        r.url = nginx->url("/f.bin");
        auto task = session->downloadTaskWithRequest(r);
        std::atomic<bool> go { false };
        std::thread resumer([&] {
            // The resumer spins until `go` is set, so its resume() starts close to the moment the
            // main thread begins watching the state.
            while (!go.load()) { }
            task->resume();
        });
        go = true;
        // Cancel as soon as resume() has marked the task running, while it writes the record.
        while (task->state() == URLSessionTaskState::Suspended) { }
        task->cancel();
        resumer.join();
        ASSERT_TRUE(delegate->waitForCompletion(task->taskIdentifier()));
        // finishTasksAndInvalidate lets outstanding tasks end first; "invalid" arrives only if the
        // cancelled task was counted as ended.
        session->finishTasksAndInvalidate();
        ASSERT_TRUE(delegate->waitFor("invalid", 0, test_support::kHangCap)) << "the session never ended";
    }
}
