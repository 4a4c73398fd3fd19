// What the session sends, redirects, and the errors of broken servers.

#include "SessionTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/net/URLSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace net_test;
using namespace platform::net;
using namespace test_support;

namespace {

// Builds a request for the URL with the given method, GET by default.
URLRequest request(const std::string& url, std::string method = "GET")
{
    URLRequest r;
    r.url = url;
    r.method = std::move(method);
    return r;
}

// Each test gets a fresh default session with a recording delegate. TearDown cancels the session
// and clears resolver overrides, so a host mapping from one test does not reach the next.
class SessionRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        delegate = std::make_shared<RecordingDelegate>();
        session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    }
    void TearDown() override
    {
        session->invalidateAndCancel();
        URLSessionTestHooks::clearResolverOverrides();
    }
    // Resumes the task and waits for that task's completion event; the result is empty if none
    // arrives within the default wait.
    std::optional<Event> run(const std::shared_ptr<URLSessionTask>& task)
    {
        task->resume();
        return delegate->waitForCompletion(task->taskIdentifier());
    }

    TemporaryHome home;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<URLSession> session;
};

TEST_F(SessionRequests, PostBytesCarryOnlyTheCallersFieldsAndTheLayersOwn)
{
    RecordingServer server;
    URLRequest r = request(server.url("/post?q=1"), "POST");
    r.bodyKind = URLRequest::BodyKind::Bytes;
    // The body contains a NUL and a CRLF. The length-6 constructor keeps all six bytes, where
    // constructing from the literal alone would stop at the NUL after "a".
    r.body = std::string("a\0b\r\nc", 6);
    r.headers["X-Custom"] = "v";
    // The caller's Host, Content-Length and Connection values are not sent as given: Host becomes
    // the server's address, the length becomes 6, and no Connection header is sent.
    r.headers["Host"] = "evil.example";
    r.headers["Content-Length"] = "999";
    r.headers["Connection"] = "close";
    auto done = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    auto requests = server.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.requestLine(), "POST /post?q=1 HTTP/1.1");
    EXPECT_EQ(got.body, r.body);
    EXPECT_EQ(got.header("Content-Length").value_or(""), "6");
    EXPECT_EQ(got.header("Host").value_or(""), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.header("X-Custom").value_or(""), "v");
    // A byte body gets no Content-Type or Expect header added by the session.
    EXPECT_EQ(got.headerCount("Content-Type"), 0u);
    EXPECT_EQ(got.headerCount("Expect"), 0u);
    EXPECT_EQ(got.headerCount("Connection"), 0u);
    // Without a caller value, Accept-Encoding takes the session's default list.
    EXPECT_EQ(got.header("Accept-Encoding").value_or(""), "gzip, deflate, br");
}

TEST_F(SessionRequests, APieceBodyIsSentWholeWithItsLengthAndAgainAfterA307)
{
    RecordingServer server;
    server.setHandler("/moved", [&](const RecordedRequest&) {
        RecordedResponse answer;
        answer.status = 307;
        answer.headers = { { "Location", "/landed" } };
        return answer;
    });
    // 3 MiB + 11 = 3145739 bytes, filled with a pattern, so a piece that is misplaced or cut short
    // changes the body.
    std::string fileBytes(3 * 1024 * 1024 + 11, '\0');
    for (size_t i = 0; i < fileBytes.size(); ++i)
        fileBytes[i] = static_cast<char>(i * 7 % 251);
    std::string file = home.path() + "/piece.bin";
    std::ofstream(file, std::ios::binary) << fileBytes;
    URLRequest r = request(server.url("/moved"), "POST");
    r.bodyKind = URLRequest::BodyKind::Pieces;
    // A file piece may stop before the file's end.
    r.bodyPieces = { { "head\r\n", {}, 0 }, { {}, file, static_cast<int64_t>(fileBytes.size() - 1) }, { "\r\ntail", {}, 0 } };
    auto task = session->dataTaskWithRequest(r);
    // The byte count to send is known at creation, from the pieces' declared lengths.
    EXPECT_EQ(task->countOfBytesExpectedToSend(), r.bodyPiecesLength());
    auto done = run(task);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error);
    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    std::string expected = "head\r\n" + fileBytes.substr(0, fileBytes.size() - 1) + "\r\ntail";
    // Both the original request and the request after the 307 carry the whole body, with a
    // Content-Length and without chunked transfer encoding.
    for (const auto& got : requests) {
        SCOPED_TRACE(got.target);
        EXPECT_TRUE(got.body == expected);
        EXPECT_EQ(got.header("Content-Length").value_or(""), std::to_string(expected.size()));
        EXPECT_EQ(got.headerCount("Transfer-Encoding"), 0u);
    }
    EXPECT_EQ(requests[1].target, "/landed");
}

TEST_F(SessionRequests, APieceFileShorterThanItsPieceFailsTheTask)
{
    RecordingServer server;
    std::string file = home.path() + "/short.bin";
    std::ofstream(file, std::ios::binary) << std::string(1000, 's');
    URLRequest r = request(server.url("/short"), "POST");
    r.bodyKind = URLRequest::BodyKind::Pieces;
    // The file piece declares 5000 bytes but the file holds only 1000, so the body runs out and
    // the task fails instead of sending a short body.
    r.bodyPieces = { { "a", {}, 0 }, { {}, file, 5000 } };
    auto done = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->error);
    EXPECT_EQ(done->error->code, URLErrorRequestBodyStreamExhausted);

    // A file piece whose file does not exist fails with the same error code.
    r.bodyPieces = { { {}, home.path() + "/missing.bin", 10 } };
    done = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->error);
    EXPECT_EQ(done->error->code, URLErrorRequestBodyStreamExhausted);
}

TEST(BodyPieceReader, ReadsAndSeeksAcrossPieces)
{
    TemporaryHome home;
    std::string file = home.path() + "/f.bin";
    std::ofstream(file, std::ios::binary) << "0123456789";
    // "ab", then the first 6 bytes of the file ("012345"), an empty piece, then "XYZ": 11 bytes in
    // all.
    std::vector<BodyPiece> pieces { { "ab", {}, 0 }, { {}, file, 6 }, { "", {}, 0 }, { "XYZ", {}, 0 } };
    BodyPieceReader reader(pieces);
    EXPECT_EQ(reader.readAll().valueOr("(error)"), "ab012345XYZ");
    struct Row {
        int64_t offset;
        bool ok;
        std::string rest;
    };
    // Offset 2 is the first file byte. Offset 7 lands on the file piece's "5". Offset 8 skips the
    // empty piece to "XYZ". Offset 11 is the end, which reads empty. Offset 12 is past the end and
    // the seek fails.
    for (const auto& row : std::vector<Row> { { 0, true, "ab012345XYZ" }, { 1, true, "b012345XYZ" }, { 2, true, "012345XYZ" },
             { 7, true, "5XYZ" }, { 8, true, "XYZ" }, { 11, true, "" }, { 12, false, "" } }) {
        SCOPED_TRACE(row.offset);
        // Each row seeks afresh from wherever the previous read ended, so seeking works after any
        // earlier read.
        EXPECT_EQ(reader.seek(row.offset), row.ok);
        if (row.ok) {
            EXPECT_EQ(reader.readAll().valueOr("(error)"), row.rest);
        }
    }
}

TEST_F(SessionRequests, FileStreamBodyIsSentChunkedAndWithItsLengthWhenGiven)
{
    RecordingServer server;
    std::string file = home.path() + "/body.bin";
    std::string bytes(200000, 'q');
    std::ofstream(file, std::ios::binary) << bytes;
    URLRequest r = request(server.url("/chunked"), "PUT");
    r.bodyKind = URLRequest::BodyKind::StreamFromFile;
    r.bodyFilePath = file;
    r.headers["Content-Type"] = "application/octet-stream";
    // Without a Content-Length, the file stream is sent with chunked transfer encoding.
    auto done = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(done && !done->error);
    // The same request with an explicit Content-Length is sent with that length and without
    // chunking.
    r.headers["Content-Length"] = std::to_string(bytes.size());
    auto sized = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(sized && !sized->error);
    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Transfer-Encoding").value_or(""), "chunked");
    EXPECT_EQ(requests[0].body, bytes);
    EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(requests[1].headerCount("Transfer-Encoding"), 0u);
    EXPECT_EQ(requests[1].header("Content-Length").value_or(""), std::to_string(bytes.size()));
    EXPECT_EQ(requests[1].body, bytes);
    // Progress without a length reports -1 as the expected total.
    bool sawUnknown = false;
    // In "sent" events, `c` is the expected total. Task 1 is the first, unsized request, so it
    // reports -1.
    for (const auto& e : delegate->events())
        sawUnknown |= e.name == "sent" && e.task == 1 && e.c == -1;
    EXPECT_TRUE(sawUnknown);
}

TEST_F(SessionRequests, ExpectContinueIsHonoured)
{
    RecordingServer server;
    URLRequest r = request(server.url("/expect"), "POST");
    r.bodyKind = URLRequest::BodyKind::Bytes;
    r.body = "payload";
    // A caller's Expect: 100-continue is forwarded, and the body still arrives after it.
    r.headers["Expect"] = "100-continue";
    auto done = run(session->dataTaskWithRequest(r));
    ASSERT_TRUE(done && !done->error);
    auto requests = server.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Expect").value_or(""), "100-continue");
    EXPECT_EQ(requests[0].body, "payload");
}

TEST_F(SessionRequests, ResponseHeaderNamesAreCanonicalAndRepeatsJoined)
{
    RecordingServer server;
    server.setHandler("/h", [](const RecordedRequest&) {
        RecordedResponse response;
        // Names arrive in mixed case, and X-Repeat arrives twice; the two values are joined in
        // arrival order as "a, b".
        response.headers = { { "x-lower-case", "1" }, { "X-REPEAT", "a" }, { "x-repeat", "b" } };
        response.contentType = "Text/HTML; charset=UTF-8";
        response.body = "<p>";
        return response;
    });
    auto task = session->dataTaskWithRequest(request(server.url("/h")));
    auto done = run(task);
    ASSERT_TRUE(done && !done->error);
    auto response = task->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->allHeaderFields.at("X-Lower-Case"), "1");
    EXPECT_EQ(response->allHeaderFields.at("X-Repeat"), "a, b");
    EXPECT_EQ(response->allHeaderFields.at("Content-Type"), "Text/HTML; charset=UTF-8");
    // mimeType is the Content-Type without parameters, in lower case; the charset parameter
    // becomes textEncodingName; the expected length is 3, the size of "<p>".
    EXPECT_EQ(response->mimeType, "text/html");
    EXPECT_EQ(response->textEncodingName, "UTF-8");
    EXPECT_EQ(response->expectedContentLength, 3);
}

TEST_F(SessionRequests, CanonicalHeaderNames)
{
    // The first letter and each letter after a hyphen are upper case, and the rest lower case. So
    // "etag" gives "Etag" rather than "ETag", and an empty segment in "x--y" is kept.
    const std::pair<const char*, const char*> cases[] = {
        { "content-type", "Content-Type" },
        { "CONTENT-LENGTH", "Content-Length" },
        { "x-a-b", "X-A-B" },
        { "etag", "Etag" },
        { "set-cookie", "Set-Cookie" },
        { "www-authenticate", "Www-Authenticate" },
        { "x--y", "X--Y" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(URLResponse::canonicalHeaderName(in), out) << in;
}

struct RedirectCase {
    int status;
    const char* method;
    const char* expectedMethod;
    bool bodyKept;
};

TEST_F(SessionRequests, RedirectsChangeMethodAndBodyAsTheStatusSays)
{
    RecordingServer server;
    // 301, 302 and 303 turn POST into a bodiless GET. 303 also turns PUT into GET. 307 and 308
    // keep the method and body. 302 keeps a PUT unchanged.
    const RedirectCase cases[] = {
        { 301, "POST", "GET", false },
        { 302, "POST", "GET", false },
        { 303, "POST", "GET", false },
        { 303, "PUT", "GET", false },
        { 307, "POST", "POST", true },
        { 308, "PUT", "PUT", true },
        { 302, "PUT", "PUT", true },
    };
    for (const auto& c : cases) {
        std::string from = "/from" + std::to_string(c.status);
        // The handlers capture `c` by reference into `cases`, which stays alive for the whole
        // test.
        server.setHandler(from, [&](const RecordedRequest&) {
            RecordedResponse response;
            response.status = c.status;
            response.headers = { { "Location", "/to" } };
            response.body = "moved";
            return response;
        });
    }
    std::string file = home.path() + "/b.txt";
    std::ofstream(file, std::ios::binary) << "file body";
    int n = 0;
    for (const auto& c : cases) {
        server.clear();
        URLRequest r = request(server.url("/from" + std::to_string(c.status)), c.method);
        // Alternate byte and file bodies: 307/308 read a file body again.
        if (n++ % 2) {
            r.bodyKind = URLRequest::BodyKind::StreamFromFile;
            r.bodyFilePath = file;
            r.headers["Content-Length"] = "9";
        } else {
            r.bodyKind = URLRequest::BodyKind::Bytes;
            r.body = "file body";
        }
        r.headers["Content-Type"] = "text/plain";
        auto task = session->dataTaskWithRequest(r);
        auto done = run(task);
        ASSERT_TRUE(done && !done->error) << c.status;
        auto requests = server.waitForRequests(2);
        ASSERT_EQ(requests.size(), 2u) << c.status;
        EXPECT_EQ(requests[1].method, c.expectedMethod) << c.status << c.method;
        EXPECT_EQ(requests[1].target, "/to");
        EXPECT_EQ(requests[1].body, c.bodyKept ? "file body" : "") << c.status << c.method;
        // Content-Type is dropped together with the body, and kept when the body is kept.
        EXPECT_EQ(requests[1].headerCount("Content-Type"), c.bodyKept ? 1u : 0u) << c.status;
        EXPECT_EQ(task->response()->statusCode, 200);
        EXPECT_EQ(task->response()->url, server.url("/to"));
        // The delegate receives the final response's body, not the 3xx body "moved".
        EXPECT_EQ(delegate->body(task->taskIdentifier()), "ok");
    }
}

TEST_F(SessionRequests, RedirectAcrossOriginsDropsAuthorizationAndCookie)
{
    RecordingServer a, b;
    // One handler answers every target on server a. "/landed" gets the default response; "/same"
    // redirects within a, and any other target redirects to b.
    a.setHandler("/", [&](const RecordedRequest& r) {
        RecordedResponse response;
        if (r.target == "/landed")
            return response;
        response.status = 302;
        response.headers = { { "Location", r.target == "/same" ? "/landed" : b.url("/landed") } };
        return response;
    });
    for (const char* path : { "/same", "/other" }) {
        URLRequest r = request(a.url(path));
        r.headers["Authorization"] = "Bearer x";
        r.headers["Cookie"] = "c=1";
        ASSERT_TRUE(run(session->dataTaskWithRequest(r)));
    }
    // Server a saw three requests: /same, its /landed hop, and /other. Only the same-origin hop
    // kept Authorization and Cookie.
    auto same = a.waitForRequests(3);
    ASSERT_EQ(same.size(), 3u);
    EXPECT_EQ(same[1].target, "/landed");
    EXPECT_EQ(same[1].header("Authorization").value_or(""), "Bearer x");
    EXPECT_EQ(same[1].header("Cookie").value_or(""), "c=1");
    auto other = b.waitForRequests(1);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].headerCount("Authorization"), 0u);
    EXPECT_EQ(other[0].headerCount("Cookie"), 0u);
}

TEST_F(SessionRequests, RefusedRedirectMakesThe3xxAndItsBodyFinal)
{
    NginxOptions options;
    options.redirects = { { "/r1", 302, "/r2" } };
    auto nginx = NginxFixture::start(options);
    ASSERT_TRUE(nginx.ok());
    // Returning nullopt refuses the redirect, so the 302 response and its body become the task's
    // final result.
    delegate->onRedirect = [](const URLResponse&, const URLRequest&) { return std::nullopt; };
    auto task = session->dataTaskWithRequest(request(nginx.value()->url("/r1")));
    auto done = run(task);
    ASSERT_TRUE(done && !done->error);
    EXPECT_EQ(task->response()->statusCode, 302);
    EXPECT_NE(delegate->body(task->taskIdentifier()).find("302"), std::string::npos);
    auto names = delegate->names(task->taskIdentifier());
    EXPECT_EQ(names, (std::vector<std::string> { "redirect", "response", "data", "complete" }));
}

TEST_F(SessionRequests, RedirectFailures)
{
    NginxOptions options;
    // /loop redirects to itself; the file: and ftp: targets use schemes the session does not
    // follow.
    options.redirects = { { "/loop", 302, "/loop" }, { "/file", 302, "file:///etc/hosts" }, { "/ftp", 301, "ftp://127.0.0.1/x" } };
    // Builds a chain c1→c2→…→c17 of exactly 16 redirects, which must still succeed.
    for (int i = 1; i <= 16; ++i)
        options.redirects.push_back({ "/c" + std::to_string(i), 307, "/c" + std::to_string(i + 1) });
    auto nginx = NginxFixture::start(options);
    ASSERT_TRUE(nginx.ok());
    nginx.value()->writeFile("/c17", "end");
    auto loop = run(session->dataTaskWithRequest(request(nginx.value()->url("/loop"))));
    ASSERT_TRUE(loop && loop->error);
    // A self-redirect fails once the hop limit is passed, with "too many HTTP redirects".
    EXPECT_EQ(loop->error->code, -1007);
    EXPECT_EQ(loop->error->description, "too many HTTP redirects");
    auto file = run(session->dataTaskWithRequest(request(nginx.value()->url("/file"))));
    ASSERT_TRUE(file && file->error);
    EXPECT_EQ(file->error->code, -1002);
    EXPECT_EQ(file->error->description, "unsupported URL");
    auto ftp = run(session->dataTaskWithRequest(request(nginx.value()->url("/ftp"))));
    ASSERT_TRUE(ftp && ftp->error);
    EXPECT_EQ(ftp->error->code, -1002);
    // Sixteen redirects are fine.
    auto chain = session->dataTaskWithRequest(request(nginx.value()->url("/c1")));
    auto ok = run(chain);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->error);
    EXPECT_EQ(delegate->body(chain->taskIdentifier()), "end");
}

struct FaultCase {
    const char* name;
    Fault fault;
    int64_t code;
    const char* text;
};

TEST_F(SessionRequests, BrokenServersGiveThePlatformsErrors)
{
    FaultServer server;
    Fault cut;
    cut.kind = FaultKind::CutBody;
    cut.body = std::string(5000, 'c');
    cut.cutAfter = 100;
    Fault nothing;
    nothing.kind = FaultKind::Raw;
    // An empty raw reply closes the connection without sending a byte, which counts as a lost
    // connection.
    nothing.raw = "";
    Fault badStatus;
    badStatus.kind = FaultKind::BadStatusLine;
    Fault huge;
    huge.kind = FaultKind::HugeHeaders;
    Fault gzip;
    gzip.kind = FaultKind::BadGzip;
    Fault noStatus;
    noStatus.kind = FaultKind::Raw;
    noStatus.raw = "garbage without a status line\r\n\r\n";
    const FaultCase cases[] = {
        { "/cut", cut, -1005, "The network connection was lost." },
        { "/nothing", nothing, -1005, "The network connection was lost." },
        { "/badstatus", badStatus, -1017, "cannot parse response" },
        { "/huge", huge, -1017, "cannot parse response" },
        { "/gzip", gzip, -1016, "cannot decode content data" },
        { "/nostatus", noStatus, -1017, "cannot parse response" },
    };
    for (const auto& c : cases)
        server.setFault(c.name, c.fault);
    for (const auto& c : cases) {
        auto done = run(session->dataTaskWithRequest(request(server.url(c.name))));
        ASSERT_TRUE(done) << c.name;
        ASSERT_TRUE(done->error) << c.name;
        EXPECT_EQ(done->error->domain, "NSURLErrorDomain");
        EXPECT_EQ(done->error->code, c.code) << c.name;
        EXPECT_EQ(done->error->description, c.text) << c.name;
        // Every failure also carries the failing URL as a string in userInfo.
        EXPECT_EQ(*done->error->userInfo.at(kFailingURLStringKey).asString(), server.url(c.name));
    }
}

TEST_F(SessionRequests, ConnectAndResolveFailures)
{
    uint16_t closed = freeLoopbackPort();
    auto refused = run(session->dataTaskWithRequest(request("http://127.0.0.1:" + std::to_string(closed) + "/")));
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(refused->error->code, -1004);
    EXPECT_EQ(refused->error->description, "Could not connect to the server.");

    // A nullopt override makes the host name fail to resolve, with no real DNS lookup.
    URLSessionTestHooks::setResolverOverride("nowhere.example", std::nullopt);
    auto unknown = run(session->dataTaskWithRequest(request("http://nowhere.example/")));
    ASSERT_TRUE(unknown && unknown->error);
    EXPECT_EQ(unknown->error->code, -1003);
    EXPECT_EQ(unknown->error->description, "A server with the specified hostname could not be found.");

    // Both an unsupported scheme and text that is not a URL fail with -1002.
    auto bad = run(session->dataTaskWithRequest(request("gopher://x/")));
    ASSERT_TRUE(bad && bad->error);
    EXPECT_EQ(bad->error->code, -1002);
    auto unparsable = run(session->dataTaskWithRequest(request("not a url")));
    ASSERT_TRUE(unparsable && unparsable->error);
    EXPECT_EQ(unparsable->error->code, -1002);
}

TEST_F(SessionRequests, ResolverOverrideAndCookiesOnEveryHop)
{
    NginxOptions options;
    // The body expected from the hop is "a=1; c=3": cookie b, set for the domain co.uk, is not
    // sent, while c for example.co.uk is.
    options.cookieLocations = { { "/set", { "a=1; Path=/", "b=2; Domain=co.uk; Path=/", "c=3; Domain=example.co.uk; Path=/" } } };
    options.redirects = { { "/hop", 302, "/__cookie" } };
    auto nginx = NginxFixture::start(options);
    ASSERT_TRUE(nginx.ok());
    // The override maps the name to loopback, so cookies are set and sent for a real-looking
    // domain without any DNS.
    URLSessionTestHooks::setResolverOverride("shop.example.co.uk", std::string("127.0.0.1"));
    std::string base = "http://shop.example.co.uk:" + std::to_string(nginx.value()->port());
    ASSERT_TRUE(run(session->dataTaskWithRequest(request(base + "/set"))));
    auto task = session->dataTaskWithRequest(request(base + "/hop"));
    auto done = run(task);
    ASSERT_TRUE(done && !done->error);
    EXPECT_EQ(delegate->body(task->taskIdentifier()), "a=1; c=3");
}

TEST_F(SessionRequests, IdleAndWholeTaskTimeoutsRunOnTheProcessClock)
{
    // Under the virtual clock, timeouts move only when advance() is called, so the 4 s and 6 s
    // checks below are exact.
    platform::core::ScopedVirtualClock clock;
    FaultServer server;
    Fault stall;
    stall.kind = FaultKind::Stall;
    server.setFault("/stall", stall);
    Fault slow;
    slow.kind = FaultKind::SlowBody;
    slow.body = std::string(100000, 's');
    slow.chunkSize = 100;
    slow.delay = std::chrono::milliseconds(50);
    server.setFault("/slow", slow);

    URLRequest r = request(server.url("/stall"));
    // Idle timeout of 5 s: after 4 s of silence the task is still running; after 6 s it fails with
    // -1001.
    r.timeoutInterval = 5;
    auto task = session->dataTaskWithRequest(r);
    task->resume();
    server.waitForRequests(1);
    clock->advance(std::chrono::seconds(4));
    auto early = delegate->waitForCompletion(task->taskIdentifier(), std::chrono::milliseconds(200));
    EXPECT_FALSE(early) << early->error->code;
    clock->advance(std::chrono::seconds(2));
    auto done = delegate->waitForCompletion(task->taskIdentifier());
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->code, -1001);
    EXPECT_EQ(done->error->description, "The request timed out.");

    URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
    // The whole-task limit is 30 s. The slow body keeps data arriving, so only the resource limit
    // can end the task: it is still running at 29 s and fails by 31 s.
    configuration.timeoutIntervalForResource = 30;
    auto wholeDelegate = std::make_shared<RecordingDelegate>();
    auto bounded = URLSession::make(configuration, wholeDelegate);
    auto whole = bounded->dataTaskWithRequest(request(server.url("/slow")));
    whole->resume();
    ASSERT_TRUE(wholeDelegate->waitFor("response", whole->taskIdentifier()));
    for (int i = 0; i < 29; ++i)
        clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(wholeDelegate->waitForCompletion(whole->taskIdentifier(), std::chrono::milliseconds(100)));
    clock->advance(std::chrono::seconds(2));
    auto ended = wholeDelegate->waitForCompletion(whole->taskIdentifier());
    ASSERT_TRUE(ended && ended->error);
    EXPECT_EQ(ended->error->code, -1001);
    bounded->invalidateAndCancel();
    ASSERT_TRUE(wholeDelegate->waitFor("invalid"));
}

TEST_F(SessionRequests, MultipartMixedReplaceGivesAResponsePerPart)
{
    NginxOptions options;
    options.mixedReplace = { { "/push", "XB" } };
    auto nginx = NginxFixture::start(options);
    ASSERT_TRUE(nginx.ok());
    // The preamble before the first boundary and the epilogue are not delivered. The second part's
    // data includes "\r\n--XBX" as part of its body.
    std::string body = "preamble\r\n"
        + NginxFixture::mixedReplaceBody("XB", { { { { "Content-Type", "text/plain" } }, "one" },
                                                   { { { "Content-Type", "image/png" }, { "x-part", "2" } }, "two\r\n--XBX" } })
        + "epilogue";
    nginx.value()->writeFile("/push", body);
    URLRequest r = request(nginx.value()->url("/push"));
    // Identity encoding requests the body uncompressed.
    r.headers["Accept-Encoding"] = "identity";
    auto task = session->dataTaskWithRequest(r);
    auto done = run(task);
    ASSERT_TRUE(done && !done->error);
    std::vector<std::string> seen;
    std::vector<URLResponse> responses;
    for (const auto& e : delegate->events()) {
        if (e.task != task->taskIdentifier())
            continue;
        if (e.name == "response") {
            responses.push_back(*e.response);
            seen.push_back("response");
        } else if (e.name == "data") {
            seen.push_back(e.data);
        }
    }
    // Three responses: the outer multipart/x-mixed-replace response, then one response per part.
    // Each part response carries the outer status and URL.
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].mimeType, "multipart/x-mixed-replace");
    EXPECT_EQ(responses[1].mimeType, "text/plain");
    EXPECT_EQ(responses[2].mimeType, "image/png");
    EXPECT_EQ(responses[2].allHeaderFields.at("X-Part"), "2");
    EXPECT_EQ(responses[2].statusCode, 200);
    EXPECT_EQ(responses[2].url, r.url);
    // Order: the outer response, then each part's response immediately followed by that part's
    // data.
    EXPECT_EQ(seen, (std::vector<std::string> { "response", "response", "one", "response", "two\r\n--XBX" }));
}

}

namespace {

TEST_F(SessionRequests, ConnectionsPerHostFollowTheConfiguration)
{
    FaultServer server;
    Fault slow;
    slow.kind = FaultKind::SlowBody;
    slow.body = std::string(2000, 'p');
    slow.chunkSize = 200;
    slow.delay = std::chrono::milliseconds(10);
    server.setDefaultFault(slow);
    URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
    // Defaults: 6 connections per host, a 60 s request timeout, and a 7-day (604800 s) resource
    // timeout.
    EXPECT_EQ(configuration.HTTPMaximumConnectionsPerHost, 6);
    EXPECT_EQ(configuration.timeoutIntervalForRequest, 60);
    EXPECT_EQ(configuration.timeoutIntervalForResource, 7 * 24 * 3600);
    configuration.HTTPMaximumConnectionsPerHost = 2;
    auto limitedDelegate = std::make_shared<RecordingDelegate>();
    auto limited = URLSession::make(configuration, limitedDelegate);
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(limited->dataTaskWithRequest(request(server.url("/p" + std::to_string(i)))));
        tasks.back()->resume();
    }
    for (const auto& task : tasks) {
        auto done = limitedDelegate->waitForCompletion(task->taskIdentifier());
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->error);
        EXPECT_EQ(limitedDelegate->body(task->taskIdentifier()), slow.body);
    }
    // Six tasks to one host, with a limit of 2, go over exactly two connections: later tasks wait
    // for and reuse the open ones.
    EXPECT_EQ(server.connectionCount(), 2u);
    limited->finishTasksAndInvalidate();
}

}
