// TLS trust, challenges and HTTP/2 against nginx with the test certificates; the error table.

#include "SessionTestSupport.h"

#include "platform/net/URLSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestCertificates.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

// Trusts the test CA through a hook and gives each test one default session with a recording
// delegate. TearDown cancels the session and drops the anchors so later tests start without that
// trust.
class SessionTLS : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCertificates::shared());
        URLSessionTestHooks::addTrustAnchor(TestCertificates::shared()->caFile().string());
        delegate = std::make_shared<RecordingDelegate>();
        session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    }
    void TearDown() override
    {
        session->invalidateAndCancel();
        URLSessionTestHooks::clearTrustAnchors();
    }
    // Starts nginx with the chosen certificate and serves "secret" at /x.txt. If start-up fails it
    // returns null, after recording a failed expectation.
    std::unique_ptr<NginxFixture> start(CertificateKind kind)
    {
        NginxOptions options;
        options.tls = kind;
        auto nginx = NginxFixture::start(options);
        EXPECT_TRUE(nginx.ok());
        if (!nginx.ok())
            return nullptr;
        nginx.value()->writeFile("/x.txt", "secret");
        return std::move(nginx.value());
    }
    // Starts a data task and keeps it in lastTask so callers can read its response, events and
    // body. It then returns the completion event, or nothing if the wait times out.
    std::optional<Event> run(const std::string& url)
    {
        URLRequest r;
        r.url = url;
        auto task = session->dataTaskWithRequest(r);
        task->resume();
        lastTask = task;
        return delegate->waitForCompletion(task->taskIdentifier());
    }

    TemporaryHome home;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<URLSession> session;
    std::shared_ptr<URLSessionTask> lastTask;
};

TEST_F(SessionTLS, ValidCertificateUsesHTTP2WithCanonicalNames)
{
    auto nginx = start(CertificateKind::Valid);
    ASSERT_TRUE(nginx);
    auto done = run(nginx->url("/x.txt"));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error) << done->error->description;
    EXPECT_EQ(delegate->body(lastTask->taskIdentifier()), "secret");
    auto response = lastTask->response();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->allHeaderFields.count("Content-Type"));
    EXPECT_TRUE(response->allHeaderFields.count("Content-Length"));
    // "secret" is 6 bytes long, so the Content-Length reaches the response as its expected length.
    EXPECT_EQ(response->expectedContentLength, 6);
    auto log = nginx->waitForRequests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].protocol, "HTTP/2.0");
    auto names = delegate->names(lastTask->taskIdentifier());
    // A chain that verifies against the added anchor raises no challenge at all.
    EXPECT_EQ(std::count(names.begin(), names.end(), "challenge"), 0);
}

// Pairs a certificate kind with the expected error code and the opening sentence of the error
// description.
struct TrustCase {
    CertificateKind kind;
    int64_t code;
    const char* start;
};

TEST_F(SessionTLS, TrustFailuresAskTheTaskAndFailWithDefaultHandling)
{
    const TrustCase cases[] = {
        { CertificateKind::Expired, -1201, "The certificate for this server has expired" },
        { CertificateKind::WrongHost, -1202, "The certificate for this server is invalid" },
        { CertificateKind::SelfSigned, -1202, "The certificate for this server is invalid" },
    };
    for (const auto& c : cases) {
        auto nginx = start(c.kind);
        ASSERT_TRUE(nginx);
        auto done = run(nginx->url("/x.txt"));
        ASSERT_TRUE(done && done->error);
        EXPECT_EQ(done->error->code, c.code);
        EXPECT_EQ(done->error->description,
            std::string(c.start) + ". You might be connecting to a server that is pretending to be \xE2\x80\x9C" "127.0.0.1"
                "\xE2\x80\x9D which could put your confidential information at risk.");
        // The challenge was recorded before the completion, so a 10 ms wait is enough. Its text is
        // the host that was asked about.
        auto challenge = delegate->waitFor("challenge", lastTask->taskIdentifier(), std::chrono::milliseconds(10));
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->text, "127.0.0.1");
        // A task that fails trust delivers no body bytes.
        EXPECT_EQ(delegate->body(lastTask->taskIdentifier()), "");
    }
}

TEST_F(SessionTLS, UseCredentialTrustsThatTaskOnlyOnAConnectionOfItsOwn)
{
    auto nginx = start(CertificateKind::SelfSigned);
    ASSERT_TRUE(nginx);
    // Checks that the challenge is for server trust and carries a public-key pin, then accepts
    // that trust for this task.
    delegate->onChallenge = [](const URLAuthenticationChallenge& challenge) {
        EXPECT_EQ(challenge.protectionSpace.authenticationMethod, NSURLAuthenticationMethodServerTrust);
        EXPECT_FALSE(challenge.serverTrust->publicKeyPin.empty());
        return std::make_pair(URLSessionAuthChallengeDisposition::UseCredential,
            std::optional<URLCredential>(URLCredential::credentialForTrust(*challenge.serverTrust)));
    };
    auto trusted = run(nginx->url("/x.txt"));
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(trusted->error) << trusted->error->description << " " << trusted->error->code;
    EXPECT_EQ(delegate->body(lastTask->taskIdentifier()), "secret");

    // The next task is checked again: the trusted connection served only the first.
    delegate->onChallenge = nullptr;
    auto next = run(nginx->url("/x.txt"));
    ASSERT_TRUE(next && next->error);
    EXPECT_EQ(next->error->code, -1202);
    ASSERT_TRUE(delegate->waitFor("challenge", lastTask->taskIdentifier(), std::chrono::milliseconds(10)));

    // A credential for another key fails the pinned retry.
    delegate->onChallenge = [](const URLAuthenticationChallenge&) {
        // The pin here does not match the server's key, so the retry pinned to it fails trust
        // again with -1202.
        URLCredential other { "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" };
        return std::make_pair(URLSessionAuthChallengeDisposition::UseCredential, std::optional<URLCredential>(other));
    };
    auto pinned = run(nginx->url("/x.txt"));
    ASSERT_TRUE(pinned && pinned->error);
    EXPECT_EQ(pinned->error->code, -1202);
}

// Implements only the session-level challenge method and accepts any server trust, counting the
// challenges. done is atomic because another thread sets it while the test polls it. error is
// written before done is stored, so the test reads it only after seeing done true.
class SessionLevelOnly : public URLSessionDelegate {
public:
    std::atomic<int> sessionChallenges { 0 };
    std::atomic<bool> done { false };
    void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge, ChallengeCompletion completion) override
    {
        ++sessionChallenges;
        completion(URLSessionAuthChallengeDisposition::UseCredential, URLCredential::credentialForTrust(*challenge.serverTrust));
    }
    void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<platform::core::Error>& e) override
    {
        error = e;
        done = true;
    }
    std::optional<platform::core::Error> error;
};

TEST_F(SessionTLS, TheSessionLevelMethodAnswersWhenTheDelegateLacksTheTaskOne)
{
    auto nginx = start(CertificateKind::Expired);
    ASSERT_TRUE(nginx);
    auto sessionDelegate = std::make_shared<SessionLevelOnly>();
    auto other = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), sessionDelegate);
    URLRequest r;
    r.url = nginx->url("/x.txt");
    other->dataTaskWithRequest(r)->resume();
    // Polls every 10 ms, up to about 10 seconds in all (1000 × 10 ms).
    for (int i = 0; i < 1000 && !sessionDelegate->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sessionDelegate->done);
    EXPECT_FALSE(sessionDelegate->error);
    // The expired certificate raised exactly one challenge, answered at session level, and the
    // task then succeeded.
    EXPECT_EQ(sessionDelegate->sessionChallenges, 1);
    other->finishTasksAndInvalidate();
}

struct CurlCase {
    CURLcode code;
    int64_t expected;
};

TEST(URLErrors, EveryLibcurlCodeHasAnAnswer)
{
    // CURLE_OK and out-of-memory both map to -1; several transport and HTTP/2 failures share
    // -1005.
    const CurlCase cases[] = {
        { CURLE_OK, -1 },
        { CURLE_UNSUPPORTED_PROTOCOL, -1002 },
        { CURLE_URL_MALFORMAT, -1002 },
        { CURLE_COULDNT_RESOLVE_HOST, -1003 },
        { CURLE_COULDNT_CONNECT, -1004 },
        { CURLE_WEIRD_SERVER_REPLY, -1017 },
        { CURLE_PARTIAL_FILE, -1005 },
        { CURLE_GOT_NOTHING, -1005 },
        { CURLE_RECV_ERROR, -1005 },
        { CURLE_SEND_ERROR, -1005 },
        { CURLE_HTTP2, -1005 },
        { CURLE_HTTP2_STREAM, -1005 },
        { CURLE_OPERATION_TIMEDOUT, -1001 },
        { CURLE_TOO_MANY_REDIRECTS, -1007 },
        { CURLE_BAD_CONTENT_ENCODING, -1016 },
        { CURLE_ABORTED_BY_CALLBACK, -999 },
        { CURLE_SSL_CONNECT_ERROR, -1200 },
        { CURLE_SSL_CACERT_BADFILE, -1200 },
        { CURLE_PEER_FAILED_VERIFICATION, -1202 },
        { CURLE_SSL_PINNEDPUBKEYNOTMATCH, -1202 },
        { CURLE_FILE_COULDNT_READ_FILE, -1100 },
        { CURLE_WRITE_ERROR, -3003 },
        { CURLE_OUT_OF_MEMORY, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(urlErrorCodeForCurlCode(c.code), c.expected) << c.code;
    // With the second argument true, a failed peer verification becomes -1201 instead of -1202,
    // matching the expired-certificate case.
    EXPECT_EQ(urlErrorCodeForCurlCode(CURLE_PEER_FAILED_VERIFICATION, true), -1201);
    // Runs five past CURL_LAST to show that codes outside libcurl's known range still map to a
    // value of -1 or lower with a non-empty description.
    for (int code = 0; code <= CURL_LAST + 5; ++code) {
        int64_t mapped = urlErrorCodeForCurlCode(code);
        EXPECT_FALSE(urlErrorDescription(mapped).empty()) << code;
        EXPECT_LE(mapped, -1) << code;
    }
}

TEST(URLErrors, TextsAreThePlatformsOwn)
{
    // The exact texts that urlErrorDescription returns for each mapped code.
    const std::pair<int64_t, const char*> texts[] = {
        { -999, "cancelled" },
        { -1001, "The request timed out." },
        { -1002, "unsupported URL" },
        { -1003, "A server with the specified hostname could not be found." },
        { -1004, "Could not connect to the server." },
        { -1005, "The network connection was lost." },
        { -1007, "too many HTTP redirects" },
        { -1016, "cannot decode content data" },
        { -1017, "cannot parse response" },
        { -1200, "An SSL error has occurred and a secure connection to the server cannot be made." },
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(urlErrorDescription(code), text);
    // For -1201 the description quotes only the host, without scheme, port or path. The full URL
    // is stored in userInfo under kFailingURLStringKey.
    auto error = makeURLError(-1201, "https://news.example:8443/a");
    EXPECT_EQ(error.domain, NSURLErrorDomain);
    EXPECT_EQ(error.description,
        "The certificate for this server has expired. You might be connecting to a server that is pretending to be "
        "\xE2\x80\x9Cnews.example\xE2\x80\x9D which could put your confidential information at risk.");
    EXPECT_EQ(*error.userInfo.at(kFailingURLStringKey).asString(), "https://news.example:8443/a");
}

}
