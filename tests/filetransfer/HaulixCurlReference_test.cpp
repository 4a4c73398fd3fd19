// The curl command line as the reference: it sends the same requests to the recording server
// and fetches the same files from nginx; what goes and what lands must match byte for byte.

#include "HaulixTransferTestSupport.h"

#include "platform/core/Strings.h"
#include "tests/files/ToolRun.h"

#include <random>

namespace {

using namespace haulix_test;
using test_support::NginxOptions;
using test_support::RecordedRequest;
using test_support::RecordingServer;
using test_support::runTool;
using test_support::shellQuote;

using CurlReference = HaulixTransferTest;

// Compares Haulix transfers with the curl command line. Multipart and octet-stream POSTs from both
// go to one recording server and their bodies must match. Files fetched from an nginx with gzip on
// must land with the same bytes as curl's. randomBytes makes seeded, repeatable data, and
// boundaryOf with replacedAll lets two multipart bodies with different boundaries be compared. The
// HaulixTransferTest fixture supplies file, path, call, haul and startNginx.
std::string randomBytes(size_t size, uint32_t seed)
{
    // A fixed seed gives the same bytes on each run. Each byte is the low 8 bits of one 32-bit
    // draw.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::string boundaryOf(const RecordedRequest& request)
{
    // Everything after "boundary=" up to the end of the header. A missing header or parameter
    // gives "", which the tests assert against.
    auto type = request.header("Content-Type").value_or("");
    auto at = type.find("boundary=");
    return at == std::string::npos ? std::string() : type.substr(at + 9);
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to)
{
    // Searching resumes after the inserted text, so a replacement that contains `from` is never
    // rescanned: "aXbX" with X replaced by YY gives "aYYbYY". An empty `from` leaves the text
    // unchanged.
    for (size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// -s -S hides progress but still prints errors. --noproxy '*' keeps any proxy set in the
// environment away from the local servers.
std::string curl(const std::string& arguments) { return runTool("curl -s -S --noproxy '*' " + arguments); }

TEST_F(CurlReference, FormBodiesAsCurlSendsThem)
{
    RecordingServer server;
    ASSERT_NE(server.port(), 0);
    auto page = file("page.bin", randomBytes(300 * 1024 + 7, 1));
    std::string logoBytes = randomBytes(2000, 2);
    auto logo = file("logo.png", logoBytes);

    auto reply = call("haulForm", { Value::Map(), "form", "POST", server.url("/ours"), Value::Map(),
                                      Value::List {
                                          Value::map({ { "name", "title" }, { "data", "Front page" } }),
                                          Value::map({ { "name", "page" }, { "filename", "page.bin" }, { "data", "Haulix-file://" + page } }),
                                          Value::map({ { "name", "logo" }, { "filename", "logo.png" }, { "type", "image/png" },
                                              { "data", platform::core::base64Encode(logoBytes) } }),
                                      } })
                     .arguments();
    ASSERT_FALSE(reply.empty());
    EXPECT_TRUE(reply.at(0).isNull()) << Value(reply).toJSONString();
    // curl's parts repeat ours in name, filename and type. The title's text/plain is set
    // explicitly so the two bodies can be byte-equal.
    curl("-o /dev/null -F " + shellQuote("title=Front page;type=text/plain") + " -F "
        + shellQuote("page=@" + page + ";filename=page.bin;type=application/octet-stream") + " -F "
        + shellQuote("logo=@" + logo + ";filename=logo.png;type=image/png") + " " + shellQuote(server.url("/curl")));

    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The two requests may arrive in either order, so each one is picked by its target.
    const auto& ours = requests[0].target == "/ours" ? requests[0] : requests[1];
    const auto& theirs = requests[0].target == "/ours" ? requests[1] : requests[0];
    auto ourBoundary = boundaryOf(ours), curlBoundary = boundaryOf(theirs);
    ASSERT_FALSE(ourBoundary.empty());
    ASSERT_FALSE(curlBoundary.empty());
    // Our body must carry an exact Content-Length. curl's body is only checked for size, to
    // confirm it includes the 300 KiB page.
    EXPECT_EQ(ours.header("Content-Length").value_or(""), std::to_string(ours.body.size()));
    EXPECT_GT(theirs.body.size(), 300u * 1024);
    // The same bytes once the boundaries are the same.
    EXPECT_TRUE(replacedAll(ours.body, ourBoundary, curlBoundary) == theirs.body) << "ours " << ours.body.size() << " bytes, curl's "
                                                                                    << theirs.body.size();
}

TEST_F(CurlReference, OctetBodiesAsCurlSendsThem)
{
    RecordingServer server;
    ASSERT_NE(server.port(), 0);
    std::string bytes = randomBytes(150 * 1024 + 3, 3);
    auto source = file("body.bin", bytes);
    Value::Map octet { { "Content-Type", "application/octet-stream" } };

    // The same bytes are sent once as base64 text and once from a file. Both must arrive as the
    // raw bytes curl sends.
    auto fromText = haul({}, "b64", server.url("/ours-base64"), "POST", octet, Value(platform::core::base64Encode(bytes)));
    EXPECT_TRUE(fromText.at(0).isNull()) << Value(fromText).toJSONString();
    auto fromFile = haul({}, "file", server.url("/ours-file"), "POST", octet, Value("Haulix-file://" + source));
    EXPECT_TRUE(fromFile.at(0).isNull()) << Value(fromFile).toJSONString();
    curl("-o /dev/null -H 'Content-Type: application/octet-stream' --data-binary @" + shellQuote(source) + " "
        + shellQuote(server.url("/curl")));

    auto requests = server.waitForRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    const RecordedRequest* theirs = nullptr;
    for (const auto& request : requests) {
        if (request.target == "/curl")
            theirs = &request;
    }
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->body == bytes);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.body == theirs->body);
        EXPECT_EQ(request.header("Content-Type").value_or(""), "application/octet-stream");
        EXPECT_EQ(request.header("Content-Length").value_or(""), std::to_string(bytes.size()));
    }
}

TEST_F(CurlReference, FilesFetchedAsCurlFetchesThem)
{
    NginxOptions options;
    options.gzip = true;
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    std::string text;
    // Numbered lines repeated up to 600 KiB give a text gzip can compress, unlike the random PDF
    // bytes.
    for (int line = 0; text.size() < 600 * 1024; ++line)
        text += "Line " + std::to_string(line) + " of the edition's text, compressed on the way.\n";
    struct Row {
        std::string path;
        std::string bytes;
    };
    // A large random file, a compressible text and an empty file. ours.bin and curl.bin are
    // overwritten on each row.
    const std::vector<Row> rows = {
        { "/edition/page-1.pdf", randomBytes(3 * 1024 * 1024 + 11, 4) },
        { "/edition/text.txt", text },
        { "/edition/empty.bin", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        nginx->writeFile(row.path, row.bytes);
        auto ours = path("ours.bin"), theirs = path("curl.bin");
        auto reply = haul({ { "path", ours } }, "fetch", nginx->url(row.path));
        ASSERT_FALSE(reply.empty());
        EXPECT_TRUE(reply.at(0).isNull()) << Value(reply).toJSONString();
        // --compressed makes curl request and decode gzip, so both sides must end up with the
        // uncompressed bytes.
        curl("--compressed -o " + shellQuote(theirs) + " " + shellQuote(nginx->url(row.path)));
        auto curlBytes = readBytes(theirs);
        EXPECT_TRUE(curlBytes == row.bytes);
        EXPECT_TRUE(readBytes(ours) == curlBytes) << readBytes(ours).size() << " bytes against curl's " << curlBytes.size();
    }
}

}
