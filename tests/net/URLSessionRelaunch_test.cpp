// Background sessions' task records: written while tasks live, taken up by a later process.

#include "SessionTestSupport.h"

#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/net/URLSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

std::string recordFolder(const std::string& identifier)
{
    return platform::files::Container::applicationSupportDir() + "/URLSessions/" + identifier;
}

void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class SessionRelaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = NginxFixture::start();
        ASSERT_TRUE(started.ok());
        nginx = std::move(started.value());
        bytes.resize(200000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('A' + i % 23);
        nginx->writeFile("/f.bin", bytes);
    }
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

    TemporaryHome home;
    std::unique_ptr<NginxFixture> nginx;
    std::string bytes;
};

TEST_F(SessionRelaunch, RecordsFollowATaskAndGoWithItsEnd)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("rec.live"), delegate);
    URLRequest r;
    r.url = nginx->url("/f.bin");
    auto task = session->downloadTaskWithRequest(r);
    std::string record = recordFolder("rec.live") + "/1.json";
    ASSERT_TRUE(std::filesystem::exists(record));
    auto j = nlohmann::json::parse(readFile(record));
    EXPECT_EQ(j["state"], 1);
    EXPECT_EQ(j["request"]["url"], r.url);
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletion(1));
    for (int i = 0; i < 200 && std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(delegate->downloadedContents, bytes);
    session->invalidateAndCancel();
}

TEST_F(SessionRelaunch, AnUnfinishedDownloadResumesWithRangeAndIfRange)
{
    std::string validator = etag();
    ASSERT_FALSE(validator.empty());
    std::string partial = platform::files::Container::tmpDir() + "/partial.tmp";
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
    auto done = delegate->waitForCompletion(7);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(delegate->downloadedContents, bytes);
    auto log = nginx->waitForRequests(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=50000-");
    EXPECT_EQ(log[1].ifRange, validator);
    auto next = session->downloadTaskWithRequest(URLRequest { nginx->url("/f.bin") });
    EXPECT_EQ(next->taskIdentifier(), 8u);
    session->invalidateAndCancel();
}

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
    auto earlier = delegate->waitForCompletion(4);
    ASSERT_TRUE(earlier);
    EXPECT_FALSE(earlier->error);
    auto finishedEvent = delegate->waitFor("finished", 4);
    ASSERT_TRUE(finishedEvent);
    EXPECT_EQ(finishedEvent->text, "finished earlier");
    auto restarted = delegate->waitForCompletion(3);
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->error);
    auto again = delegate->waitFor("finished", 3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, bytes);
    auto log = nginx->waitForRequests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    session->invalidateAndCancel();
}

}

namespace {

TEST(BackgroundSessionIdentifier, ASecondLiveSessionWithTheIdentifierIsRefused)
{
    TemporaryHome home;
    auto first = std::make_shared<RecordingDelegate>();
    auto session = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), first);
    ASSERT_TRUE(session) << session.error().description;

    platform::core::LogCapture log;
    auto second = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().domain, kURLSessionErrorDomain);
    EXPECT_EQ(second.error().code, kURLSessionErrorDuplicateBackgroundIdentifier);
    EXPECT_NE(second.error().description.find("\"one.id\""), std::string::npos) << second.error().description;
    EXPECT_TRUE(log.contains("\"one.id\" exists already"));
    EXPECT_EQ(URLSession::make(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), nullptr), nullptr);
    // Other identifiers and default sessions are not concerned.
    auto other = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("other.id"), nullptr);
    ASSERT_TRUE(other);
    auto plain = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), nullptr);
    auto plainToo = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), nullptr);
    EXPECT_TRUE(plain && plainToo);

    // Once the first is invalidated the identifier is free again.
    (*session)->invalidateAndCancel();
    ASSERT_TRUE(first->waitFor("invalid"));
    auto again = URLSession::makeChecked(URLSessionConfiguration::backgroundSessionConfiguration("one.id"), nullptr);
    EXPECT_TRUE(again);
    for (auto& made : { *again, *other, plain, plainToo })
        made->invalidateAndCancel();
}

}
