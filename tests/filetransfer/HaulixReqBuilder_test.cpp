/*
 * Exercises the Haulix request builder end to end, starting each octet or multipart build through
 * a fixture that records the first completion call, runs the main run loop until it arrives, and
 * checks that it came once and on the global queue. Table-driven rows pin down method and header
 * validation, lower-casing of caller header names, base64 decoding of body texts, the handling of
 * file, bundle-resource and photo-library bodies, and the exact multipart bytes up to the closing
 * delimiter. SetUp installs a fixed boundary generator and TearDown removes it, so tests needing
 * other boundaries install their own. The last test hands a built form to two Python parsers and
 * compares what they read back.
 */
#include "filetransfer/HaulixReqBuilder.h"

#include "filetransfer/HaulixFS.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/Strings.h"
#include "platform/files/PhotoLibrary.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nv::HaulixReqBuilder;
using platform::core::Value;
using platform::net::URLRequest;
using HeaderMap = HaulixReqBuilder::HeaderMap;
using BodyKind = URLRequest::BodyKind;

// The bytes a request's body puts on the wire, read as the session reads them.
std::string sentBody(const URLRequest& request)
{
    // Only Pieces bodies need assembling; any other kind returns the body string as held, which is
    // empty for None and, as the file rows expect, for StreamFromFile too, so those rows check the
    // file path instead.
    if (request.bodyKind != BodyKind::Pieces)
        return request.body;
    // Pieces can hold bytes or name a file; the reader joins them in order and reads file pieces
    // from disk, as happens while the request is sent.
    auto bytes = platform::net::BodyPieceReader(request.bodyPieces).readAll();
    // On a read error the expectation fails, and the marker text returned can never equal an
    // expected body, so the caller's comparison fails as well.
    EXPECT_TRUE(bytes) << bytes.error().description;
    return bytes ? *bytes : std::string("(unreadable)");
}

// The exact line the builder logs once for each skipped form field; MultipartBodiesToTheByte
// counts whole-line matches of it against the expected number of skips.
constexpr const char* kSkipped
    = "Haulix multipart request builder has found a field without `data` or `name` property, the field will be removed implicitly.";

// What one build handed to its completion, and how often and where it was called.
struct Built {
    // Empty when the build failed; otherwise the request handed to the completion.
    std::optional<URLRequest> request;
    // The second completion argument: -1 for an octet request with no body, 0 on failure,
    // otherwise the length the rows derive for the body.
    int64_t length { 0 };
    // Counts every completion call; only the first call's arguments are kept.
    int calls { 0 };
    // Taken from the queue label inside the completion, so it tells where the builder called back,
    // not where the test waits.
    bool onGlobalQueue { false };
};

class HaulixReqBuilderTest : public ::testing::Test {
protected:
    // A new fixture, and so a new temporary home, exists for each test, so files written by one
    // test never reach another.
    void SetUp() override
    {
        work = home.root() / "work";
        fs::create_directories(work);
        // With the boundary fixed to "BOUNDARY", multipart bodies can be compared byte for byte
        // against textPart and filePart output.
        HaulixReqBuilder::setBoundaryGeneratorForTesting([] { return std::string("BOUNDARY"); });
    }
    void TearDown() override
    {
        // Putting back the real generator and clearing any injected lookup failure keeps one
        // test's setup from leaking into the next, even when an ASSERT ended the test early.
        HaulixReqBuilder::setBoundaryGeneratorForTesting(nullptr);
        platform::files::PhotoLibrary::setLookupFailure(std::nullopt);
    }

    // Runs a build and waits (running the main queue, where photo-library lookups answer).
    template<typename Start>
    Built run(Start start)
    {
        // The state is held by shared_ptr and captured by value, because the completion may run on
        // another queue and after run has returned.
        struct State {
            std::mutex mutex;
            Built built;
        };
        auto state = std::make_shared<State>();
        start([state](std::optional<URLRequest> request, int64_t length) {
            std::lock_guard lock(state->mutex);
            // Later calls only bump the count, so EXPECT_EQ(calls, 1) can catch a double
            // completion without the second call overwriting the first result.
            if (++state->built.calls == 1) {
                state->built.request = std::move(request);
                state->built.length = length;
                state->built.onGlobalQueue = platform::core::Queue::currentLabel() == "global";
            }
        });
        // The wait runs the main run loop rather than blocking, since photo-library lookups answer
        // on the main queue and a blocked main thread would never see the completion; kHangCap
        // bounds the wait.
        bool done = platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(state->mutex);
            return state->built.calls > 0;
        }, test_support::kHangCap);
        EXPECT_TRUE(done) << "the completion was never called";
        // A second call would come from the same job: give it the chance to show.
        platform::core::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->built.calls, 1);
        EXPECT_TRUE(state->built.onGlobalQueue);
        // A copy is returned under the lock, so the caller's view cannot change if a late call
        // arrives afterwards.
        return state->built;
    }

    // The lambda captures by reference safely because run calls start before it begins waiting and
    // does not return until the wait is over; the first two builder arguments are fixed to an
    // empty map and "task-1".
    Built octet(std::optional<std::string> method, std::optional<Value::Map> headers, std::optional<std::string> body,
        std::string url = "https://example.com/upload")
    {
        return run([&](HaulixReqBuilder::RequestCompletion done) {
            HaulixReqBuilder::buildOctetRequest(Value::Map {}, std::string("task-1"), method, url, headers, body, std::move(done));
        });
    }

    // The URL is never contacted; MultipartHeadersAndMethod only checks that it is carried through
    // unchanged.
    Built multipart(std::optional<Value::List> form, std::optional<Value::Map> headers = Value::Map {}, std::string method = "POST")
    {
        return run([&](HaulixReqBuilder::RequestCompletion done) {
            HaulixReqBuilder::buildMultipartRequest(std::nullopt, std::string("task-2"), method, std::string("http://127.0.0.1:1/form"), headers,
                form, std::move(done));
        });
    }

    std::string file(const std::string& name, const std::string& bytes)
    {
        test_support::writeFile(work / name, bytes);
        return (work / name).string();
    }
    // Writes the bytes as <id>.JPG under the home's PhotoLibrary folder and returns an
    // assets-library URL naming that id; the tables expect the builder to resolve that URL to
    // these bytes.
    std::string asset(const std::string& id, const std::string& bytes)
    {
        fs::create_directories(home.home() / "PhotoLibrary");
        test_support::writeFile(home.home() / "PhotoLibrary" / (id + ".JPG"), bytes);
        return "assets-library://asset/asset.JPG?id=" + id + "&ext=JPG";
    }
    std::string resource(const std::string& name, const std::string& bytes)
    {
        // The parent folders are made first because names such as "img/logo.bin" hold subfolders.
        fs::create_directories((home.resources() / name).parent_path());
        test_support::writeFile(home.resources() / name, bytes);
        return "bundle-assets://" + name;
    }

    test_support::TempHome home;
    fs::path work;
};

// Keeps only warning-level lines that mention Haulix, so unrelated logging cannot change the
// counts the failure tables check.
std::vector<std::string> warnings(const platform::core::LogCapture& log)
{
    std::vector<std::string> found;
    for (const auto& [level, line] : log.entries()) {
        if (level == platform::core::LogLevel::Warning && line.find("Haulix") != std::string::npos)
            found.push_back(line);
    }
    return found;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line)
{
    // Counts whole-line equality only; a warning that merely contains the line does not match.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---------------------------------------------------------------------------------------
// Octet requests

struct OctetRow {
    std::string label;
    // Every row here names a method; OctetBodiesFromText dereferences it when checking that the
    // method comes out as written.
    std::optional<std::string> method;
    Value::Map headers;
    std::optional<std::string> body;
    // The request as it must come out.
    HeaderMap expectedHeaders;
    BodyKind expectedKind;
    std::string expectedBody;
    // -1 marks a request with no body; otherwise the rows count UTF-16 units of a text sent as is,
    // or bytes once decoded.
    int64_t expectedLength;
};

TEST_F(HaulixReqBuilderTest, OctetBodiesFromText)
{
    // The eight-character base64 text that rows expect either decoded to five bytes or, when the
    // type does not ask for decoding, sent as its eight characters.
    const std::string hello64 = "aGVsbG8=";
    // Length is counted in UTF-16 units: "h\xC3\xA9llo" is 6 bytes but 5 units, and "a" plus a
    // four-byte character is 5 bytes but 1 + 2 = 3 units. Caller header names come out
    // lower-cased, while the default Content-Type, added only when the caller gives none, keeps
    // its capitals. Decoding is triggered by an application/octet-stream type in any case, or by a
    // ";base64" suffix spelled exactly that way; only ";base64" and ";BASE64" are cut from the
    // type.
    const std::vector<OctetRow> rows = {
        { "GET with a body text: no body, no Content-Type, -1", "GET", { { "X-Trace", "1" } }, "ignored", { { "x-trace", "1" } }, BodyKind::None, "", -1 },
        { "DELETE is not a body method", "DELETE", {}, "ignored", {}, BodyKind::None, "", -1 },
        { "POST without a body text: no body", "POST", {}, std::nullopt, {}, BodyKind::None, "", -1 },
        { "post, no type, five letters one accented: 6 bytes, length 5", "post", {}, "h\xC3\xA9llo",
            { { "Content-Type", "application/octet-stream" } }, BodyKind::Bytes, "h\xC3\xA9llo", 5 },
        { "a character beyond the BMP counts two UTF-16 units", "PUT", { { "Content-Type", "text/plain" } }, "a\xF0\x9F\x98\x80",
            { { "content-type", "text/plain" } }, BodyKind::Bytes, "a\xF0\x9F\x98\x80", 3 },
        { "pAtCh is a body method; the method is sent as written", "pAtCh", { { "content-type", "text/plain" } }, "x",
            { { "content-type", "text/plain" } }, BodyKind::Bytes, "x", 1 },
        { "octet-stream;BASE64: suffix removed, body decoded", "POST", { { "Content-Type", "application/octet-stream;BASE64" } }, hello64,
            { { "content-type", "application/octet-stream" } }, BodyKind::Bytes, "hello", 5 },
        { "octet-stream;Base64: suffix kept, body still decoded", "POST", { { "Content-Type", "application/octet-stream;Base64" } }, hello64,
            { { "content-type", "application/octet-stream;Base64" } }, BodyKind::Bytes, "hello", 5 },
        { "every ;base64 and ;BASE64 goes", "POST", { { "content-type", "application/octet-stream;base64;BASE64;base64" } }, hello64,
            { { "content-type", "application/octet-stream" } }, BodyKind::Bytes, "hello", 5 },
        { "text/plain;base64 is decoded", "POST", { { "CONTENT-TYPE", "text/plain;base64" } }, hello64,
            { { "content-type", "text/plain" } }, BodyKind::Bytes, "hello", 5 },
        { "text/plain;BASE64 is not: the test is case-sensitive", "POST", { { "Content-Type", "text/plain;BASE64" } }, hello64,
            { { "content-type", "text/plain;BASE64" } }, BodyKind::Bytes, hello64, 8 },
        { "Application/Octet-Stream in capitals is decoded", "POST", { { "Content-Type", "Application/Octet-Stream" } }, hello64,
            { { "content-type", "Application/Octet-Stream" } }, BodyKind::Bytes, "hello", 5 },
        { "no caller type: the default is not seen, the text is sent as it is", "POST", {}, hello64,
            { { "Content-Type", "application/octet-stream" } }, BodyKind::Bytes, hello64, 8 },
        { "an empty base64 body", "POST", { { "Content-Type", "application/octet-stream" } }, "",
            { { "content-type", "application/octet-stream" } }, BodyKind::Bytes, "", 0 },
        { "an empty text body", "POST", { { "Content-Type", "text/plain" } }, "", { { "content-type", "text/plain" } }, BodyKind::Bytes, "", 0 },
        { "numbers as header values are decimal text", "POST", { { "X-Count", 5 }, { "X-Ratio", 1.5 }, { "Content-Type", "text/plain" } }, "x",
            { { "x-count", "5" }, { "x-ratio", "1.5" }, { "content-type", "text/plain" } }, BodyKind::Bytes, "x", 1 },
        { "HLX-Response stays among the fields, lower-cased", "GET", { { "HLX-Response", "base64" } }, std::nullopt,
            { { "hlx-response", "base64" } }, BodyKind::None, "", -1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto built = octet(row.method, row.headers, row.body);
        ASSERT_TRUE(built.request);
        // Compared with the row's text exactly: "post" and "pAtCh" are neither upper-cased nor
        // rejected.
        EXPECT_EQ(built.request->method, *row.method);
        EXPECT_EQ(built.request->url, "https://example.com/upload");
        EXPECT_EQ(built.request->headers, row.expectedHeaders);
        EXPECT_EQ(built.request->bodyKind, row.expectedKind);
        EXPECT_EQ(built.request->body, row.expectedBody);
        // For the empty-body rows the length is 0, not -1, because a body of zero length is still
        // a body.
        EXPECT_EQ(built.length, row.expectedLength);
    }
}

TEST_F(HaulixReqBuilderTest, TheUrlIsTakenUnchanged)
{
    // A space, a bad percent escape and a fragment all come through unchanged, so nothing here
    // parses or re-encodes the URL.
    auto built = octet("GET", {}, std::nullopt, "http://h.example/a b?q=%zz#f");
    ASSERT_TRUE(built.request);
    EXPECT_EQ(built.request->url, "http://h.example/a b?q=%zz#f");
}

TEST_F(HaulixReqBuilderTest, NamesDifferingOnlyByCaseCollapse)
{
    // All three spellings lower-case to "x-token", so a single entry survives; which of the three
    // values wins is not checked.
    auto built = octet("GET", Value::Map { { "X-Token", "a" }, { "x-token", "b" }, { "X-TOKEN", "c" } }, std::nullopt);
    ASSERT_TRUE(built.request);
    ASSERT_EQ(built.request->headers.size(), 1u);
    EXPECT_EQ(built.request->headers.begin()->first, "x-token");
}

TEST_F(HaulixReqBuilderTest, OctetBodiesFromFilesAndAssets)
{
    // Nine bytes holding NUL, 0xFF, CR LF and "--end"; the explicit length keeps the leading NUL
    // from cutting the string short.
    std::string bytes("\x00\x01\xFF\r\n--end", 9);
    auto plain = file("body.bin", bytes);
    auto bundled = resource("img/logo.bin", "logo bytes");
    auto photo = asset("PHOTO-1", "photo bytes");
    struct Row {
        std::string label;
        Value::Map headers;
        std::string body;
        BodyKind kind;
        std::string expectedBody;
        std::string expectedPath;
        int64_t length;
        HeaderMap expectedHeaders;
    };
    // A file is never read into the request: it is streamed from the file while the request
    // is sent, as one piece of its size (sent with that Content-Length) or chunked.
    const std::vector<Row> rows = {
        { "a file is streamed with its length", {}, "Haulix-file://" + plain, BodyKind::Pieces, bytes, plain, 9,
            { { "Content-Type", "application/octet-stream" } } },
        { "a file sent chunked (any case) is streamed", { { "Transfer-Encoding", "ChUnKeD" } }, "Haulix-file://" + plain, BodyKind::StreamFromFile,
            bytes, plain, 9, { { "transfer-encoding", "ChUnKeD" }, { "Content-Type", "application/octet-stream" } } },
        { "a bundle resource", {}, "Haulix-file://" + bundled, BodyKind::Pieces, "logo bytes", (home.resources() / "img/logo.bin").string(), 10,
            { { "Content-Type", "application/octet-stream" } } },
        { "a photo-library asset", { { "Content-Type", "image/jpeg" } }, "Haulix-file://" + photo, BodyKind::Bytes, "photo bytes", "", 11,
            { { "content-type", "image/jpeg" } } },
        { "a file keeps a ;base64 type: only texts are decoded", { { "Content-Type", "application/octet-stream;base64" } }, "Haulix-file://" + plain,
            BodyKind::Pieces, bytes, plain, 9, { { "content-type", "application/octet-stream;base64" } } },
    };
    // Rows run in one fixture and share the files written above; each row is a separate build.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto built = octet("POST", row.headers, row.body);
        ASSERT_TRUE(built.request);
        const auto& request = *built.request;
        EXPECT_EQ(request.bodyKind, row.kind);
        // An empty expected path marks the photo-library row, whose bytes are held in the body
        // string itself.
        if (row.expectedPath.empty()) {
            EXPECT_EQ(request.body, row.expectedBody);
        } else {
            EXPECT_TRUE(request.body.empty()) << "the file's bytes are held in the request";
            // fs::equivalent compares file identity, so a path spelled differently but naming the
            // same file still passes.
            if (request.bodyKind == BodyKind::StreamFromFile) {
                EXPECT_TRUE(fs::equivalent(request.bodyFilePath, row.expectedPath)) << request.bodyFilePath;
            } else {
                // A plain file or bundle resource becomes exactly one piece that names the file
                // and holds no bytes of its own; the bytes are read only when sentBody assembles
                // the pieces.
                ASSERT_EQ(request.bodyPieces.size(), 1u);
                EXPECT_TRUE(fs::equivalent(request.bodyPieces[0].filePath, row.expectedPath)) << request.bodyPieces[0].filePath;
                EXPECT_TRUE(request.bodyPieces[0].bytes.empty());
                EXPECT_EQ(request.bodyPiecesLength(), row.length);
                EXPECT_TRUE(sentBody(request) == row.expectedBody);
            }
        }
        // The length is the file's byte count even when sent chunked, where no single-piece
        // Content-Length is set.
        EXPECT_EQ(built.length, row.length);
        EXPECT_EQ(request.headers, row.expectedHeaders);
    }
}

TEST_F(HaulixReqBuilderTest, OctetBuildsThatFail)
{
    auto plain = file("body.bin", "bytes");
    // A folder and a FIFO give rows paths that exist but are not regular files; opening a FIFO for
    // reading with no writer would block, so a builder that did so would hang this row until
    // kHangCap.
    fs::create_directories(work / "folder");
    ::mkfifo((work / "fifo").c_str(), 0600);
    struct Row {
        std::string label;
        std::optional<std::string> method;
        Value::Map headers;
        std::optional<std::string> body;
        std::string warning; // a fragment of the one warning
        // Runs before the build; the failed-lookup row uses it to make photo-library lookups fail.
        std::function<void()> before {};
    };
    // Base64 here is strict: missing padding, a line break or a character outside the alphabet
    // each fail the whole build. Header values may not hold CR, LF or NUL, header names and
    // methods must be tokens (no space, colon or emptiness), and a header value must be text or a
    // number.
    const std::vector<Row> rows = {
        { "base64 without padding", "POST", { { "Content-Type", "application/octet-stream" } }, "aGVsbG8", "not valid base64" },
        { "base64 with a line break", "POST", { { "Content-Type", "application/octet-stream" } }, "aGVs\nbG8=", "not valid base64" },
        { "base64 with a character outside the alphabet", "POST", { { "Content-Type", "text/plain;base64" } }, "aGVs-G8=", "not valid base64" },
        { "a missing body file", "POST", {}, "Haulix-file://" + (work / "none.bin").string(), "cannot be read" },
        { "a missing body file sent chunked", "POST", { { "Transfer-Encoding", "chunked" } }, "Haulix-file://" + (work / "none.bin").string(),
            "cannot be read" },
        { "a folder as body file", "PUT", {}, "Haulix-file://" + (work / "folder").string(), "cannot be read" },
        { "a FIFO as body file never blocks", "PUT", { { "Transfer-Encoding", "chunked" } }, "Haulix-file://" + (work / "fifo").string(),
            "cannot be read" },
        { "a missing bundle resource", "POST", {}, "Haulix-file://bundle-assets://none.bin", "names no bundle resource" },
        { "a missing asset", "POST", {}, "Haulix-file://assets-library://asset/asset.JPG?id=NONE&ext=JPG", "cannot be read" },
        { "a failed asset lookup", "POST", {}, "Haulix-file://assets-library://asset/asset.JPG?id=NONE&ext=JPG", "cannot be read",
            [] { platform::files::PhotoLibrary::setLookupFailure(platform::core::Error("ALAssetsLibraryErrorDomain", -1, "failed")); } },
        { "CR LF in a header value", "GET", { { "X-A", "v\r\nX-Injected: 1" } }, std::nullopt, "holds CR, LF or NUL" },
        { "LF alone in a header value", "GET", { { "X-A", "v\nX-Injected: 1" } }, std::nullopt, "holds CR, LF or NUL" },
        { "NUL in a header value", "GET", { { "X-A", std::string("v\0w", 3) } }, std::nullopt, "holds CR, LF or NUL" },
        { "a space in a header name", "GET", { { "X A", "v" } }, std::nullopt, "is not a token" },
        { "a colon in a header name", "GET", { { "X-A: b", "v" } }, std::nullopt, "is not a token" },
        { "an empty header name", "GET", { { "", "v" } }, std::nullopt, "is not a token" },
        { "a list as header value", "GET", { { "X-A", Value::list({ 1 }) } }, std::nullopt, "is not text" },
        { "a method with a request line in it", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", {}, std::nullopt, "is not a token" },
        { "an empty method", "", {}, std::nullopt, "is not a token" },
        { "no method", std::nullopt, {}, std::nullopt, "is not a token" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.before)
            row.before();
        // Created after the before hook, so it captures only what the build logs.
        platform::core::LogCapture log;
        auto built = octet(row.method, row.headers, row.body);
        // Cleared at once so the next row's lookups behave normally; TearDown clears it again if
        // an assertion ends the test first.
        platform::files::PhotoLibrary::setLookupFailure(std::nullopt);
        EXPECT_FALSE(built.request);
        // A failed build reports length 0, unlike the -1 of a bodiless success.
        EXPECT_EQ(built.length, 0);
        auto found = warnings(log);
        // Each failure logs exactly one Haulix warning, no more and no fewer.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NE(found[0].find(row.warning), std::string::npos) << found[0];
        // Several rows feed CR and LF into names and values, so this also checks that the warning
        // does not echo them raw.
        EXPECT_EQ(found[0].find('\n'), std::string::npos) << "a warning may not break its line";
    }
}

// ---------------------------------------------------------------------------------------
// Multipart requests

std::string textPart(const std::string& boundary, const std::string& name, const std::string& data, const std::string& type = "text/plain")
{
    // One text part as sent: delimiter line, Content-Disposition with the quoted name,
    // Content-Type, a blank line, the data and a closing CR LF; the closing delimiter is added
    // separately.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

std::string filePart(const std::string& boundary, const std::string& name, const std::string& filename, const std::string& bytes,
    const std::string& type = "application/octet-stream")
{
    // Same layout as textPart with a filename parameter after the name; the type defaults to
    // application/octet-stream.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\nContent-Type: " + type
        + "\r\n\r\n" + bytes + "\r\n";
}

// Builds one form field as a Value map from name, data, filename and type members.
Value field(std::initializer_list<std::pair<const std::string, Value>> members) { return Value::map(members); }

TEST_F(HaulixReqBuilderTest, MultipartBodiesToTheByte)
{
    // Must match the boundary SetUp installs.
    const std::string B = "BOUNDARY";
    // Fourteen bytes ending in "\r\n--BOUNDAR", one character short of a delimiter, so the
    // boundary need not change and the file bytes are sent as they are.
    const std::string binary("\x00\x01\xFF\r\n--BOUNDAR", 14);
    auto onDisk = file("part.bin", binary);
    auto photo = asset("PHOTO-2", "jpeg bytes");
    auto bundled = resource("logo.png", "png bytes");
    struct Row {
        std::string label;
        Value::List form;
        // The closing "--BOUNDARY--\r\n" is appended in the loop, since every row shares it.
        std::string formBody; // without the closing delimiter
        size_t skippedWarnings { 0 };
    };
    // A field is a file part only when it has a filename; then its data is base64 or a Haulix-file
    // reference, otherwise the same text is sent as is. Quotes, CR and LF in names become %22, %0D
    // and %0A. Fields that are not maps, or lack name or data, or have null data, are skipped with
    // a warning each; in the row of five fields, four are skipped.
    const std::vector<Row> rows = {
        { "a text field, then a file part",
            { field({ { "name", "title" }, { "data", "Hello" } }),
                field({ { "name", "file" }, { "filename", "a.bin" }, { "data", platform::core::base64Encode(binary) } }) },
            textPart(B, "title", "Hello") + filePart(B, "file", "a.bin", binary) },
        { "types given", { field({ { "name", "j" }, { "data", "{}" }, { "type", "application/json" } }),
                             field({ { "name", "p" }, { "filename", "p.png" }, { "data", "iVBO" }, { "type", "image/png" } }) },
            textPart(B, "j", "{}", "application/json") + filePart(B, "p", "p.png", "\x89PN", "image/png") },
        { "numeric data and names as decimal text",
            { field({ { "name", "n" }, { "data", 42 } }), field({ { "name", 7 }, { "data", 1.5 } }), field({ { "name", "neg" }, { "data", -3 } }) },
            textPart(B, "n", "42") + textPart(B, "7", "1.5") + textPart(B, "neg", "-3") },
        { "a text field holding a file reference is text",
            { field({ { "name", "t" }, { "data", "Haulix-file://" + onDisk } }) }, textPart(B, "t", "Haulix-file://" + onDisk) },
        { "file parts from a file, an asset and a bundle resource",
            { field({ { "name", "a" }, { "filename", "a.bin" }, { "data", "Haulix-file://" + onDisk } }),
                field({ { "name", "b" }, { "filename", "b.jpg" }, { "data", "Haulix-file://" + photo }, { "type", "image/jpeg" } }),
                field({ { "name", "c" }, { "filename", "c.png" }, { "data", "Haulix-file://" + bundled } }) },
            filePart(B, "a", "a.bin", binary) + filePart(B, "b", "b.jpg", "jpeg bytes", "image/jpeg") + filePart(B, "c", "c.png", "png bytes") },
        { "an empty file part", { field({ { "name", "e" }, { "filename", "" }, { "data", "" } }) }, filePart(B, "e", "", "") },
        { "quotes, CR and LF in names and file names are escaped",
            { field({ { "name", "a\"b\r\nc" }, { "data", "v" } }),
                field({ { "name", "f" }, { "filename", "x\"; name=\"evil\r\n.bin" }, { "data", "" } }) },
            textPart(B, "a%22b%0D%0Ac", "v") + filePart(B, "f", "x%22; name=%22evil%0D%0A.bin", "") },
        { "UTF-8 names and data as they are", { field({ { "name", "r\xC3\xA9sum\xC3\xA9" }, { "data", "\xE2\x82\xAC 5" } }) },
            textPart(B, "r\xC3\xA9sum\xC3\xA9", "\xE2\x82\xAC 5") },
        { "the last field without data: skipped, one warning",
            { field({ { "name", "kept" }, { "data", "1" } }), field({ { "name", "lost" } }) }, textPart(B, "kept", "1"), 1 },
        { "one warning per skipped field",
            { field({ { "data", "no name" } }), Value("not a map"), field({ { "name", "null data" }, { "data", nullptr } }),
                field({ { "name", "kept" }, { "data", "1" } }), field({}) },
            textPart(B, "kept", "1"), 4 },
        { "a null type or file name is as if absent",
            { field({ { "name", "t" }, { "data", "v" }, { "type", nullptr }, { "filename", nullptr } }) }, textPart(B, "t", "v") },
        { "an empty list: only the closing line", {}, "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        platform::core::LogCapture log;
        auto built = multipart(row.form);
        ASSERT_TRUE(built.request);
        // Every built body ends with the closing line, even when the list is empty.
        const std::string body = row.formBody + "--" + B + "--\r\n";
        EXPECT_EQ(built.request->bodyKind, BodyKind::Pieces);
        EXPECT_EQ(sentBody(*built.request), body);
        // The pieces' total covers the whole body, closing line included.
        EXPECT_EQ(built.request->bodyPiecesLength(), static_cast<int64_t>(body.size()));
        // The reported length leaves out the closing line: for the empty list the body is
        // "--BOUNDARY--\r\n", 2 + 8 + 2 + 2 = 14 bytes, while the length is 0.
        EXPECT_EQ(built.length, static_cast<int64_t>(row.formBody.size()));
        // The builder sets Content-Length and Expect with capitals and content-type in lower case,
        // with charset and boundary.
        EXPECT_EQ(built.request->headers, (HeaderMap {
                                              { "Content-Length", std::to_string(body.size()) },
                                              { "Expect", "100-continue" },
                                              { "content-type", "multipart/form-data; charset=utf-8; boundary=" + B },
                                          }));
        auto found = warnings(log);
        EXPECT_EQ(countOf(found, kSkipped), row.skippedWarnings);
        // Both counts must agree, so no warning other than the skip line may appear.
        EXPECT_EQ(found.size(), row.skippedWarnings);
    }
}

TEST_F(HaulixReqBuilderTest, MultipartHeadersAndMethod)
{
    // A null form: no body, yet the headers.
    auto none = multipart(std::nullopt, Value::Map { { "Authorization", "Bearer t" } });
    // A null form still yields a request, with no body and Content-Length 0; the caller's
    // Authorization comes through lower-cased.
    ASSERT_TRUE(none.request);
    EXPECT_EQ(none.request->bodyKind, BodyKind::None);
    EXPECT_EQ(none.request->body, "");
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(none.request->headers, (HeaderMap {
                                         { "authorization", "Bearer t" },
                                         { "Content-Length", "0" },
                                         { "Expect", "100-continue" },
                                         { "content-type", "multipart/form-data; charset=utf-8; boundary=BOUNDARY" },
                                     }));

    // Any method gets the body; the caller's type, length and expectation give way to ours.
    auto replaced = multipart(Value::List { field({ { "name", "a" }, { "data", "b" } }) },
        Value::Map { { "Content-Type", "text/plain" }, { "content-length", "999" }, { "EXPECT", "nothing" }, { "X-Keep", "k" } }, "get");
    // The caller's Content-Type, content-length and EXPECT are dropped whatever their case, X-Keep
    // stays lower-cased, and a GET written "get" still carries the body.
    ASSERT_TRUE(replaced.request);
    EXPECT_EQ(replaced.request->method, "get");
    EXPECT_EQ(replaced.request->url, "http://127.0.0.1:1/form");
    auto body = textPart("BOUNDARY", "a", "b") + "--BOUNDARY--\r\n";
    EXPECT_EQ(sentBody(*replaced.request), body);
    EXPECT_EQ(replaced.request->headers, (HeaderMap {
                                             { "x-keep", "k" },
                                             { "Content-Length", std::to_string(body.size()) },
                                             { "Expect", "100-continue" },
                                             { "content-type", "multipart/form-data; charset=utf-8; boundary=BOUNDARY" },
                                         }));
}

TEST_F(HaulixReqBuilderTest, ABoundaryHeldByAPartIsMadeAgain)
{
    std::vector<std::string> offered;
    auto next = std::make_shared<std::atomic<int>>(0);
    // The generator hands out FIRST, SECOND, then THIRD on every later call, because std::min
    // holds the index at 2.
    HaulixReqBuilder::setBoundaryGeneratorForTesting([next] {
        const char* boundaries[] = { "FIRST", "SECOND", "THIRD" };
        return std::string(boundaries[std::min(next->fetch_add(1), 2)]);
    });
    // The file bytes hold the first boundary, a text holds the second.
    auto built = multipart(Value::List {
        field({ { "name", "f" }, { "filename", "f.bin" }, { "data", platform::core::base64Encode("..FIRST..") } }),
        field({ { "name", "t" }, { "data", "SECOND" } }),
    });
    // FIRST occurs in the decoded file bytes and SECOND in the text, so the builder must draw
    // again until it gets THIRD, which occurs in neither, and build the whole body with that
    // boundary.
    ASSERT_TRUE(built.request);
    EXPECT_EQ(sentBody(*built.request), filePart("THIRD", "f", "f.bin", "..FIRST..") + textPart("THIRD", "t", "SECOND") + "--THIRD--\r\n");
    EXPECT_EQ(built.request->headers.at("content-type"), "multipart/form-data; charset=utf-8; boundary=THIRD");
}

TEST_F(HaulixReqBuilderTest, AFilePartIsReadWhileSendingAndItsBytesCheckedForTheBoundary)
{
    auto next = std::make_shared<std::atomic<int>>(0);
    HaulixReqBuilder::setBoundaryGeneratorForTesting([next] {
        const char* boundaries[] = { "FIRST", "SECOND" };
        return std::string(boundaries[std::min(next->fetch_add(1), 1)]);
    });
    // Two mebibytes and a bit, the first boundary across the first mebibyte's end.
    std::string bytes((2 << 20) + 3, 'x');
    // FIRST starts two bytes before offset 1 << 20 and ends three bytes after it, so a scan that
    // reads in mebibyte blocks must look across a block edge to find it.
    bytes.replace((1 << 20) - 2, 5, "FIRST");
    auto onDisk = file("large.bin", bytes);
    auto built = multipart(Value::List { field({ { "name", "f" }, { "filename", "large.bin" }, { "data", "Haulix-file://" + onDisk } }) });
    ASSERT_TRUE(built.request);
    EXPECT_EQ(built.request->headers.at("content-type"), "multipart/form-data; charset=utf-8; boundary=SECOND");
    const auto& pieces = built.request->bodyPieces;
    // The file sits alone in the middle piece, between a piece before it and a piece after it.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].filePath, onDisk);
    // The file's length is recorded without its bytes being loaded into the request.
    EXPECT_EQ(pieces[1].fileLength, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(pieces[1].bytes.empty());
    auto body = filePart("SECOND", "f", "large.bin", bytes) + "--SECOND--\r\n";
    // Content-Length counts the file's bytes along with the part head and the closing line.
    EXPECT_EQ(built.request->headers.at("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(sentBody(*built.request) == body);
}

TEST_F(HaulixReqBuilderTest, MultipartBuildsThatFail)
{
    auto ok = field({ { "name", "ok" }, { "data", "1" } });
    struct Row {
        std::string label;
        Value::List form;
        Value::Map headers;
        std::string warning;
    };
    // Any failing field fails the whole build, even when a good field follows, as in the
    // missing-file row. Types and file names must be text; types may not hold CR or LF; a header
    // value is checked as in octet builds.
    const std::vector<Row> rows = {
        { "invalid base64 in a file part", { ok, field({ { "name", "f" }, { "filename", "f" }, { "data", "not base64!" } }) }, {}, "not valid base64" },
        { "base64 with a line break in a file part", { field({ { "name", "f" }, { "filename", "f" }, { "data", "aGVs\r\nbG8=" } }) }, {},
            "not valid base64" },
        { "a missing file", { field({ { "name", "f" }, { "filename", "f" }, { "data", "Haulix-file://" + (work / "none").string() } }), ok }, {},
            "cannot be read" },
        { "a missing asset", { field({ { "name", "f" }, { "filename", "f" }, { "data", "Haulix-file://assets-library://asset/asset.JPG?id=NO&ext=JPG" } }) },
            {}, "cannot be read" },
        { "a missing bundle resource", { field({ { "name", "f" }, { "filename", "f" }, { "data", "Haulix-file://bundle-assets://none.png" } }) }, {},
            "names no bundle resource" },
        { "CR in a type", { field({ { "name", "t" }, { "data", "v" }, { "type", "text/plain\rX: y" } }) }, {}, "holds CR or LF" },
        { "LF in a file part's type", { field({ { "name", "t" }, { "filename", "f" }, { "data", "" }, { "type", "a/b\nX: y" } }) }, {},
            "holds CR or LF" },
        { "a map as type", { field({ { "name", "t" }, { "data", "v" }, { "type", Value::Map {} } }) }, {}, "is not text" },
        { "a list as file name", { field({ { "name", "t" }, { "data", "v" }, { "filename", Value::list({}) } }) }, {}, "is not text" },
        { "header injection", { ok }, { { "X-A", "1\r\nX-B: 2" } }, "holds CR, LF or NUL" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        platform::core::LogCapture log;
        auto built = multipart(row.form, row.headers);
        EXPECT_FALSE(built.request);
        EXPECT_EQ(built.length, 0);
        auto found = warnings(log);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NE(found[0].find(row.warning), std::string::npos) << found[0];
    }
    // A method with a space is rejected here too; only the missing request is checked.
    auto badMethod = multipart(Value::List { ok }, Value::Map {}, "PO ST");
    EXPECT_FALSE(badMethod.request);
}

TEST_F(HaulixReqBuilderTest, FormBodyAlone)
{
    struct Answer {
        std::mutex mutex;
        // The outer optional says whether the callback ran at all, the inner one whether it gave a
        // body.
        std::optional<std::optional<std::string>> body;
        bool failed { false };
    };
    // buildFormBody takes a form list and a boundary and answers with the body and a failure flag.
    auto formBody = [](std::optional<Value::List> form) {
        auto answer = std::make_shared<Answer>();
        HaulixReqBuilder::buildFormBody(form, "B", [answer](std::optional<std::string> body, bool failed) {
            std::lock_guard lock(answer->mutex);
            answer->body = std::move(body);
            answer->failed = failed;
        });
        platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(answer->mutex);
            return answer->body.has_value();
        }, test_support::kHangCap);
        std::lock_guard lock(answer->mutex);
        // A missing answer becomes "(no answer)", which matches no expected pair, so a hang is
        // reported as a wrong result.
        return std::make_pair(answer->body.value_or(std::string("(no answer)")), answer->failed);
    };
    // A null form gives no body and no failure; an empty list gives an empty body. These bodies
    // have no closing line, unlike a built request.
    EXPECT_EQ(formBody(std::nullopt), std::make_pair(std::optional<std::string>(), false));
    EXPECT_EQ(formBody(Value::List {}), std::make_pair(std::optional<std::string>(""), false));
    EXPECT_EQ(formBody(Value::List { field({ { "name", "a" }, { "data", "b" } }) }), std::make_pair(std::optional<std::string>(textPart("B", "a", "b")), false));
    // A failure hands over the parts made so far.
    EXPECT_EQ(formBody(Value::List { field({ { "name", "a" }, { "data", "b" } }), field({ { "name", "f" }, { "filename", "f" }, { "data", "%%" } }) }),
        std::make_pair(std::optional<std::string>(textPart("B", "a", "b")), true));
}

TEST(HaulixBoundary, IsHaulixTheSecondsAndSixteenRandomHexDigits)
{
    // Under the virtual clock the wall time is fixed, so the seconds in the boundary are known in
    // advance.
    platform::core::ScopedVirtualClock clock; // wall time 2026-01-01T00:00:00Z
    std::regex shape("Haulix1767225600[0-9a-f]{16}");
    auto first = HaulixReqBuilder::makeBoundary();
    auto second = HaulixReqBuilder::makeBoundary();
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    // Two calls within the same second still differ, so the sixteen hex digits must change with
    // each call.
    EXPECT_NE(first, second);
}

// Lookup tries the name as given, then its lower-cased form: "CONTENT-TYPE" finds "content-type",
// but "content-length" misses "Content-Length" because neither try produces that mixture of cases.
TEST(HaulixHeaders, LookupIsExactThenLowerCase)
{
    const HeaderMap headers { { "content-type", "lower" }, { "Content-Length", "10" }, { "X-Mixed", "m" } };
    struct Case {
        const char* field;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        { "content-type", "lower" },
        { "Content-Type", "lower" },
        { "CONTENT-TYPE", "lower" },
        { "Content-Length", "10" },
        { "content-length", std::nullopt }, // stored under another mixture of cases
        { "x-mixed", std::nullopt },
        { "X-Mixed", "m" },
        { "Absent", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HaulixReqBuilder::getHeaderIgnoreCases(c.field, headers), c.value) << c.field;

    // A null map normalizes to an empty one; names are lower-cased but a non-ASCII letter keeps
    // its UTF-8 bytes, as the second case shows.
    EXPECT_EQ(HaulixReqBuilder::normalizeHeaders(std::optional<HeaderMap>()), HeaderMap {});
    EXPECT_EQ(HaulixReqBuilder::normalizeHeaders(std::optional<HeaderMap>(HeaderMap { { "Accept", "*/*" }, { "X-\xC3\x89", "v" } })),
        (HeaderMap { { "accept", "*/*" }, { "x-\xC3\x89", "v" } }));
}

// ---------------------------------------------------------------------------------------
// Outside parsers read our form bodies as we meant them.

constexpr const char* kParserScript = R"PY(
import sys, json, base64, email, email.policy
from multipart.multipart import MultipartParser, parse_options_header
ctype, path = sys.argv[1], sys.argv[2]
body = open(path, 'rb').read()
out = {}
msg = email.message_from_bytes(b'Content-Type: ' + ctype.encode() + b'\r\nMIME-Version: 1.0\r\n\r\n' + body, policy=email.policy.HTTP)
parts = []
for p in msg.iter_parts():
    parts.append({'name': p.get_param('name', header='content-disposition'), 'filename': p.get_filename(),
                  'type': p.get_content_type(), 'data': base64.b64encode(p.get_payload(decode=True)).decode()})
out['email'] = {'multipart': msg.is_multipart(), 'defects': len(msg.defects), 'parts': parts}
_, params = parse_options_header(ctype)
state = {'parts': [], 'ended': False}
cur = {}
def on_part_begin(): cur.clear(); cur.update(headers={}, data=b'', field=b'', value=b'')
def on_part_data(d, s, e): cur['data'] += d[s:e]
def on_header_field(d, s, e): cur['field'] += d[s:e]
def on_header_value(d, s, e): cur['value'] += d[s:e]
def on_header_end():
    cur['headers'][cur['field'].decode().lower()] = cur['value']; cur['field'] = b''; cur['value'] = b''
def on_part_end():
    _, disp = parse_options_header(cur['headers'].get('content-disposition', b''))
    t, _ = parse_options_header(cur['headers'].get('content-type', b''))
    state['parts'].append({'name': disp.get(b'name', b'').decode(), 'filename': disp[b'filename'].decode() if b'filename' in disp else None,
                           'type': t.decode(), 'data': base64.b64encode(cur['data']).decode()})
def on_end(): state['ended'] = True
parser = MultipartParser(params[b'boundary'], callbacks=dict(on_part_begin=on_part_begin, on_part_data=on_part_data,
    on_header_field=on_header_field, on_header_value=on_header_value, on_header_end=on_header_end, on_part_end=on_part_end, on_end=on_end))
parser.write(body)
parser.finalize()
out['multipart'] = state
print(json.dumps(out))
)PY";

TEST_F(HaulixReqBuilderTest, PythonParsersReadOurFormBodies)
{
    // The real boundary, made as in the app.
    HaulixReqBuilder::setBoundaryGeneratorForTesting(nullptr);
    // A fixed seed keeps the 70000 random bytes the same on every run.
    std::mt19937_64 random(11);
    // The tail puts a CR LF, "--" and the boundaries' leading "Haulix" in the file, so the parsers
    // must not take it for a delimiter.
    std::string binary = test_support::randomBytes(random, 70000) + "\r\n--Haulix\r\n--";
    auto onDisk = file("upload.bin", binary);
    struct Expected {
        std::string name;
        std::optional<std::string> filename;
        std::string type;
        std::string data;
    };
    // Parts come back in the order sent; text parts have no filename, and a numeric datum comes
    // back as its decimal text.
    const std::vector<Expected> expected = {
        { "title", std::nullopt, "text/plain", "Front page, 2 columns" },
        { "note", std::nullopt, "text/markdown", "line one\r\nline two\n--not a boundary" },
        { "count", std::nullopt, "text/plain", "42" },
        { "quote\"d", std::nullopt, "text/plain", "\"quoted\"" },
        { "page", "page \"1\".pdf", "application/pdf", "%PDF-1.4 tiny" },
        { "upload", "upload.bin", "application/octet-stream", binary },
        { "empty", "empty.txt", "application/octet-stream", "" },
    };
    auto built = multipart(Value::List {
        field({ { "name", "title" }, { "data", "Front page, 2 columns" } }),
        field({ { "name", "note" }, { "data", "line one\r\nline two\n--not a boundary" }, { "type", "text/markdown" } }),
        field({ { "name", "count" }, { "data", 42 } }),
        field({ { "name", "quote\"d" }, { "data", "\"quoted\"" } }),
        field({ { "name", "page" }, { "filename", "page \"1\".pdf" }, { "data", platform::core::base64Encode("%PDF-1.4 tiny") }, { "type", "application/pdf" } }),
        field({ { "name", "upload" }, { "filename", "upload.bin" }, { "data", "Haulix-file://" + onDisk } }),
        field({ { "name", "empty" }, { "filename", "empty.txt" }, { "data", "" } }),
    });
    ASSERT_TRUE(built.request);
    // The script and the form are written to files because the script takes the content type and
    // the body path on its command line.
    test_support::writeFile(work / "parse.py", kParserScript);
    test_support::writeFile(work / "form.bin", sentBody(*built.request));
    // shellQuote keeps the semicolons and spaces in the content-type from being split or read by
    // the shell.
    auto output = test_support::runTool("/usr/bin/python3 " + test_support::shellQuote((work / "parse.py").string()) + " "
        + test_support::shellQuote(built.request->headers.at("content-type")) + " " + test_support::shellQuote((work / "form.bin").string()));
    auto parsed = Value::parseJSON(output);
    // The script prints one JSON object, with one entry per parser.
    ASSERT_TRUE(parsed) << output;

    // The email parser must see a multipart message with no defects, and python-multipart must
    // reach its end callback, which it does only after the closing delimiter.
    EXPECT_EQ((*parsed)["email"]["multipart"], Value(true));
    EXPECT_EQ((*parsed)["email"]["defects"], Value(0));
    EXPECT_EQ((*parsed)["multipart"]["ended"], Value(true)) << "python-multipart did not find the closing delimiter";
    // Both parsers are held to the same list of expected parts.
    for (const char* parser : { "email", "multipart" }) {
        SCOPED_TRACE(parser);
        const auto* parts = (*parsed)[parser]["parts"].asList();
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto& part = (*parts)[i];
            // Quotes travel escaped as %22: that is what both parsers must hand back.
            auto escaped = [](std::string text) {
                for (size_t at; (at = text.find('"')) != std::string::npos;)
                    text.replace(at, 1, "%22");
                return text;
            };
            EXPECT_EQ(part["name"], Value(escaped(expected[i].name))) << i;
            // A text part has no filename, so the script reports null and the expectation is an
            // empty Value.
            EXPECT_EQ(part["filename"], expected[i].filename ? Value(escaped(*expected[i].filename)) : Value()) << i;
            EXPECT_EQ(part["type"], Value(expected[i].type)) << i;
            // The script sends each part's data as base64 so binary bytes survive the JSON; strict
            // decoding turns a malformed value into a failure rather than a partial match.
            auto data = part["data"].asString() ? platform::core::base64DecodeStrict(*part["data"].asString()) : std::nullopt;
            ASSERT_TRUE(data) << i;
            EXPECT_EQ(*data, expected[i].data) << i;
        }
    }
}

}
