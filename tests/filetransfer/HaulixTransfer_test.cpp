// Transfers against a real nginx: every option, every event, in memory and to files, with
// errors, cache hits and the background completion handler.

#include "HaulixTransferTestSupport.h"

#include "filetransfer/HaulixUTF8.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RootView.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/support/Waits.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>

namespace {

using namespace haulix_test;
using test_support::NginxFixture;
using test_support::NginxOptions;

using TransferTest = HaulixTransferTest;

TEST_F(TransferTest, ResponsesHeldInMemoryComeBackInTheAskedFormat)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/hello.txt", "h\xC3\xA9llo");
    nginx->writeFile("/bytes.bin", std::string("\xFF\xFE\x00\x01", 4));
    nginx->writeFile("/data.json", "{\"a\":1}");
    struct Row {
        std::string label;
        std::string path;
        Value::Map headers;
        Value::List expected;
        std::string respType;
    };
    // Each expected list is the callback's (error, type, data); the response header forces the
    // type whatever its name's case ("hlx-RESPONSE" or "HLX-Response"), and bytes asked for as
    // utf8 come back with null data.
    std::vector<Row> rows = {
        { "text, automatic", "/hello.txt", {}, { Value(), "utf8", "h\xC3\xA9llo" }, "text" },
        { "text as base64", "/hello.txt", { { "hlx-RESPONSE", "BASE64" } }, { Value(), "base64", "aMOpbGxv" }, "text" },
        { "bytes, automatic", "/bytes.bin", {}, { Value(), "base64", "//4AAQ==" }, "blob" },
        { "bytes as utf8", "/bytes.bin", { { "HLX-Response", "utf8" } }, { Value(), "utf8", Value() }, "blob" },
        { "json", "/data.json", {}, { Value(), "utf8", "{\"a\":1}" }, "json" },
        { "missing file, 404 in memory", "/missing", {}, {}, "text" },
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new taskId per row keeps each row's state event apart, since events build up over the
        // loop.
        std::string taskId = "mem" + std::to_string(n++);
        // The missing-file row has an empty expected list, which selects the 404 branch below.
        auto reply = call("haul", { Value::Map(), taskId, "GET", nginx->url(row.path), Value(row.headers), Value() }).arguments();
        ASSERT_EQ(reply.size(), 3u) << Value(reply).toJSONString();
        // A 404 held in memory still answers without an error: its body text, which holds "404",
        // comes back as utf8.
        if (!row.expected.empty()) {
            EXPECT_EQ(reply, row.expected);
        } else {
            EXPECT_TRUE(reply[0].isNull());
            EXPECT_EQ(reply[1], Value("utf8"));
            EXPECT_NE(reply[2].asString()->find("404"), std::string::npos);
        }
        auto states = eventsNamed("HaulixState", taskId);
        // Exactly one state event per transfer.
        ASSERT_EQ(states.size(), 1u);
        auto& state = states[0].body;
        // The state is the string "2", not a number.
        EXPECT_EQ(state["state"], Value("2"));
        EXPECT_EQ(state["respType"], Value(row.respType));
        EXPECT_EQ(state["timeout"], Value(false));
        // 404 for the missing-file row, 200 for the others.
        EXPECT_EQ(state["status"].asInteger(), row.expected.empty() ? 404 : 200);
        // With no redirect, the list holds just the requested URL.
        EXPECT_EQ(state["redirects"], Value::list({ nginx->url(row.path) }));
        EXPECT_TRUE(state["headers"].isMap());
        EXPECT_TRUE(state["headers"]["Content-Type"].isString());
    }
}

// A lower limit for the test's sake, the default again afterwards.
class MemoryLimit {
public:
    // The destructor passes nullopt, which restores the default, so a failed ASSERT in the test
    // cannot leave the lowered limit to later tests.
    explicit MemoryLimit(int64_t bytes) { nv::HaulixRequest::setMemoryBodyLimitForTesting(bytes); }
    ~MemoryLimit() { nv::HaulixRequest::setMemoryBodyLimitForTesting(std::nullopt); }
};

TEST_F(TransferTest, AResponseHeldInMemoryIsRefusedPastTheLimit)
{
    // 256 << 20 is 268435456 bytes, the 256 MiB that the message names.
    EXPECT_EQ(nv::HaulixRequest::memoryBodyLimit(), 256 << 20);
    EXPECT_EQ(nv::HaulixRequest::memoryLimitMessage("edition", nv::HaulixRequest::kDefaultMemoryBodyLimit),
        "The response of task \"edition\" is larger than 256 MiB, the limit of a response held in memory; give the option \"path\" or "
        "\"fileCache\" to write it to a file.");

    // 1 << 20 is 1048576 bytes, which the refusal message names as "1 MiB".
    constexpr int64_t limit = 1 << 20;
    MemoryLimit lowered(limit);
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    // One body exactly at the limit and one a byte over; the first must be accepted, so a response
    // of exactly limit bytes passes.
    std::string atLimit(limit, 'a');
    std::string over(limit + 1, 'o');
    nginx->writeFile("/at-limit.txt", atLimit);
    nginx->writeFile("/over.txt", over);
    // Without a Content-Length: the bytes run until the connection closes.
    test_support::FaultServer unsized;
    ASSERT_NE(unsized.port(), 0);
    test_support::Fault raw;
    raw.kind = test_support::FaultKind::Raw;
    // With no Content-Length, the size is known only as bytes arrive, yet the answer must be the
    // same refusal as when the length is announced.
    raw.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + over;
    unsized.setDefaultFault(raw);

    struct Row {
        std::string label;
        std::string url;
        Value::Map options;
        Value::Map headers;
        // The callback's type on refusal follows the requested format: utf8 unless the row asks
        // for base64.
        Value::List expected; // empty: refused
        std::string refusedType { "utf8" };
    };
    // Written only by the last row and checked after the loop.
    auto target = path("over.txt");
    const std::vector<Row> rows = {
        { "at the limit", nginx->url("/at-limit.txt"), {}, {}, { Value(), "utf8", atLimit } },
        { "over, announced by Content-Length", nginx->url("/over.txt"), {}, {}, {} },
        { "over, as base64", nginx->url("/over.txt"), {}, { { "HLX-Response", "base64" } }, {}, "base64" },
        { "over, without a length", unsized.url("/stream"), {}, {}, {} },
        { "over, to a file: no limit", nginx->url("/over.txt"), { { "path", target } }, {}, { Value(), "path", target } },
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string taskId = "big" + std::to_string(n++);
        // A fresh capture per row, so the log check sees only this row's message.
        platform::core::LogCapture log;
        auto reply = haul(row.options, taskId, row.url, "GET", row.headers);
        if (!row.expected.empty()) {
            // Accepted rows skip the refusal checks.
            EXPECT_TRUE(reply == row.expected) << Value(reply).toJSONString().substr(0, 200);
            continue;
        }
        auto message = nv::HaulixRequest::memoryLimitMessage(taskId, limit);
        EXPECT_NE(message.find("1 MiB"), std::string::npos);
        // A refusal answers with the message as the error, the format as the type, and null data.
        EXPECT_TRUE(reply == (Value::List { message, row.refusedType, Value() })) << Value(reply).toJSONString().substr(0, 200);
        // The same message must also be logged.
        EXPECT_TRUE(log.contains(message));
    }
    // The file row had no memory limit: all limit + 1 bytes reached the file.
    EXPECT_EQ(readBytes(target), over);
}

TEST_F(TransferTest, AFileBodyIsStreamedWithItsContentLength)
{
    test_support::RecordingServer server;
    ASSERT_NE(server.port(), 0);
    // 3 MiB of a varying byte pattern, so a dropped or reordered block changes the body that
    // arrives.
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    auto source = file("upload.bin", bytes);
    struct Row {
        std::string label;
        Value::Map headers;
        bool chunked;
    };
    // The chunked row sets the header itself; the other sets no length header, so the module must
    // send Content-Length from the file size.
    const Row rows[] = {
        { "without chunked encoding", { { "Content-Type", "application/octet-stream" } }, false },
        { "chunked", { { "Transfer-Encoding", "chunked" } }, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The recording server keeps requests across rows; clearing leaves only this row's single
        // request.
        server.clear();
        auto reply = haul({}, "up", server.url("/upload"), "PUT", row.headers, Value("Haulix-file://" + source));
        // The recording server's answer "ok" comes back as utf8 text.
        EXPECT_EQ(reply, (Value::List { Value(), "utf8", "ok" }));
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.method, "PUT");
        EXPECT_TRUE(request.body == bytes) << request.body.size() << " bytes arrived";
        // Exactly one of the two length headers is sent, never both.
        if (row.chunked) {
            EXPECT_EQ(request.header("Transfer-Encoding"), std::optional<std::string>("chunked"));
            EXPECT_EQ(request.headerCount("Content-Length"), 0u);
        } else {
            EXPECT_EQ(request.header("Content-Length"), std::optional<std::string>(std::to_string(bytes.size())));
            EXPECT_EQ(request.headerCount("Transfer-Encoding"), 0u);
        }
    }
}

TEST_F(TransferTest, FileTargetsAreReplacedOnlyByACompleteSuccess)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    // 300000 bytes of one letter, so a full replacement is easy to tell from "old".
    nginx->writeFile("/page.pdf", std::string(300000, 'p'));
    auto target = path("target.pdf");

    // Success replaces the old file; the state event comes first.
    writeBytes(target, "old");
    // On success the callback's data is the target path.
    auto reply = haul({ { "path", target } }, "file1", nginx->url("/page.pdf"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", target }));
    EXPECT_EQ(readBytes(target), std::string(300000, 'p'));

    // 404 to a file: the error text, the old file as it was, nothing partial beside it.
    writeBytes(target, "old");
    reply = haul({ { "path", target } }, "file2", nginx->url("/nothing.pdf"));
    // A 404 written to a file ends with the module's error text, and the callback still names the
    // target.
    EXPECT_EQ(reply, (Value::List { kHaulixErrorText, "path", target }));
    EXPECT_EQ(readBytes(target), "old");
    // The state event still reports the server's real status.
    EXPECT_EQ(eventsNamed("HaulixState", "file2").at(0).body["status"].asInteger(), 404);

    // A closed port: the platform's text, the file untouched.
    reply = haul({ { "path", target } }, "file3", "http://127.0.0.1:1/page.pdf");
    // Port 1 on the local host is expected to have nothing listening, so the connection fails
    // before a byte arrives and the platform's connect error is passed through.
    EXPECT_EQ(reply, (Value::List { "Could not connect to the server.", "path", target }));
    EXPECT_EQ(readBytes(target), "old");
    // None of the three transfers left a partial file in the work folder.
    EXPECT_TRUE(partFiles(work).empty());
}

TEST_F(TransferTest, TemporaryTargetsAndTheCacheKey)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/img.png", "PNGDATA");
    nginx->writeFile("/doc.txt", "text body");

    // "fileCache", whatever its value: the temporary file named after the taskId.
    auto reply = haul({ { "fileCache", false } }, "42", nginx->url("/img.png"));
    // No appendExt was given, so the temporary name has no extension.
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath("42") }));
    EXPECT_EQ(readBytes(tempPath("42")), "PNGDATA");

    // "appendExt" names the extension.
    reply = haul({ { "fileCache", true }, { "appendExt", "png" } }, "43", nginx->url("/img.png"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath("43", "png") }));

    // "auto" with a binary type: the taskId's file with an empty extension, even with "path".
    reply = haul({ { "auto", Value() }, { "path", path("ignored") } }, "44", nginx->url("/img.png"));
    // An empty extension ends the name in a bare dot, e.g. HaulixTmp_44.
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath("44", "") }));
    EXPECT_FALSE(fs::exists(path("ignored")));
    // ... but a text stays in memory.
    reply = haul({ { "auto", true } }, "45", nginx->url("/doc.txt"));
    // doc.txt is served as text, so "auto" keeps it in memory.
    EXPECT_EQ(reply, (Value::List { Value(), "utf8", "text body" }));

    // "binaryContentTypes": the first entry that matches sends it to the taskId's file; none
    // matching keeps it in memory with an empty respType.
    reply = haul({ { "binaryContentTypes", Value::list({ "", "IMAGE/", "image/png" }) } }, "46", nginx->url("/img.png"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath("46") }));
    // Sent to a file this way, the state still calls the type blob.
    EXPECT_EQ(eventsNamed("HaulixState", "46").at(0).body["respType"], Value("blob"));
    reply = haul({ { "binaryContentTypes", Value::list({ "application/pdf" }) } }, "47", nginx->url("/img.png"));
    EXPECT_EQ(reply, (Value::List { Value(), "utf8", "PNGDATA" }));
    // With no match, respType is an empty string, not text.
    EXPECT_EQ(eventsNamed("HaulixState", "47").at(0).body["respType"], Value(""));

    // "key": a fresh download goes to "path"; the cache test looks at md5(key)'s file, and a
    // hit answers at once with no event and no request.
    auto digest = nv::HaulixRequest::md5("edition-1");
    // The module's md5 must agree with the platform's hex MD5, since the cache file is named after
    // it.
    EXPECT_EQ(digest, platform::files::Digest::hex(platform::files::DigestAlgorithm::MD5, "edition-1"));
    reply = haul({ { "key", "edition-1" }, { "fileCache", true } }, "48", nginx->url("/img.png"));
    // The first haul with this key downloads into the temporary file named by the key's digest.
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath(digest) }));
    // Counting access-log lines before the second haul shows whether the hit sent a request.
    auto requestsBefore = nginx->accessLog().size();
    clearEvents();
    // A hit ignores this row's path option and answers with the cached file.
    reply = haul({ { "key", "edition-1" }, { "path", path("other") } }, "49", nginx->url("/img.png"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", tempPath(digest) }));
    // Not even a HaulixState event is sent for a hit.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(nginx->accessLog().size(), requestsBefore);

    // A taskId that is no file name: a target that cannot be prepared.
    reply = haul({ { "fileCache", true } }, "../escape", nginx->url("/img.png"));
    // ../escape would resolve to Documents/escape; the refusal keeps that path absent.
    ASSERT_EQ(reply.size(), 3u);
    // A refusal answers "Invalid argument" with null data.
    EXPECT_EQ(reply[0], Value("Invalid argument"));
    EXPECT_TRUE(reply[2].isNull());
    EXPECT_FALSE(fs::exists(home->home() / "Documents" / "escape"));
}

TEST_F(TransferTest, TemporaryNamesWithDotsAndSubfolders)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/edition.tar", "TARDATA");
    auto folder = home->home() / "Documents" / "Haulix_tmp";
    fs::create_directories(work / "outside");
    fs::create_directories(folder);
    // A symlink inside the temporary folder leads to work/outside, so a taskId going through it
    // would write outside that folder.
    fs::create_symlink(work / "outside", folder / "HaulixTmp_linked");
    struct Row {
        std::string taskId;
        Value::Map options;
        std::optional<std::string> expected; // the file written, none for a refused name
    };
    // Double dots inside a name are allowed; .. as a whole path part, in the taskId or in
    // appendExt, and a part that goes through the link are refused.
    for (const auto& row : std::vector<Row> {
             { "v1..2", { { "fileCache", true } }, tempPath("v1..2") },
             { "a..", { { "fileCache", true } }, tempPath("a..") },
             { "v3", { { "fileCache", true }, { "appendExt", "tar..gz" } }, tempPath("v3", "tar..gz") },
             // The subfolder is made as the file is written.
             { "edition/page-1", { { "fileCache", true } }, tempPath("edition/page-1") },
             { "edition/2024/page-2", { { "fileCache", true }, { "appendExt", "pdf" } }, tempPath("edition/2024/page-2", "pdf") },
             { "edition/../../escape", { { "fileCache", true } }, std::nullopt },
             { "v4", { { "fileCache", true }, { "appendExt", "../../escape" } }, std::nullopt },
             { "linked/escape", { { "fileCache", true } }, std::nullopt },
         }) {
        SCOPED_TRACE(row.taskId);
        auto reply = haul(row.options, row.taskId, nginx->url("/edition.tar"));
        ASSERT_EQ(reply.size(), 3u) << Value(reply).toJSONString();
        if (row.expected) {
            EXPECT_EQ(reply, (Value::List { Value(), "path", *row.expected }));
            EXPECT_EQ(readBytes(*row.expected), "TARDATA");
        } else {
            EXPECT_EQ(reply[0], Value("Invalid argument"));
            EXPECT_TRUE(reply[2].isNull());
        }
    }
    // The nested taskId left its subfolders in place.
    EXPECT_TRUE(fs::is_directory(folder / "HaulixTmp_edition/2024"));
    // No refused row wrote anywhere: neither escape target exists and the linked folder is still
    // empty.
    EXPECT_FALSE(fs::exists(home->home() / "Documents" / "escape"));
    EXPECT_FALSE(fs::exists(home->home() / "escape"));
    EXPECT_TRUE(fs::is_empty(work / "outside"));
}

TEST_F(TransferTest, AppendModeAndOverwrite)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/more.txt", "-more");
    auto plain = path("log.txt");
    writeBytes(plain, "start");

    // "overwrite" false: appended to the file named without "?append=true".
    auto reply = haul({ { "path", plain + "?append=true" }, { "overwrite", false } }, "a1", nginx->url("/more.txt"));
    // The "?append=true" suffix is stripped from the name and the body appended, e.g. "start" plus
    // "-more" gives "start-more".
    EXPECT_EQ(reply, (Value::List { Value(), "path", plain }));
    EXPECT_EQ(readBytes(plain), "start-more");

    // "overwrite" absent: the file whose name ends in "?append=true" is replaced.
    writeBytes(plain + "?append=true", "x");
    // Without overwrite set to false, the suffix stays part of the name: a file literally ending
    // in ?append=true is replaced and log.txt is left alone.
    reply = haul({ { "path", plain + "?append=true" } }, "a2", nginx->url("/more.txt"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", plain + "?append=true" }));
    EXPECT_EQ(readBytes(plain + "?append=true"), "-more");
    EXPECT_EQ(readBytes(plain), "start-more");

    // A failed append leaves the file as it was.
    reply = haul({ { "path", plain }, { "overwrite", false } }, "a3", nginx->url("/gone.txt"));
    // Here overwrite false appends to the plain name; the 404 must leave the file unchanged.
    EXPECT_EQ(reply, (Value::List { kHaulixErrorText, "path", plain }));
    EXPECT_EQ(readBytes(plain), "start-more");
}

TEST_F(TransferTest, RedirectsFollowedOrRefused)
{
    NginxOptions options;
    // A 302 then a 301 take /r1 to /final.txt; /tofile redirects to a file URL.
    options.redirects = { { "/r1", 302, "/r2" }, { "/r2", 301, "/final.txt" }, { "/tofile", 302, "file:///etc/hosts" } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/final.txt", "arrived");

    auto reply = haul({}, "r1", nginx->url("/r1"));
    EXPECT_EQ(reply.at(2), Value("arrived"));
    auto state = eventsNamed("HaulixState", "r1").at(0).body;
    // Every URL visited, first to last.
    EXPECT_EQ(state["redirects"], Value::list({ nginx->url("/r1"), nginx->url("/r2"), nginx->url("/final.txt") }));
    EXPECT_EQ(state["status"].asInteger(), 200);

    // With followRedirect false, the redirect response itself is the answer: no error, status 302,
    // one URL.
    reply = haul({ { "followRedirect", false } }, "r2", nginx->url("/r1"));
    EXPECT_TRUE(reply.at(0).isNull());
    state = eventsNamed("HaulixState", "r2").at(0).body;
    EXPECT_EQ(state["status"].asInteger(), 302);
    EXPECT_EQ(state["redirects"], Value::list({ nginx->url("/r1") }));

    // A redirect to a file URL is refused with "unsupported URL".
    reply = haul({}, "r3", nginx->url("/tofile"));
    EXPECT_EQ(reply.at(0), Value("unsupported URL"));
}

TEST_F(TransferTest, BadInputGetsAClearAnswer)
{
    // An unparsable URL.
    auto reply = haul({}, "bad1", "not a url");
    // An unparsable URL still answers in the three-argument shape, with empty utf8 data.
    EXPECT_EQ(reply, (Value::List { "unsupported URL", "utf8", "" }));
    // Header injection, a method that is no token: the build fails, one argument.
    reply = haul({}, "bad2", "http://127.0.0.1:1/", "GET", { { "X-A", "1\r\nX-B: 2" } });
    // The single-argument error text names the method, haul here and haulForm below.
    EXPECT_EQ(reply, (Value::List { "Haulix.haul failed to create request body" }));
    // haulForm's last argument is its list of form parts, empty here; the method "PO ST" holds a
    // space.
    reply = call("haulForm", { Value::Map(), "bad3", "PO ST", "http://127.0.0.1:1/", Value::Map(), Value::List() }).arguments();
    EXPECT_EQ(reply, (Value::List { "Haulix.haulForm failed to create request body" }));
    // A cancel of nothing still answers.
    EXPECT_EQ(call("cancelRequest", { "nobody" }).arguments(), (Value::List { Value(), "nobody" }));
}

TEST_F(TransferTest, ANonHTTPResponseLogsOopsAndSendsNoState)
{
    platform::core::LogCapture log;
    auto local = file("local.txt", "local bytes");
    // A file URL is read like any other, and its body comes back as utf8 text.
    auto reply = haul({}, "f1", "file://" + local);
    EXPECT_EQ(reply, (Value::List { Value(), "utf8", "local bytes" }));
    EXPECT_TRUE(log.contains("oops"));
    EXPECT_TRUE(eventsNamed("HaulixState").empty());
}

TEST_F(TransferTest, ProgressEventsFollowTheThrottle)
{
    NginxOptions options;
    // gzip on the server lets the text transfer below arrive without a known length.
    options.gzip = true;
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/big.bin", std::string(1 << 20, 'b'));
    nginx->writeFile("/big.txt", std::string(1 << 20, 't'));

    // None without a switch.
    haul({}, "p0", nginx->url("/big.bin"), "GET", { { "Accept-Encoding", "identity" } });
    // Accept-Encoding identity keeps the length known, so total can be checked.
    EXPECT_TRUE(eventsNamed("HaulixProgress", "p0").empty());

    // Switched on before the transfer exists: it waits for its own transfer.
    bridge->callMethod("Haulix", "enableProgressReport", { "p1", 0, 4 });
    // The switch made above is (taskId, interval 0, count 4) for p1, which has not started; the
    // unrelated transfer "other" runs first and must not take it.
    haul({}, "other", nginx->url("/big.bin"));
    haul({ { "path", path("big.bin") } }, "p1", nginx->url("/big.bin"), "GET", { { "Accept-Encoding", "identity" } });
    auto progress = eventsNamed("HaulixProgress", "p1");
    ASSERT_GE(progress.size(), 1u);
    // A count of 4 allows at most four events.
    ASSERT_LE(progress.size(), 4u);
    int64_t previous = 0;
    for (auto& event : progress) {
        // written and total arrive as decimal strings.
        auto written = std::stoll(*event.body["written"].asString());
        EXPECT_GT(written, previous);
        previous = written;
        EXPECT_EQ(event.body["total"], Value(std::to_string(1 << 20)));
    }
    // The last event of this file download has an empty chunk.
    EXPECT_EQ(progress.back().body["chunk"], Value(""));
    EXPECT_TRUE(eventsNamed("HaulixProgress", "other").empty());
    // The switch was used by its transfer, so none is left pending.
    EXPECT_EQ(nv::HaulixNetwork::sharedInstance()->pendingProgressCount(), 0u);

    // gzip: the length is unknown, "total" is "-1"; "increment" carries the text.
    bridge->callMethod("Haulix", "enableProgressReport", { "p2", 0, 0 });
    // "increment" puts the received text in each chunk; joined, the chunks must be non-empty and
    // hold only t's.
    auto reply = haul({ { "increment", true } }, "p2", nginx->url("/big.txt"), "GET", { { "Accept-Encoding", "gzip" } });
    progress = eventsNamed("HaulixProgress", "p2");
    ASSERT_GE(progress.size(), 1u);
    EXPECT_EQ(progress[0].body["total"], Value("-1"));
    std::string chunks;
    for (auto& event : progress)
        chunks += *event.body["chunk"].asString();
    EXPECT_GT(chunks.size(), 0u);
    EXPECT_EQ(chunks, std::string(chunks.size(), 't'));
}

TEST_F(TransferTest, UploadProgressAndAPutFromAFile)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    auto source = file("upload.bin", std::string(3 << 20, 'u'));
    // Upload progress has its own switch and its own event name, HaulixProgress-upload.
    bridge->callMethod("Haulix", "enableUploadProgressReport", { "u1", 0, 2 });
    auto reply = haul({}, "u1", nginx->url("/upload/u.bin"), "PUT", { { "Content-Type", "application/octet-stream" } },
        Value("Haulix-file://" + source));
    EXPECT_TRUE(reply.at(0).isNull()) << Value(reply).toJSONString();
    // The fixture stores the PUT body under its root, so the stored file must equal the source.
    EXPECT_EQ(readBytes(nginx->root() / "upload/u.bin"), readBytes(source));
    auto progress = eventsNamed("HaulixProgress-upload", "u1");
    ASSERT_GE(progress.size(), 1u);
    EXPECT_EQ(progress.back().body["total"], Value(std::to_string(3 << 20)));
    // An upload progress body holds exactly three entries.
    EXPECT_EQ(progress.back().body.asMap()->size(), 3u);
}

TEST_F(TransferTest, AServerPushSendsEachPartAndTheLastBeforeTheCallback)
{
    NginxOptions options;
    options.mixedReplace = { { "/push", "BOUND" } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    // Three parts split by the boundary BOUND, none with headers of its own.
    nginx->writeFile("/push", NginxFixture::mixedReplaceBody("BOUND", { { {}, "one" }, { {}, "two" }, { {}, "three" } }));
    auto reply = haul({}, "push", nginx->url("/push"));
    // The parts come only as events; the callback gets an empty utf8 body.
    EXPECT_EQ(reply, (Value::List { Value(), "utf8", "" }));
    auto pushes = eventsNamed("HaulixServerPush", "push");
    std::vector<std::string> chunks;
    for (auto& event : pushes)
        chunks.push_back(*platform::core::base64DecodeStrict(*event.body["chunk"].asString()));
    // Each chunk is base64 and must decode strictly.
    EXPECT_EQ(chunks, (std::vector<std::string> { "one", "two", "three" }));
    // One state event despite three parts.
    EXPECT_EQ(eventsNamed("HaulixState", "push").size(), 1u);
}

TEST_F(TransferTest, CancelsWhileBuildingWhileRunningAndOfOneTaskIdTwice)
{
    NginxOptions options;
    // The /slow/ rate limit keeps the 1 MiB transfer running long enough to be cancelled.
    options.rateLimits = { { "/slow/", 32 * 1024 } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/slow/file.bin", std::string(1 << 20, 's'));
    auto target = path("slow.bin");
    writeBytes(target, "old");

    // Cancelled right after the call: whether its request is still being built or already
    // running, it ends "task cancelled" and leaves the target alone.
    for (int i = 0; i < 20; ++i) {
        auto pending = startHaul({ { "path", target } }, "c", nginx->url("/slow/file.bin"));
        // Sent without waiting, right after the haul, so both calls are queued together.
        bridge->callMethod("Haulix", "cancelRequest", { "c" }, [](const MethodReply&) { });
        ASSERT_TRUE(waitFor([&] { return pending->done(); }));
        // A cancelled answer still names the target, with type path.
        EXPECT_EQ(pending->get(), (Value::List { "task cancelled", "path", target })) << i;
    }
    EXPECT_EQ(readBytes(target), "old");
    EXPECT_TRUE(partFiles(work).empty());

    // One taskId twice: a cancel reaches the second only.
    auto small = nginx->writeFile("/slow/small.bin", std::string(200 * 1024, 'x'));
    // The first transfer's state event is awaited, so it has its response before the second starts
    // under the same id.
    auto first = startHaul({}, "twice", nginx->url("/slow/small.bin"));
    ASSERT_TRUE(waitFor([&] { return !eventsNamed("HaulixState", "twice").empty(); }));
    auto second = startHaul({}, "twice", nginx->url("/slow/file.bin"));
    ASSERT_TRUE(waitFor([&] { return eventsNamed("HaulixState", "twice").size() == 2; }));
    // The cancel reaches only the latest transfer of that id; the first must finish with all 200
    // KiB.
    call("cancelRequest", { "twice" });
    ASSERT_TRUE(waitFor([&] { return first->done() && second->done(); }, test_support::kHangCap));
    EXPECT_EQ(second->get().at(0), Value("task cancelled"));
    EXPECT_TRUE(first->get().at(0).isNull());
    EXPECT_EQ(first->get().at(2).asString()->size(), 200u * 1024);
}

TEST_F(TransferTest, TwoHundredTransfersAtOnce)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    constexpr int count = 200;
    std::vector<std::shared_ptr<Pending>> pending;
    for (int i = 0; i < count; ++i) {
        nginx->writeFile("/many/" + std::to_string(i), std::string(16 * 1024, char('a' + i % 26)));
        // A switch per taskId with count 1, all made before any transfer starts, so 200 are
        // pending at once.
        bridge->callMethod("Haulix", "enableProgressReport", { "m" + std::to_string(i), 0, 1 });
    }
    // All 200 are started before any is awaited.
    for (int i = 0; i < count; ++i)
        pending.push_back(startHaul({}, "m" + std::to_string(i), nginx->url("/many/" + std::to_string(i))));
    ASSERT_TRUE(waitFor([&] {
        for (auto& p : pending) {
            if (!p->done())
                return false;
        }
        return true;
    }, test_support::kHangCap));
    // Each body is 16 KiB of one letter cycling from a to z, e.g. transfer 27 gets b's because 27
    // % 26 is 1.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(pending[i]->get(), (Value::List { Value(), "utf8", std::string(16 * 1024, char('a' + i % 26)) })) << i;
    // One state event per transfer, none lost or doubled.
    EXPECT_EQ(eventsNamed("HaulixState").size(), size_t(count));
    // Every pending switch was taken by its own transfer.
    EXPECT_EQ(nv::HaulixNetwork::sharedInstance()->pendingProgressCount(), 0u);
    // Every transfer is gone once its session let it go.
    EXPECT_TRUE(waitFor([] { return nv::HaulixNetwork::sharedInstance()->registeredCount() == 0; }, test_support::kHangCap));
}

TEST_F(TransferTest, PendingProgressWaitsForItsOwnTransferSixtySecondsAtMost)
{
    // A virtual clock lets the test pass the 60 s age without waiting for it.
    platform::core::ScopedVirtualClock clock;
    auto registry = nv::HaulixNetwork::sharedInstance();
    call("enableProgressReport", { "later", 100, 0 });
    // A download and an upload switch for a task that never starts count as two pending entries.
    call("enableUploadProgressReport", { "later", 100, 0 });
    EXPECT_EQ(registry->pendingProgressCount(), 2u);
    // Another registration leaves them alone (a cache hit registers too).
    fs::create_directories(home->home() / "Documents/Haulix_tmp");
    // With a file already cached under key k, the haul below is a hit and sends nothing to the
    // closed port.
    writeBytes(tempPath(nv::HaulixRequest::md5("k")), "cached");
    haul({ { "key", "k" }, { "fileCache", true } }, "first", "http://127.0.0.1:1/");
    EXPECT_EQ(registry->pendingProgressCount(), 2u);
    // After 61 s both old switches are past their 60 s.
    clock->advance(std::chrono::seconds(61));
    call("enableProgressReport", { "again", 100, 0 });
    // The new switch makes the registry drop both old ones and keep its own: 2 dropped, 1 added,
    // count 1.
    EXPECT_EQ(registry->pendingProgressCount(), 1u);
}

TEST_F(TransferTest, AFullDiskCancelsAndReportsTheFileError)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/big.bin", std::string(4 << 20, 'f'));
    auto target = path("full.bin");
    writeBytes(target, "old");

    // Writes past 1 MiB fail with EFBIG, as a full disk fails them with ENOSPC.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Writes past 1 MiB fail while the 4 MiB download is running.
    limited.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    platform::core::LogCapture log;
    // The limit and the signal are restored right after this haul, before any check that could
    // fail and return early.
    auto reply = haul({ { "path", target } }, "full", nginx->url("/big.bin"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    // The error text is the system's text for EFBIG.
    EXPECT_EQ(reply, (Value::List { "File too large", "path", target }));
    EXPECT_TRUE(log.contains("write file error"));
    // The failed write left the old file and no partial file beside it.
    EXPECT_EQ(readBytes(target), "old");
    EXPECT_TRUE(partFiles(work).empty());

    // A target that cannot be prepared at all: a file stands where its folder would be.
    auto blocked = file("blocker", "a file") + "/sub/x";
    reply = haul({ { "path", blocked } }, "unprepared", nginx->url("/big.bin"));
    EXPECT_EQ(reply, (Value::List { "Not a directory", "path", blocked }));
}

TEST_F(TransferTest, TheIndicatorCountsTheTransfersThatAskedForIt)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/a", "a");
    auto& app = platform::ui::Application::shared();
    // Starts hidden, so the checks see only what the transfers did.
    app.setNetworkActivityIndicatorVisible(false);
    haul({ { "indicator", true } }, "i1", nginx->url("/a"));
    // A finished transfer that asked for the indicator has hidden it again once the main loop has
    // run.
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
    // Shown while one runs; another without the option ending does not hide it.
    NginxOptions slow;
    slow.rateLimits = { { "/slow/", 16 * 1024 } };
    auto slowNginx = startNginx(slow);
    slowNginx->writeFile("/slow/b", std::string(64 * 1024, 'b'));
    // An indicator value of 1 counts as asking for it too.
    auto running = startHaul({ { "indicator", 1 } }, "i2", slowNginx->url("/slow/b"));
    ASSERT_TRUE(waitFor([&] { return app.isNetworkActivityIndicatorVisible(); }));
    // i3 did not ask, so its ending must not hide the indicator that i2 still holds.
    haul({}, "i3", nginx->url("/a"));
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
    ASSERT_TRUE(waitFor([&] { return running->done(); }));
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
}

TEST_F(TransferTest, AnUnreadableStoredRecordIsLoggedAndSetAsideTheOthersKept)
{
    // The registry keeps its table in background.json in this folder under the home.
    auto folder = home->home() / "Library/Application Support/Haulix";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string records;
        std::string expired;
        std::vector<std::string> keptExpired;
        const char* logged;
    };
    // Each row damages one part: a record without taskId, a destPath that is a number, an expired
    // entry that is a number; the readable parts must survive.
    const Case cases[] = {
        { "a record without its taskId", R"([{"task":1,"taskId":"a","destPath":null,"options":{}},{"task":2}])", R"(["e1"])", { "e1" },
            "Haulix: dropping an unreadable record of %s (bad records[1].taskId)" },
        { "a record whose path is no text", R"([{"task":3,"taskId":"c","destPath":5,"options":{}}])", R"(["e1","e2"])", { "e1", "e2" },
            "Haulix: dropping an unreadable record of %s (bad records[0].destPath)" },
        { "an expired entry that is no text", "[]", R"(["e1",7,"e3"])", { "e1", "e3" },
            "Haulix: ignoring the unreadable part of %s (bad expired[1])" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string contents = R"({"records":)" + c.records + R"(,"expired":)" + c.expired + "}";
        writeBytes(folder / "background.json", contents);
        // Removed first, so the check below sees this row's set-aside copy.
        fs::remove(folder / "background.json.unreadable");
        // A reset makes the registry read the file again.
        nv::HaulixNetwork::sharedInstance()->resetForTesting();
        platform::core::LogCapture log;
        // A bad record is dropped whole, while a bad expired entry is skipped alone, e.g.
        // ["e1",7,"e3"] keeps e1 and e3.
        EXPECT_EQ(nv::HaulixNetwork::sharedInstance()->expiredTaskIds(), c.keptExpired);
        std::string expected = c.logged;
        // The logged text holds the table's full path in place of %s.
        expected.replace(expected.find("%s"), 2, (folder / "background.json").string());
        EXPECT_TRUE(log.contains(expected)) << ::testing::PrintToString(log.lines());
        // The original bytes are copied aside unchanged.
        EXPECT_EQ(readBytes(folder / "background.json.unreadable"), contents) << "kept for a look";
    }
}

TEST_F(TransferTest, ExpiredTransfersAreReportedThenForgotten)
{
    // Kept on disk by the registry: a later process reports them.
    auto folder = home->home() / "Library/Application Support/Haulix";
    fs::create_directories(folder);
    writeBytes(folder / "background.json", R"({"records":[],"expired":["e1","e2"]})");
    nv::HaulixNetwork::sharedInstance()->resetForTesting();

    std::atomic<bool> called { false };
    // The callback is only noted; the test waits on the events instead.
    bridge->callMethod("Haulix", "emitExpiredEvent", {}, [&](const MethodReply&) { called = true; });
    // One HaulixExpire event per stored id, in table order.
    ASSERT_TRUE(waitFor([&] { return eventsNamed("HaulixExpire").size() == 2; }));
    auto expired = eventsNamed("HaulixExpire");
    EXPECT_EQ(expired[0].body, Value::map({ { "taskId", "e1" } }));
    EXPECT_EQ(expired[1].body, Value::map({ { "taskId", "e2" } }));
    EXPECT_TRUE(nv::HaulixNetwork::sharedInstance()->expiredTaskIds().empty());
    // Reported ids are also cleared from the stored table.
    EXPECT_NE(readBytes(folder / "background.json").find("\"expired\":[]"), std::string::npos);

    // An empty table sends nothing; the callback is never called.
    clearEvents();
    // Answered calls before and after the emitExpiredEvent call make the checks run after it has
    // been handled.
    call("getEnvironmentDirs", {});
    bridge->callMethod("Haulix", "emitExpiredEvent", {}, [&](const MethodReply&) { called = true; });
    call("getEnvironmentDirs", {});
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(called);
}

TEST_F(TransferTest, TheBackgroundCompletionHandlerIsCalledOnceOnTheMainQueue)
{
    auto registry = nv::HaulixNetwork::sharedInstance();
    int calls = 0;
    bool onMain = false;
    // The handler records how often it runs and whether it ran on the main thread.
    nv::Haulix::setBackgroundCompletionHandler([&] {
        ++calls;
        onMain = platform::core::isMainThread();
    });
    EXPECT_TRUE(registry->hasBackgroundCompletionHandler());
    // The test needs an existing background session to signal on.
    ASSERT_TRUE(registry->existingBackgroundURLSession());
    platform::core::LogCapture log;
    auto session = registry->existingBackgroundURLSession();
    // Signalled twice: the handler must run once, while the log line appears once per signal.
    registry->URLSessionDidFinishEventsForBackgroundURLSession(*session);
    registry->URLSessionDidFinishEventsForBackgroundURLSession(*session);
    // The handler only runs once the main loop turns, hence this drain before the checks.
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(registry->hasBackgroundCompletionHandler());
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sess done in background"), 2);
}

TEST_F(TransferTest, ProgressPrecedesTheCallbackAndEndsWithTheLastTotals)
{
    NginxOptions options;
    options.gzip = true;
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    const int64_t size = 4 << 20;
    nginx->writeFile("/big.bin", std::string(size, 'b'));
    nginx->writeFile("/big.txt", std::string(size, 't'));
    // The clock stands still: every block after the first report comes within its interval.
    platform::core::ScopedVirtualClock clock;

    struct Row {
        std::string label;
        Value::Map options;
        std::string url;
        Value::Map headers;
        double interval;
        double count;
        std::string total;
        bool chunk;
    };
    // total is the last total expected, as a string; chunk says whether progress bodies hold a
    // chunk entry, which the background download's do not.
    const std::vector<Row> rows = {
        { "time only: the first block reports, the last totals come at the end", {}, "/big.bin", { { "Accept-Encoding", "identity" } },
            1000, 0, std::to_string(size), true },
        { "by count: a quarter reports, the last totals come at the end", {}, "/big.bin", { { "Accept-Encoding", "identity" } }, 1000, 4,
            std::to_string(size), true },
        { "unknown length", { { "increment", true } }, "/big.txt", { { "Accept-Encoding", "gzip" } }, 1000, 0, "-1", true },
        { "to a file", { { "path", path("progress.bin") } }, "/big.bin", { { "Accept-Encoding", "identity" } }, 1000, 4,
            std::to_string(size), true },
        { "a background download", { { "IOSBackgroundDownloadTask", true }, { "path", path("progress-bg.bin") } }, "/big.bin",
            { { "Accept-Encoding", "identity" } }, 1000, 4, std::to_string(size), false },
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto taskId = "last-" + std::to_string(++number);
        // The switch and the haul both go through the script, so the callback and the progress
        // events land in one ordered array.
        scriptHaul(taskId, row.options, nginx->url(row.url), row.headers, row.interval, row.count);
        ASSERT_TRUE(waitFor([&] { return !eventsNamed("callback", taskId).empty(); }, std::chrono::seconds(120)));
        // Whatever the transfer still had to send has been sent once it is let go.
        ASSERT_TRUE(waitFor([] { return nv::HaulixNetwork::sharedInstance()->registeredCount() == 0; }, std::chrono::seconds(120)));
        auto sequence = eventsOf(taskId);
        ASSERT_FALSE(sequence.empty());
        // The callback must come after every progress event of its task.
        EXPECT_EQ(sequence.back().name, "callback");
        auto* answer = sequence.back().body["answer"].asList();
        ASSERT_TRUE(answer && !answer->empty());
        EXPECT_TRUE(answer->front().isNull()) << sequence.back().body.toJSONString();
        std::vector<Event> progress;
        for (auto& event : sequence) {
            if (event.name == "HaulixProgress")
                progress.push_back(event);
        }
        ASSERT_GE(progress.size(), 1u);
        auto written = std::stoll(*progress.back().body["written"].asString());
        if (row.total == "-1")
            EXPECT_EQ(written, size);
        else
            EXPECT_EQ(progress.back().body["written"].toJSONString(), Value(row.total).toJSONString());
        // Compared as JSON, so the string form of total is checked; for the unknown length,
        // written ends at the full 4 << 20 = 4194304 bytes while total stays "-1".
        EXPECT_EQ(progress.back().body["total"].toJSONString(), Value(row.total).toJSONString());
        // find gives null when the body has no chunk entry.
        EXPECT_EQ(progress.back().body.find("chunk") != nullptr, row.chunk);
        int64_t previous = 0;
        for (auto& event : progress) {
            auto at = std::stoll(*event.body["written"].asString());
            EXPECT_GT(at, previous);
            previous = at;
        }
    }
}

TEST_F(TransferTest, ASwitchMadeBeforeItsTransferCountsWhenTheTaskEndsBeforeItsStartReturns)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/race.bin", std::string(1 << 20, 'r'));
    auto registry = nv::HaulixNetwork::sharedInstance();
    // The start of "race" returns only once its transfer has called back: every callback of
    // its task comes before the send operation goes on.
    auto answered = std::make_shared<std::promise<void>>();
    auto answer = answered->get_future().share();
    // Other taskIds pass straight through; for race the 120 s wait is only a cap, and the
    // callback's promise ends it sooner.
    registry->setTransferStartedHookForTesting([answer](const std::string& taskId) {
        if (taskId == "race")
            answer.wait_for(std::chrono::seconds(120));
    });
    // The switch is made before haul, so it is still pending when the task ends.
    bridge->callMethod("Haulix", "enableProgressReport", { "race", 0, 0 });
    std::mutex mutex;
    Value::List arguments;
    bridge->callMethod("Haulix", "haul", { Value(Value::Map()), "race", "GET", nginx->url("/race.bin"), Value(Value::Map()), Value() },
        [&, answered](const MethodReply& reply) {
            {
                std::lock_guard lock(mutex);
                arguments = reply.arguments;
            }
            // Fulfils the promise the hook waits on, which lets race's start return.
            answered->set_value();
        });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_TRUE(waitFor([&] { return registry->registeredCount() == 0; }, std::chrono::seconds(120)));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(arguments.at(0).isNull()) << Value(arguments).toJSONString();
    }
    auto progress = eventsNamed("HaulixProgress", "race");
    ASSERT_GE(progress.size(), 1u);
    // The last progress event still reports the full 1 MiB.
    EXPECT_EQ(progress.back().body["written"].toJSONString(), Value(std::to_string(1 << 20)).toJSONString());
    // The pending switch was used, not left behind.
    EXPECT_EQ(registry->pendingProgressCount(), 0u);
}

TEST_F(TransferTest, PendingProgressLivesWhileItsRequestIsBuiltThenSixtySeconds)
{
    platform::core::ScopedVirtualClock clock;
    auto registry = nv::HaulixNetwork::sharedInstance();
    // Each switch for another taskId makes the registry look at the pending ones' age.
    int others = 0;
    // Each look adds one fresh switch that is itself pending and counted.
    auto look = [&] {
        call("enableProgressReport", { "look-" + std::to_string(++others), 100, 0 });
        return registry->pendingProgressCount();
    };

    auto build = registry->beginBuild("slow");
    call("enableProgressReport", { "slow", 100, 0 });
    call("enableUploadProgressReport", { "slow", 100, 0 });
    EXPECT_EQ(registry->pendingProgressCount(), 2u);
    clock->advance(std::chrono::minutes(10));
    // Both kept while the body is built; the earlier look's switch is older than 60 s.
    EXPECT_EQ(look(), 3u);
    clock->advance(std::chrono::minutes(10));
    // At 20 minutes, look-1 is dropped and look-2 added, beside the two slow switches: still 3.
    EXPECT_EQ(look(), 3u);
    // The build failed: the 60 s start now.
    registry->buildFailed("slow", build);
    clock->advance(std::chrono::seconds(59));
    // 59 s after the failed build, the two slow switches and look-2 are kept beside the new
    // look-3: 4.
    EXPECT_EQ(look(), 4u);
    clock->advance(std::chrono::seconds(2));
    // At 61 s, the slow switches and look-2 are dropped; look-3 and look-4 remain: 2.
    EXPECT_EQ(look(), 2u);

    // Two builds of one taskId: the switch lives until the last has ended.
    auto first = registry->beginBuild("twice");
    auto second = registry->beginBuild("twice");
    call("enableProgressReport", { "twice", 100, 0 });
    clock->advance(std::chrono::seconds(61));
    // twice is kept while both builds run, and only the new look survives beside it: 2.
    EXPECT_EQ(look(), 2u);
    registry->buildFailed("twice", first);
    clock->advance(std::chrono::seconds(61));
    // The second build still runs, so twice is kept; the older look is dropped: 2.
    EXPECT_EQ(look(), 2u);
    registry->buildFailed("twice", second);
    clock->advance(std::chrono::seconds(61));
    // 61 s after the last build failed, twice is dropped too; only the newest look is left: 1.
    EXPECT_EQ(look(), 1u);
}

TEST_F(TransferTest, TheStartUpReportSendsEachExpiredTransferOnce)
{
    // The module reports at start-up through the key window's script root: a new bridge
    // shown by the key window, over a table that an earlier process left.
    stopBridge();
    auto folder = home->home() / "Library/Application Support/Haulix";
    fs::create_directories(folder);
    writeBytes(folder / "background.json", R"({"records":[],"expired":["x1","x2"]})");
    auto registry = nv::HaulixNetwork::sharedInstance();
    registry->resetForTesting();
    platform::core::LogCapture log;
    // The new bridge starts only after the table is written and the registry reset, so its
    // start-up report reads x1 and x2.
    startBridge();
    listen();
    // Registers an empty component, so the root view has something to run.
    ASSERT_TRUE(bridge->evaluateScriptAndWait("AppRegistry.registerComponent('HaulixRoot', () => {})").ok());
    auto controller = std::make_shared<platform::ui::ViewController>();
    controller->setView(platform::runtime::RootView::create(bridge, "HaulixRoot"));
    auto window = std::make_shared<platform::ui::Window>();
    window->setRootViewController(controller);
    // Making the window key gives the module the script root it reports through.
    window->makeKeyAndVisible();

    ASSERT_TRUE(waitFor([&] { return eventsNamed("HaulixExpire").size() == 2; }, std::chrono::seconds(120)));
    EXPECT_TRUE(registry->expiredTaskIds().empty());
    EXPECT_NE(readBytes(folder / "background.json").find("\"expired\":[]"), std::string::npos);

    // The script asks as well, from JavaScript and natively: nothing is reported twice, and
    // the callback that by design is never called raises no warning.
    ASSERT_TRUE(bridge->evaluateScriptAndWait("NativeModules.Haulix.emitExpiredEvent(() => __events.push({ name: 'called' }))").ok());
    bool called = false;
    bridge->callMethod("Haulix", "emitExpiredEvent", {}, [&](const MethodReply&) { called = true; });
    // An answered call after them, then a drain, so both requests have been handled before the
    // checks.
    call("getEnvironmentDirs", {});
    platform::core::MainRunLoop::runUntilIdle();
    auto expired = eventsNamed("HaulixExpire");
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].body, Value::map({ { "taskId", "x1" } }));
    EXPECT_EQ(expired[1].body, Value::map({ { "taskId", "x2" } }));
    EXPECT_TRUE(eventsNamed("called").empty());
    EXPECT_FALSE(called);
    for (auto& line : log.lines())
        EXPECT_EQ(line.find("let go of its callback"), std::string::npos) << line;

    // The window and controller are released before the application is reset.
    window.reset();
    controller.reset();
    platform::ui::Application::shared().resetForTesting();
}

TEST_F(TransferTest, WithoutAScriptRootTheStartUpReportKeepsTheExpiredTransfers)
{
    stopBridge();
    auto folder = home->home() / "Library/Application Support/Haulix";
    fs::create_directories(folder);
    writeBytes(folder / "background.json", R"({"records":[],"expired":["y1"]})");
    auto registry = nv::HaulixNetwork::sharedInstance();
    registry->resetForTesting();
    // A reset application has no key window, so the start-up report finds no script root.
    platform::ui::Application::shared().resetForTesting();
    startBridge();
    listen();
    // The start-up report has run (on the main queue) and found no script root.
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(registry->expiredTaskIds(), (std::vector<std::string> { "y1" }));
    call("getEnvironmentDirs", {});
    // No callback is given; the event still goes out.
    bridge->callMethod("Haulix", "emitExpiredEvent", {});
    call("getEnvironmentDirs", {});
    auto expired = eventsNamed("HaulixExpire");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].body, Value::map({ { "taskId", "y1" } }));
    // Once reported on request, the id is forgotten.
    EXPECT_TRUE(registry->expiredTaskIds().empty());
}

TEST_F(TransferTest, CancelTasksBeforeAnyBackgroundDownloadDoesNothing)
{
    // A registry whose process made no background download: no session is made for it.
    auto fresh = std::make_shared<nv::HaulixNetwork>();
    // A separate registry, not the shared one, made and dropped within the test.
    fresh->cancelBackgroundDownloadTasks();
    EXPECT_FALSE(fresh->existingBackgroundURLSession());

    // Through the module, with no background download running: the transfers that run, and
    // those that start afterwards, are left alone.
    NginxOptions slow;
    slow.rateLimits = { { "/slow/", 64 * 1024 } };
    auto nginx = startNginx(slow);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/slow/data.bin", std::string(128 * 1024, 'd'));
    nginx->writeFile("/bg.bin", std::string(100000, 'g'));
    auto running = startHaul({}, "data", nginx->url("/slow/data.bin"));
    ASSERT_TRUE(waitFor([&] { return !eventsNamed("HaulixState", "data").empty(); }, std::chrono::seconds(120)));
    // With no background download, cancelTasks leaves the running data transfer alone; it must
    // finish with all 128 KiB.
    call("cancelTasks", {});
    ASSERT_TRUE(waitFor([&] { return running->done(); }, std::chrono::seconds(120)));
    EXPECT_EQ(running->get(), (Value::List { Value(), "utf8", std::string(128 * 1024, 'd') }));
    // A background download started after cancelTasks runs normally.
    auto reply = haul({ { "IOSBackgroundDownloadTask", true }, { "path", path("after.bin") } }, "after", nginx->url("/bg.bin"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", path("after.bin") }));
    EXPECT_EQ(readBytes(path("after.bin")), std::string(100000, 'g'));
}

TEST_F(TransferTest, AFinishedDownloadThatCannotBeMovedIntoPlaceIsAnError)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/bg.bin", std::string(100000, 'g'));
    auto folderTarget = path("a-folder");
    // A folder with content stands at the target, so the finished file cannot be moved there.
    fs::create_directories(folderTarget + "/inside");
    auto blocked = file("blocker", "a file") + "/sub/x.bin";
    struct Row {
        std::string label;
        std::string target;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        { "a folder stands at the target", folderTarget, [&] { EXPECT_TRUE(fs::is_directory(folderTarget + "/inside")); } },
        { "a file stands where the target's folder would be", blocked, [&] { EXPECT_EQ(readBytes(path("blocker")), "a file"); } },
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto taskId = "unmovable-" + std::to_string(++number);
        auto reply = haul({ { "IOSBackgroundDownloadTask", true }, { "path", row.target } }, taskId, nginx->url("/bg.bin"));
        ASSERT_EQ(reply.size(), 3u);
        ASSERT_TRUE(reply[0].asString()) << Value(reply).toJSONString();
        EXPECT_FALSE(reply[0].asString()->empty());
        EXPECT_EQ(reply[1], Value("path"));
        EXPECT_EQ(reply[2], Value(row.target));
        auto states = eventsNamed("HaulixState", taskId);
        ASSERT_EQ(states.size(), 1u);
        // A download that cannot be moved into place is reported with status 404.
        EXPECT_EQ(states[0].body["status"].asInteger(), 404);
        // The obstacle must be left as it was.
        row.check();
    }
}

TEST(HaulixUTF8, AnIncompleteCharacterWaitsForTheNextBlock)
{
    struct Row {
        std::vector<std::string> blocks;
        std::vector<std::string> texts;
    };
    // Each row gives the blocks fed to one decoder and the text expected from each call; bytes of
    // an unfinished character are held back and put in front of the next block's output, e.g. the
    // second row returns "h" first and the held byte with the rest second.
    std::vector<Row> rows = {
        { { "ab", "cd" }, { "ab", "cd" } },
        { { "h\xC3", "\xA9llo" }, { "h", "\xC3\xA9llo" } },
        { { "\xE2\x82", "\xAC!" }, { "", "\xE2\x82\xAC!" } },
        { { "\xF0\x9F", "\x98", "\x80" }, { "", "", "\xF0\x9F\x98\x80" } },
        // Bytes that can never become a character are replaced at once.
        { { "a\xFF", "b" }, { "a\xEF\xBF\xBD", "b" } },
        { { "a\xE0\x80", "b" }, { "a\xEF\xBF\xBD\xEF\xBF\xBD", "b" } },
        // A carried lead byte that the next block does not continue.
        { { "a\xC3", "b" }, { "a", "\xEF\xBF\xBD" "b" } },
    };
    for (const auto& row : rows) {
        // A fresh decoder per row, so no held bytes cross from one row to the next.
        nv::haulix::IncrementalUTF8Decoder decoder;
        std::vector<std::string> texts;
        for (const auto& block : row.blocks)
            texts.push_back(decoder.decode(block));
        // Prints the row's index on failure.
        EXPECT_EQ(texts, row.texts) << "row " << (&row - rows.data());
    }
}

}

namespace {

using namespace haulix_test;
using test_support::NginxOptions;

TEST_F(HaulixTransferTest, BackgroundDownloadsReportThroughTheRegistry)
{
    NginxOptions options;
    options.rateLimits = { { "/slow/", 32 * 1024 } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/bg.pdf", std::string(100000, 'g'));
    nginx->writeFile("/slow/bg.pdf", std::string(1 << 20, 's'));
    auto target = path("bg.pdf");
    writeBytes(target, "old");
    auto registry = nv::HaulixNetwork::sharedInstance();

    // Success replaces the file; the download form of the state has no respType; progress
    // events carry no chunk.
    call("enableProgressReport", { "bg1", 0, 0 });
    // The switch was made through call, so it is registered before the haul starts.
    auto reply = haul({ { "IOSBackgroundDownloadTask", true }, { "path", target } }, "bg1", nginx->url("/bg.pdf"));
    EXPECT_EQ(reply, (Value::List { Value(), "path", target }));
    EXPECT_EQ(readBytes(target), std::string(100000, 'g'));
    auto states = eventsNamed("HaulixState", "bg1");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].body["status"].asInteger(), 200);
    // find gives null: the background form of the state has no respType entry.
    EXPECT_EQ(states[0].body.find("respType"), nullptr);
    EXPECT_EQ(states[0].body["state"], Value("2"));
    auto progress = eventsNamed("HaulixProgress", "bg1");
    ASSERT_GE(progress.size(), 1u);
    // Three entries, with no chunk.
    EXPECT_EQ(progress.back().body.asMap()->size(), 3u);
    EXPECT_EQ(progress.back().body["total"], Value("100000"));

    // Another status: E's text, the old file kept.
    writeBytes(target, "old");
    reply = haul({ { "IOSBackgroundDownloadTask", true }, { "path", target } }, "bg2", nginx->url("/none.pdf"));
    EXPECT_EQ(reply, (Value::List { kHaulixErrorText, "path", target }));
    EXPECT_EQ(readBytes(target), "old");
    EXPECT_EQ(eventsNamed("HaulixState", "bg2").at(0).body["status"].asInteger(), 404);

    // No target: E's text and 404.
    reply = haul({ { "IOSBackgroundDownloadTask", true } }, "bg3", nginx->url("/bg.pdf"));
    // With no path, the callback's data is null.
    EXPECT_EQ(reply, (Value::List { kHaulixErrorText, "path", Value() }));
    EXPECT_EQ(eventsNamed("HaulixState", "bg3").at(0).body["status"].asInteger(), 404);

    // A running download is recorded on disk and owned by the task table; cancelTasks ends it.
    auto running = startHaul({ { "IOSBackgroundDownloadTask", true }, { "path", target }, { "timeout", 60000 } }, "bgslow",
        nginx->url("/slow/bg.pdf"));
    // bgslow's 60000 ms timeout keeps it from timing out before the cancel.
    auto store = home->home() / "Library/Application Support/Haulix/background.json";
    // The registry lets go of a transfer just after its callback: wait for that.
    EXPECT_TRUE(waitFor([&] { return readBytes(store).find("\"taskId\":\"bgslow\"") != std::string::npos; })) << readBytes(store);
    // The background session owns exactly this one task.
    EXPECT_TRUE(waitFor([&] { return registry->sessionTaskCount() == 1; }));
    call("cancelTasks", {});
    ASSERT_TRUE(waitFor([&] { return running->done(); }));
    EXPECT_EQ(running->get(), (Value::List { "task cancelled", "path", target }));
    EXPECT_EQ(eventsNamed("HaulixState", "bgslow").size(), 1u);
    EXPECT_EQ(readBytes(target), "old");
    // After the cancel, the session task and the stored record both go away.
    EXPECT_TRUE(waitFor([&] { return registry->sessionTaskCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return readBytes(store).find("bgslow") == std::string::npos; })) << readBytes(store);
}

TEST_F(HaulixTransferTest, ScriptDrivesTransfersEndToEnd)
{
    NginxOptions options;
    // /login sets the cookie session=abc and answers "welcome"; the script then reads /__cookie to
    // see what the next request carried.
    options.cookieLocations = { { "/login", { "session=abc; Path=/" }, "welcome" } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/edition/page1.pdf", std::string(50000, '1'));
    nginx->writeFile("/edition/page2.pdf", std::string(70000, '2'));
    auto folder = (home->home() / "Documents/edition").string();
    // The script downloads two pages with progress, logs every event, then checks a cookie
    // the server set came back.
    std::string script = R"(
        globalThis.__log = [];
        const H = NativeModules.Haulix;
        const base = ")" + nginx->baseUrl() + R"(";
        const folder = ")" + folder + R"(";
        const done = [];
        DeviceEvents.addListener("HaulixProgress", e => __log.push("progress " + e.taskId + " " + e.written + "/" + e.total));
        for (const page of ["page1", "page2"]) {
            H.enableProgressReport(page, 0, 2);
            H.haul({ path: folder + "/" + page + ".pdf" }, page, "GET", base + "/edition/" + page + ".pdf", {}, null,
                (error, type, data) => { __log.push("callback " + page + " " + error + " " + type + " " + data); done.push(page); });
        }
        H.haul({}, "login", "GET", base + "/login", {}, null, (error, type, data) => {
            H.haul({}, "echo", "GET", base + "/__cookie", {}, null, (e2, t2, d2) => { __log.push("cookie " + d2); });
        });
    )";
    // The base URL and folder are pasted into the script's string literals, so neither may hold a
    // double quote; the cookie read starts only in the login callback, after the cookie has been
    // set.
    auto result = bridge->evaluateScriptAndWait(script);
    ASSERT_TRUE(result.ok()) << result.error().description;
    // Returns the script's log as one JSON string, or an empty string if the read fails.
    auto logged = [&] {
        auto value = bridge->evaluateScriptAndWait("JSON.stringify(__log)").valueOr(Value());
        return value.asString() ? *value.asString() : std::string();
    };
    ASSERT_TRUE(waitFor([&] {
        auto log = logged();
        return log.find("callback page1") != std::string::npos && log.find("callback page2") != std::string::npos
            && log.find("cookie ") != std::string::npos;
    }));
    auto log = logged();
    EXPECT_NE(log.find("callback page1 null path " + folder + "/page1.pdf"), std::string::npos) << log;
    EXPECT_NE(log.find("callback page2 null path " + folder + "/page2.pdf"), std::string::npos) << log;
    // With count 2, the last progress event of page2 shows written equal to total.
    EXPECT_NE(log.find("progress page2 70000/70000"), std::string::npos) << log;
    EXPECT_NE(log.find("cookie session=abc"), std::string::npos) << log;
    EXPECT_EQ(readBytes(folder + "/page1.pdf"), std::string(50000, '1'));
    EXPECT_EQ(readBytes(folder + "/page2.pdf"), std::string(70000, '2'));
}

}

namespace {

using namespace haulix_test;
using test_support::NginxOptions;

// The app's side of a wake: hands the system's handler to Haulix, as the app delegate does.
class WakeDelegate final : public platform::ui::ApplicationDelegate {
public:
    // Records each wake's session identifier and wraps the system's completion, so the test can
    // count the calls and see their thread before passing each call on.
    void handleEventsForBackgroundURLSession(platform::ui::Application&, const std::string& identifier, std::function<void()> completion) override
    {
        identifiers.push_back(identifier);
        nv::Haulix::setBackgroundCompletionHandler([this, completion] {
            ++completions;
            completedOnMain = platform::core::isMainThread();
            completion();
        });
    }
    std::vector<std::string> identifiers;
    // Read by the test's wait loop and incremented by the handler.
    std::atomic<int> completions { 0 };
    bool completedOnMain { false };
};

TEST_F(HaulixTransferTest, ABackgroundDownloadFinishesWhileSuspendedAndWakesTheAppOnce)
{
    NginxOptions options;
    options.rateLimits = { { "/slow/", 128 * 1024 } };
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/slow/page.pdf", std::string(256 * 1024, 'w'));
    auto target = path("woken.pdf");

    auto& app = platform::ui::Application::shared();
    // A fresh application with this delegate is launched before the transfer starts.
    app.resetForTesting();
    auto delegate = std::make_shared<WakeDelegate>();
    app.setDelegate(delegate);
    app.finishLaunching();
    platform::core::LogCapture log;

    auto pending = startHaul({ { "IOSBackgroundDownloadTask", true }, { "path", target } }, "woken", nginx->url("/slow/page.pdf"));
    // The app is suspended only once the background session owns the task.
    ASSERT_TRUE(waitFor([&] { return nv::HaulixNetwork::sharedInstance()->sessionTaskCount() == 1; }));
    app.enterBackground();
    ASSERT_TRUE(app.isSuspended());
    // Cleared after suspension, so only what the wake delivers remains.
    clearEvents();

    ASSERT_TRUE(waitFor([&] { return pending->done() && delegate->completions == 1; }))
        << "answered " << pending->done() << ", wakes " << delegate->identifiers.size() << ", completions " << delegate->completions
        << ", tasks " << app.backgroundTaskCount() << ", suspended " << app.isSuspended();
    EXPECT_EQ(pending->get(), (Value::List { Value(), "path", target }));
    EXPECT_EQ(readBytes(target), std::string(256 * 1024, 'w'));
    // One wake, for the module's background session identifier.
    EXPECT_EQ(delegate->identifiers, std::vector<std::string> { "download.background.session" });
    EXPECT_TRUE(delegate->completedOnMain);
    EXPECT_TRUE(log.contains("sess done in background"));
    EXPECT_FALSE(nv::HaulixNetwork::sharedInstance()->hasBackgroundCompletionHandler());
    EXPECT_EQ(eventsNamed("HaulixState", "woken").size(), 1u);
    // The wake's background time ends with the completion: suspended again, then back.
    EXPECT_TRUE(waitFor([&] { return app.isSuspended(); }));
    app.enterForeground();
    EXPECT_FALSE(app.isSuspended());
    EXPECT_EQ(delegate->completions, 1);
    app.resetForTesting();
}

}

namespace {

using namespace haulix_test;
using test_support::CertificateKind;
using test_support::Fault;
using test_support::FaultKind;
using test_support::FaultServer;
using test_support::NginxOptions;

TEST_F(HaulixTransferTest, TheTimeoutOptionIsTheRequestTimeoutInMilliseconds)
{
    // The virtual clock drives the timeout: the 2000 ms pass only when the test advances them.
    platform::core::ScopedVirtualClock clock;
    FaultServer server;
    Fault stall;
    stall.kind = FaultKind::Stall;
    server.setDefaultFault(stall);
    for (bool background : { false, true }) {
        SCOPED_TRACE(background ? "background download" : "data task");
        std::string taskId = background ? "t-bg" : "t-data";
        auto pending = startHaul({ { "timeout", 2000 }, { "IOSBackgroundDownloadTask", background } }, taskId, server.url("/" + taskId));
        // A background download is expected to reach the server twice, a data task once.
        server.waitForRequests(background ? 2 : 1);
        // 1500 ms is still short of the 2000 ms timeout.
        clock->advance(std::chrono::milliseconds(1500));
        // 200 ms of real waiting confirms no answer arrived before the timeout.
        EXPECT_FALSE(waitFor([&] { return pending->done(); }, std::chrono::milliseconds(200)));
        // 1500 + 1000 = 2500 ms, past the 2000 ms timeout.
        clock->advance(std::chrono::milliseconds(1000));
        ASSERT_TRUE(waitFor([&] { return pending->done(); }));
        EXPECT_EQ(pending->get(), (Value::List { "The request timed out.", "utf8", "" }));
        // A download reports its state even when it fails: 404 without a response.
        EXPECT_EQ(eventsNamed("HaulixState", taskId).size(), background ? 1u : 0u);
    }
}

TEST_F(HaulixTransferTest, TrustyAcceptsACertificateThatFailsTheCheck)
{
    NginxOptions options;
    options.tls = CertificateKind::SelfSigned;
    auto nginx = startNginx(options);
    ASSERT_TRUE(nginx);
    nginx->writeFile("/secret.txt", "trusted anyway");
    auto reply = haul({}, "untrusted", nginx->url("/secret.txt"));
    ASSERT_EQ(reply.size(), 3u);
    // Without trusty, the self-signed certificate fails with the platform's message naming the
    // host.
    EXPECT_EQ(reply[0], Value("The certificate for this server is invalid. You might be connecting to a server that is pretending to be "
                              "\u201c127.0.0.1\u201d which could put your confidential information at risk."));
    // trusty accepts the certificate for this transfer only.
    reply = haul({ { "trusty", true } }, "trusted", nginx->url("/secret.txt"));
    EXPECT_EQ(reply, (Value::List { Value(), "utf8", "trusted anyway" }));
    // Trust belongs to the transfer that asked: the next one is checked again.
    reply = haul({}, "untrusted-again", nginx->url("/secret.txt"));
    EXPECT_FALSE(reply.at(0).isNull());
}

}

namespace {

using namespace haulix_test;

// A download that an earlier process started: its record is on disk, its task is the
// background session's. This process finishes it without a callback and reports it expired.
TEST_F(HaulixTransferTest, ADownloadOfAnEarlierProcessIsFinishedAndReportedAsExpired)
{
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    nginx->writeFile("/edition.pdf", std::string(80000, 'e'));
    auto target = path("edition.pdf");
    writeBytes(target, "old");
    auto registry = nv::HaulixNetwork::sharedInstance();
    platform::net::URLRequest request;
    request.url = nginx->url("/edition.pdf");
    // The task is made on the background session directly, not through haul, so no callback exists
    // for it.
    auto task = registry->backgroundURLSession()->downloadTaskWithRequest(request);

    auto store = home->home() / "Library/Application Support/Haulix/background.json";
    fs::create_directories(store.parent_path());
    // The record ties the session task's identifier to the taskId "earlier" and its target.
    Value record = Value::map({ { "task", static_cast<long long>(task->taskIdentifier()) }, { "taskId", "earlier" }, { "destPath", target },
        { "options", Value::map({ { "IOSBackgroundDownloadTask", true } }) } });
    writeBytes(store, Value::map({ { "records", Value::list({ record }) }, { "expired", Value::List() } }).toJSONString());
    // The reset reads the record; the event bridge lets its state event reach this script;
    // restoring hands the task to the registry.
    registry->resetForTesting();
    registry->setEventBridge(bridge);
    registry->restoreBackgroundTransfers();
    EXPECT_EQ(registry->sessionTaskCount(), 1u);

    // The task starts only now, after the registry has taken it over.
    task->resume();
    // With no callback to answer, the finished task's id is added to the expired list.
    ASSERT_TRUE(waitFor([&] { return registry->expiredTaskIds() == std::vector<std::string> { "earlier" }; }));
    EXPECT_EQ(readBytes(target), std::string(80000, 'e'));
    auto states = eventsNamed("HaulixState", "earlier");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].body["status"].asInteger(), 200);
    auto kept = Value::parseJSON(readBytes(store));
    ASSERT_TRUE(kept);
    // On disk the record is gone and "earlier" is listed as expired.
    EXPECT_EQ((*kept)["records"], Value(Value::List()));
    EXPECT_EQ((*kept)["expired"], Value::list({ "earlier" }));

    // Reported, then forgotten, by emitExpiredEvent.
    bridge->callMethod("Haulix", "emitExpiredEvent", {}, [](const MethodReply&) { });
    ASSERT_TRUE(waitFor([&] { return eventsNamed("HaulixExpire").size() == 1; }));
    EXPECT_EQ(eventsNamed("HaulixExpire")[0].body, Value::map({ { "taskId", "earlier" } }));
    EXPECT_TRUE(waitFor([&] { return registry->expiredTaskIds().empty(); }));
}

}
