// The test servers against the curl command line: what they serve, record and break.

#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace test_support;

namespace {

// The exit code starts at -1 and stays there unless run() stores what runCommand returns.
struct CurlResult {
    int exitCode { -1 };
    std::string body;
    std::string headers;
    std::string written; // -w output
};

// Runs the curl command line inside a temporary folder of its own. Each run writes the body, the
// received headers and the -w output to fixed file names in that folder and reads them back before
// returning, so one Curl can serve many runs in sequence. The folder and every file made through
// file() go away with the object.
class Curl {
public:
    Curl() : m_folder(makeTempFolder("curl")) { }
    ~Curl()
    {
        // The error_code overload keeps remove_all from throwing out of the destructor when
        // cleanup fails.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    CurlResult run(std::vector<std::string> arguments)
    {
        auto body = m_folder / "body";
        auto headers = m_folder / "headers";
        auto log = m_folder / "log";
        // The previous run's files are removed first, so a run where curl writes nothing is never
        // read back with an earlier run's body or headers.
        std::filesystem::remove(body);
        std::filesystem::remove(headers);
        std::filesystem::remove(log);
        // -s turns off the progress meter. --noproxy "*" keeps any proxy set in the environment
        // from carrying requests meant for the local servers. -o and -D send the body and the
        // headers to files. The caller's arguments come after these, so a URL passed last stays
        // last.
        std::vector<std::string> argv { "curl", "-s", "--noproxy", "*", "-o", body.string(), "-D", headers.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CurlResult result;
        // The log path handed to runCommand is what becomes result.written, which is where curl's
        // -w output is expected to appear.
        result.exitCode = runCommand(argv, log);
        result.body = readFile(body);
        result.headers = readFile(headers);
        result.written = readFile(log);
        return result;
    }

    // Writes the bytes in binary mode into the temporary folder and returns the path, ready for
    // curl's -T, -F or --data-binary. The file is removed along with the folder.
    std::filesystem::path file(const std::string& name, std::string_view bytes)
    {
        auto path = m_folder / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::filesystem::path m_folder;
};

// The index / 251 term shifts the low byte of index * 31, so the pattern does not repeat every 256
// bytes. For example, byte 0 is 0 while byte 256 is (7936 + 1) & 0xff = 1. A range or cut taken at
// the wrong offset therefore gives bytes that differ.
std::string patternBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 31 + index / 251) & 0xff);
    return bytes;
}

// A failed start is reported through EXPECT with the fixture's error description, and nullptr is
// returned. Callers then ASSERT_TRUE on the pointer to stop the test.
std::unique_ptr<NginxFixture> startNginx(NginxOptions options = {})
{
    auto started = NginxFixture::start(std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description);
    return started.ok() ? std::move(started.value()) : nullptr;
}

}

TEST(NginxFixture, ServesFilesWithRangesAndLogsThem)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    auto bytes = patternBytes(100000);
    nginx->writeFile("/editions/page1.bin", bytes);
    Curl curl;

    auto whole = curl.run({ nginx->url("/editions/page1.bin") });
    EXPECT_EQ(whole.exitCode, 0);
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing 100000 bytes on failure. Only
    // the size and nginx's error log are shown.
    EXPECT_TRUE(whole.body == bytes) << whole.body.size() << " bytes\n" << nginx->errorLog();

    // The range 1000-1999 is inclusive, so it asks for 1000 bytes starting at offset 1000, and the
    // answer must be a 206.
    auto part = curl.run({ "-r", "1000-1999", nginx->url("/editions/page1.bin") });
    EXPECT_TRUE(part.body == bytes.substr(1000, 1000));
    EXPECT_NE(part.headers.find("HTTP/1.1 206"), std::string::npos);

    auto missing = curl.run({ "-w", "%{http_code}", nginx->url("/nothing") });
    EXPECT_EQ(missing.written, "404");

    // The log lists requests in the order they were made: the whole file, the range, then the 404.
    // range is empty when curl sent no Range header.
    auto log = nginx->waitForRequests(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].uri, "/editions/page1.bin");
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=1000-1999");
    EXPECT_EQ(log[2].status, 404);
}

TEST(NginxFixture, GzipRedirectsCookiesAndMixedReplace)
{
    NginxOptions options;
    options.gzip = true;
    // /r1 answers with a 301 to /r2, which answers with a 307 to the file. The two loop paths
    // point at each other, and /to-file points at a file: URL.
    options.redirects = { { "/r1", 301, "/r2" }, { "/r2", 307, "/target.txt" }, { "/loop-a", 302, "/loop-b" },
        { "/loop-b", 302, "/loop-a" }, { "/to-file", 302, "file:///etc/hosts" } };
    // One location sends two Set-Cookie headers and the body "set".
    options.cookieLocations = { { "/set", { "a=1; Path=/", "b=2; Domain=example.co.uk; Secure" }, "set" } };
    options.mixedReplace = { { "/push", "frame" } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    std::string text(20000, 'n');
    nginx->writeFile("target.txt", text);
    // The first part, given no fields, is expected to get Content-Type: text/plain, and the body
    // ends with the closing delimiter --frame--.
    auto push = NginxFixture::mixedReplaceBody("frame", { { {}, "one" }, { { { "Content-Type", "image/jpeg" } }, "two" } });
    EXPECT_EQ(push, "--frame\r\nContent-Type: text/plain\r\n\r\none\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\ntwo\r\n--frame--\r\n");
    nginx->writeFile("push", push);
    Curl curl;

    // --compressed asks for gzip and decodes it, so the body must match the text while the headers
    // still show the gzip encoding.
    auto gzipped = curl.run({ "--compressed", nginx->url("/target.txt") });
    EXPECT_TRUE(gzipped.body == text);
    EXPECT_NE(gzipped.headers.find("Content-Encoding: gzip"), std::string::npos);

    // With -L curl follows both hops, so num_redirects is 2. The headers file holds the headers of
    // every response in the chain, which is why the first Location: /r2 can be found in it.
    auto chain = curl.run({ "-L", "-w", "%{num_redirects}", nginx->url("/r1") });
    EXPECT_TRUE(chain.body == text);
    EXPECT_EQ(chain.written, "2");
    EXPECT_NE(chain.headers.find("Location: /r2\r\n"), std::string::npos);

    // The two loop paths redirect forever, so curl gives up once it passes --max-redirs 5.
    auto loop = curl.run({ "-L", "--max-redirs", "5", nginx->url("/loop-a") });
    EXPECT_EQ(loop.exitCode, 47); // too many redirects

    // Without -L curl does not follow the redirect. The test only checks that the file: Location
    // is sent unchanged.
    auto toFile = curl.run({ nginx->url("/to-file") });
    EXPECT_NE(toFile.headers.find("Location: file:///etc/hosts\r\n"), std::string::npos);

    auto cookies = curl.run({ nginx->url("/set") });
    auto first = cookies.headers.find("Set-Cookie: a=1; Path=/\r\n");
    auto second = cookies.headers.find("Set-Cookie: b=2; Domain=example.co.uk; Secure\r\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // The Set-Cookie headers must keep the order in which they were configured.
    EXPECT_LT(first, second);
    EXPECT_EQ(cookies.body, "set");

    // /__cookie is not configured in the options. The test expects the fixture to answer it by
    // echoing the Cookie header sent as the body.
    auto echo = curl.run({ "-b", "x=1; y=2", nginx->url("/__cookie") });
    EXPECT_EQ(echo.body, "x=1; y=2");

    auto pushed = curl.run({ nginx->url("/push") });
    EXPECT_EQ(pushed.body, push);
    EXPECT_NE(pushed.headers.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"), std::string::npos);
}

TEST(NginxFixture, RateLimitedFolderIsSlow)
{
    NginxOptions options;
    options.rateLimits = { { "/slow/", 16384 } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    // nginx counts the limit in whole seconds of wall time from the second the request came
    // in, plus one second's worth at once: a request arriving late in a second may get two
    // seconds' worth almost at once. Five seconds' worth still needs more than three seconds.
    auto bytes = patternBytes(5 * 16384);
    nginx->writeFile("slow/file.bin", bytes);
    Curl curl;
    // speed_download is the average number of bytes per second over the whole transfer.
    auto result = curl.run({ "-w", "%{speed_download}", nginx->url("/slow/file.bin") });
    EXPECT_TRUE(result.body == bytes);
    // A bound only a working limit keeps, however slow the machine.
    EXPECT_LT(std::stod(result.written), 2 * 16384.0);
}

TEST(NginxFixture, PutUploadsLandInTheUploadFolder)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    Curl curl;
    auto bytes = patternBytes(300000);
    auto source = curl.file("source.bin", bytes);
    // -T sends a PUT. The first upload must create the nested folders and answer 201, and
    // uploading to the same path again must answer 204.
    auto created = curl.run({ "-w", "%{http_code}", "-T", source.string(), nginx->url("/upload/deep/er/file.bin") });
    EXPECT_EQ(created.written, "201");
    EXPECT_TRUE(readFile(nginx->pathFor("upload/deep/er/file.bin")) == bytes);
    auto replaced = curl.run({ "-w", "%{http_code}", "-T", source.string(), nginx->url("/upload/deep/er/file.bin") });
    EXPECT_EQ(replaced.written, "204");
    auto log = nginx->waitForRequests(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "PUT");
    // requestLength counts the request line and headers as well as the 300000 body bytes, hence
    // the strict greater-than.
    EXPECT_GT(log[0].requestLength, 300000);
}

TEST(NginxFixture, TlsWithEachTestCertificate)
{
    const auto* certificates = TestCertificates::shared();
    ASSERT_TRUE(certificates);
    struct Case {
        CertificateKind kind;
        bool viaLocalhost;
        int curlExit; // 0, or 60: peer certificate cannot be authenticated
    };
    const Case cases[] = {
        { CertificateKind::Valid, false, 0 },
        { CertificateKind::Valid, true, 0 },
        { CertificateKind::Expired, false, 60 },
        { CertificateKind::WrongHost, false, 60 },
        { CertificateKind::SelfSigned, false, 60 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        NginxOptions options;
        options.tls = c.kind;
        // TLS is chosen when nginx starts, so each case starts a server of its own.
        auto nginx = startNginx(options);
        ASSERT_TRUE(nginx);
        nginx->writeFile("secure.txt", "secret");
        Curl curl;
        auto url = c.viaLocalhost ? nginx->localhostUrl("/secure.txt") : nginx->url("/secure.txt");
        EXPECT_EQ(url.rfind("https://", 0), 0u);
        // --cacert makes the test CA the one trusted authority. An http_version of "2" means
        // HTTP/2 was negotiated.
        auto result = curl.run({ "--cacert", certificates->caFile().string(), "-w", "%{http_version}", url });
        EXPECT_EQ(result.exitCode, c.curlExit);
        if (c.curlExit == 0) {
            EXPECT_EQ(result.body, "secret");
            EXPECT_EQ(result.written, "2");
        }
        // -k skips verification, so every certificate kind must still serve the file. This shows
        // that the failing cases fail at verification and nowhere else.
        auto insecure = curl.run({ "-k", url });
        EXPECT_EQ(insecure.body, "secret");
    }
}

// Signal 0 sends nothing and only checks whether the process exists. It succeeds while the fixture
// is alive and must fail once the fixture has been destroyed at the end of the inner scope.
TEST(NginxFixture, StopsItsProcess)
{
    pid_t pid;
    {
        auto nginx = startNginx();
        ASSERT_TRUE(nginx);
        pid = nginx->pid();
        EXPECT_EQ(kill(pid, 0), 0);
    }
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(RecordingServer, RecordsWhatCurlSends)
{
    RecordingServer server;
    ASSERT_NE(server.port(), 0);
    // The request to /made/octets reaches this handler, so the test relies on the handler matching
    // by path prefix. Paths without a handler are expected to get the body "ok".
    server.setHandler("/made", [](const RecordedRequest& request) {
        RecordedResponse response;
        response.status = 201;
        response.headers = { { "X-Seen", request.method } };
        response.body = "made:" + request.body;
        return response;
    });
    Curl curl;
    auto bytes = patternBytes(70000);
    auto file = curl.file("part.bin", bytes);

    auto form = curl.run({ "-F", "title=Morning", "-F", "page=@" + file.string(), server.url("/form?x=1") });
    EXPECT_EQ(form.exitCode, 0);
    EXPECT_EQ(form.body, "ok");
    // Setting the Transfer-Encoding header by hand makes curl send the body chunked, so the server
    // has to decode the chunks before echoing the body back after "made:".
    auto chunked = curl.run({ "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/octet-stream", "--data-binary",
        "@" + file.string(), server.url("/made/octets") });
    EXPECT_TRUE(chunked.body == "made:" + bytes);
    EXPECT_NE(chunked.headers.find("HTTP/1.1 201 Created\r\n"), std::string::npos);
    EXPECT_NE(chunked.headers.find("X-Seen: POST\r\n"), std::string::npos);

    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    const auto& posted = requests[0];
    EXPECT_EQ(posted.requestLine(), "POST /form?x=1 HTTP/1.1");
    auto contentType = posted.header("content-type").value_or("");
    // The boundary is everything after "boundary=", which is 9 characters long, up to the end of
    // the Content-Type value.
    auto boundary = contentType.substr(contentType.find("boundary=") + 9);
    ASSERT_FALSE(boundary.empty());
    EXPECT_EQ(posted.body.rfind("--" + boundary + "\r\n", 0), 0u);
    EXPECT_NE(posted.body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\nMorning\r\n"), std::string::npos);
    // The file's bytes form the last part, so they must be followed directly by the closing
    // delimiter.
    EXPECT_NE(posted.body.find("\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n"), std::string::npos);
    // The header lookup here uses mixed case while an earlier one used lower case, so both must
    // find the same fields.
    EXPECT_EQ(std::to_string(posted.body.size()), posted.header("Content-Length").value_or(""));
    // Headers are kept in the order they arrived, and curl sends Host first.
    EXPECT_EQ(posted.headers.front().first, "Host");

    EXPECT_TRUE(requests[1].body == bytes);
    EXPECT_EQ(requests[1].bodyLength, bytes.size());

    // With bodies no longer kept, the third request must still report its full length but store an
    // empty body.
    server.setKeepBodies(false);
    curl.run({ "--data-binary", "@" + file.string(), server.url("/counted") });
    auto counted = server.waitForRequests(3);
    ASSERT_EQ(counted.size(), 3u);
    EXPECT_EQ(counted[2].bodyLength, bytes.size());
    EXPECT_TRUE(counted[2].body.empty());
    EXPECT_EQ(requests[1].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[1].headerCount("content-length"), 0u);
}

TEST(FaultServer, EachFaultAsCurlSeesIt)
{
    FaultServer server;
    ASSERT_NE(server.port(), 0);
    auto body = patternBytes(50000);
    struct Case {
        const char* path;
        Fault fault;
        std::vector<std::string> curlOptions;
        int curlExit;
    };
    // Every fault starts from the same 50000-byte body. The cases below then change only the
    // fields their kind uses.
    auto fault = [&](FaultKind kind) {
        Fault made;
        made.kind = kind;
        made.body = body;
        return made;
    };
    Fault cut = fault(FaultKind::CutBody);
    cut.cutAfter = 1000;
    Fault slow = fault(FaultKind::SlowBody);
    // The 50000 bytes go out in five 10000-byte chunks, with a 5 ms pause between them.
    slow.chunkSize = 10000;
    slow.delay = std::chrono::milliseconds(5);
    Fault badGzip = fault(FaultKind::BadGzip);
    badGzip.body = "not gzip at all";
    Fault raw = fault(FaultKind::Raw);
    raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    const Case cases[] = {
        { "/normal", fault(FaultKind::Normal), {}, 0 },
        { "/cut", cut, {}, 18 },                                      // partial file
        { "/slow", slow, {}, 0 },
        { "/stall", fault(FaultKind::Stall), { "--max-time", "0.3" }, 28 }, // timed out
        { "/status", fault(FaultKind::BadStatusLine), {}, 1 },        // taken for HTTP/0.9, refused
        { "/headers", fault(FaultKind::HugeHeaders), {}, 0 },         // curl itself has no cap
        { "/gzip", badGzip, { "--compressed" }, 61 },                 // bad content encoding
        { "/raw", raw, {}, 0 },
    };
    // Every fault is registered before the first request, so each path already has its behaviour
    // when curl reaches it.
    for (const auto& c : cases)
        server.setFault(c.path, c.fault);
    Curl curl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto arguments = c.curlOptions;
        arguments.push_back(server.url(c.path));
        auto result = curl.run(arguments);
        EXPECT_EQ(result.exitCode, c.curlExit);
        // Kinds not listed here are checked only by curl's exit code.
        switch (c.fault.kind) {
        case FaultKind::Normal:
        case FaultKind::SlowBody:
            EXPECT_TRUE(result.body == body);
            break;
        case FaultKind::CutBody:
            EXPECT_TRUE(result.body == body.substr(0, 1000));
            break;
        case FaultKind::HugeHeaders:
            EXPECT_GT(result.headers.size(), 200u * 1024);
            break;
        case FaultKind::Raw:
            EXPECT_EQ(result.body, "hi");
            break;
        default:
            break;
        }
    }
    // Each case made exactly one request, in the order of the cases. Entry 3 shows that the
    // stalled request was recorded even though curl gave up on it.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[3].target, "/stall");
}
