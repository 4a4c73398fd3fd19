// Read streams and write streams through the bridge, with the events heard by a real
// JavaScript listener, pacing on the virtual clock.

#include "HaulixTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <cmath>
#include <fcntl.h>
#include <future>
#include <limits>
#include <regex>
#include <thread>

namespace {

using namespace haulix_test;
namespace core = platform::core;

// A one-character string holding a NUL byte, appended to paths and stream ids to build values with
// an embedded NUL.
const std::string nul(1, '\0');

// One event the script heard: the event name and its body.
struct Heard {
    // The listener's event name: a stream id, or "HaulixMessage" for warnings.
    std::string name;
    Value body;
    // Empty when the body has no string "event" field; kinds() prints "HaulixMessage" events as
    // "warn" and does not use this.
    std::string kind() const { return body["event"].asString() ? *body["event"].asString() : std::string(); }
};

// Every listener pushes [name, body] pairs into the one script array globalThis.heard. All events,
// of every stream and every warning, therefore keep a single arrival order, which heard() reads
// back.
class StreamTest : public HaulixTest {
protected:
    void SetUp() override
    {
        HaulixTest::SetUp();
        listen("HaulixMessage");
    }

    // Every later event named `name` is recorded, in arrival order with all others.
    void listen(const std::string& name)
    {
        // Only the first call creates the array; later calls add listeners that push into the same
        // array. The name goes in as a JSON string, so any id is quoted and escaped.
        auto result = bridge->evaluateScriptAndWait("globalThis.heard = globalThis.heard || []; DeviceEvents.addListener(" + Value(name).toJSONString()
            + ", body => heard.push([" + Value(name).toJSONString() + ", body]));");
        ASSERT_TRUE(result.ok()) << result.error().description;
    }

    std::vector<Heard> heard()
    {
        auto result = bridge->evaluateScriptAndWait("globalThis.heard");
        std::vector<Heard> events;
        // If the evaluation fails or the result is not a list, no events are returned and nothing
        // fails here.
        if (const auto* list = result.ok() ? result->asList() : nullptr) {
            for (const auto& item : *list)
                events.push_back({ *item.asList()->at(0).asString(), item.asList()->at(1) });
        }
        return events;
    }

    // The events of one stream (and the "HaulixMessage" warnings) heard so far.
    std::vector<Heard> heardFor(const std::string& streamId)
    {
        std::vector<Heard> events;
        for (auto& event : heard()) {
            if (event.name == streamId || event.name == "HaulixMessage")
                events.push_back(std::move(event));
        }
        return events;
    }

    // Arguments go in readStream's order: path, encoding, bufferSize, tick in milliseconds, stream
    // id. The listener is added before the call, so no event of the stream is missed. The method
    // returns nothing; every result arrives as an event.
    void readStream(Value path, Value encoding, int bufferSize, int tick, const std::string& streamId)
    {
        listen(streamId);
        auto reply = call("readStream", { std::move(path), std::move(encoding), bufferSize, tick, streamId });
        EXPECT_EQ(reply.reply.kind, MethodReply::Kind::Returned) << reply;
    }

    // Asked of the script, so that waiting does not copy every event heard each time.
    bool ended(const std::string& streamId)
    {
        auto result = bridge->evaluateScriptAndWait("heard.some(e => e[0] === " + Value(streamId).toJSONString() + " && e[1].event === 'end')");
        // A failed evaluation or any answer other than true counts as not ended, so a wait keeps
        // going until its cap.
        return result.valueOr(Value()) == Value(true);
    }

    // Reads a whole stream (no pacing) and returns its events.
    std::vector<Heard> readAll(Value path, Value encoding, int bufferSize, const std::string& streamId)
    {
        readStream(std::move(path), std::move(encoding), bufferSize, 0, streamId);
        // Waits on the main run loop for at most kHangCap. On a timeout the events heard so far
        // are still returned, so the later checks show what did come.
        EXPECT_TRUE(core::MainRunLoop::runUntil([&] { return ended(streamId); }, test_support::kHangCap)) << streamId << " never ended";
        return heardFor(streamId);
    }

    // Lets every queue involved run what is due: the method queue, the stream queue, the
    // script thread, and the main thread.
    void settle()
    {
        // Calls are queued on the method queue, so draining it first makes sure a request has been
        // handed on before the stream queue is drained.
        nv::Haulix::methodQueueInstance()->sync([] { });
        // Three rounds, so work that one queue passes on to another also runs, such as a chunk
        // read, delivered to the script and its next read queued. The virtual clock is not
        // advanced here, so a pending pause stays pending.
        for (int round = 0; round < 3; ++round) {
            nv::Haulix::readStreamQueue()->sync([] { });
            bridge->flush();
            core::MainRunLoop::runUntilIdle();
        }
    }

    // The same while the script thread is held: the stream's own queues only.
    void settleWithoutScript()
    {
        // Used while a task blocks the script thread: only the native queues are drained.
        nv::Haulix::methodQueueInstance()->sync([] { });
        for (int round = 0; round < 3; ++round)
            nv::Haulix::readStreamQueue()->sync([] { });
    }

    static std::vector<std::string> dataDetails(const std::vector<Heard>& events)
    {
        std::vector<std::string> details;
        for (const auto& event : events) {
            // Only data events with a string detail count; ascii chunks carry lists and are
            // skipped.
            if (event.kind() == "data" && event.body["detail"].asString())
                details.push_back(*event.body["detail"].asString());
        }
        return details;
    }

    static std::string joined(const std::vector<std::string>& parts)
    {
        std::string all;
        for (const auto& part : parts)
            all += part;
        return all;
    }

    static std::string kinds(const std::vector<Heard>& events)
    {
        std::string all;
        for (const auto& event : events)
            all += (all.empty() ? "" : " ") + (event.name == "HaulixMessage" ? "warn" : event.kind());
        return all;
    }

    Value callback(const std::string& method, Value::List arguments)
    {
        auto reply = call(method, std::move(arguments));
        // The callback's arguments come back as one list value, for example [null] or [code,
        // message].
        EXPECT_EQ(reply.reply.kind, MethodReply::Kind::Called) << method << " " << reply;
        return Value(reply.arguments());
    }

    std::string open(const std::string& target, Value encoding, bool append)
    {
        auto reply = callback("writeStream", { target, std::move(encoding), append });
        const auto* items = reply.asList();
        // A successful writeStream answers with three arguments whose third is the new stream id.
        // Any other answer, such as a refusal's [code, message], fails the test and yields an
        // empty id.
        if (!items || items->size() != 3 || !items->at(2).asString()) {
            ADD_FAILURE() << "writeStream " << target << ": " << reply.toJSONString();
            return {};
        }
        return *items->at(2).asString();
    }

    std::string text(size_t length, char fill = 'a') const { return std::string(length, fill); }
};

TEST_F(StreamTest, ChunkSizesFollowTheEncodingWhenBufferSizeIsZero)
{
    std::string bytes;
    // 10000 bytes cycling through a to z, so a misplaced or repeated chunk changes the joined
    // text.
    for (int i = 0; i < 10000; ++i)
        bytes.push_back(static_cast<char>('a' + i % 26));
    auto source = file("ten-thousand.txt", bytes);

    auto base64 = readAll(source, "base64", 0, "b64");
    auto chunks = dataDetails(base64);
    ASSERT_EQ(chunks.size(), 3u) << kinds(base64);
    std::vector<size_t> sizes;
    std::string decoded;
    for (const auto& chunk : chunks) {
        auto piece = core::base64DecodeStrict(chunk);
        ASSERT_TRUE(piece);
        sizes.push_back(piece->size());
        decoded += *piece;
    }
    // With bufferSize 0, base64 reads 4095 bytes a chunk: 10000 = 4095 + 4095 + 1810.
    EXPECT_EQ(sizes, (std::vector<size_t> { 4095, 4095, 1810 }));
    EXPECT_EQ(decoded, bytes);
    // 4095 is a multiple of three: the texts join into one valid base64 text.
    EXPECT_EQ(core::base64DecodeStrict(joined(chunks)), bytes);
    EXPECT_EQ(kinds(base64), "data data data end");
    // The end event carries an empty detail.
    EXPECT_EQ(base64.back().body, Value::map({ { "event", "end" }, { "detail", "" } }));

    auto utf8 = readAll(source, "UTF8", 0, "u8");
    std::vector<size_t> utf8Sizes;
    for (const auto& chunk : dataDetails(utf8))
        utf8Sizes.push_back(chunk.size());
    // UTF-8 reads 4096 bytes a chunk: 10000 = 4096 + 4096 + 1808.
    EXPECT_EQ(utf8Sizes, (std::vector<size_t> { 4096, 4096, 1808 }));
    EXPECT_EQ(joined(dataDetails(utf8)), bytes);
    EXPECT_EQ(kinds(utf8), "data data data end");
}

TEST_F(StreamTest, BufferSizesAreCappedAt16MiB)
{
    // Only the texts' lengths come back from the script: the chunks are large.
    ASSERT_TRUE(bridge->evaluateScriptAndWait(R"(
        globalThis.lengths = {};
        for (const id of ['capped64', 'capped8'])
            DeviceEvents.addListener(id, body => (lengths[id] = lengths[id] || []).push(body.event === 'data' ? body.detail.length : body.event));)")
                    .ok());
    // 16 MiB + 2 bytes, so each stream gives one capped chunk and a short one.
    auto source = file("large.txt", text((16 << 20) + 2, 'c'));
    call("readStream", { source, "base64", 1 << 30, 0, "capped64" });
    call("readStream", { source, "utf8", std::numeric_limits<int32_t>::max(), 0, "capped8" });
    // Streams run one after another, so capped8, requested second, ending means both have ended.
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return bridge->evaluateScriptAndWait("(lengths.capped8 || []).includes('end')").valueOr(Value()) == Value(true); },
        std::chrono::seconds(100)));
    // 16777215 bytes are 22369620 base64 characters; the 3 left over are 4.
    EXPECT_EQ(bridge->evaluateScriptAndWait("lengths.capped64").valueOr(Value()), Value::list({ 22369620, 4, "end" }));
    // UTF-8 takes the full 16777216 bytes; the 2 remaining bytes make the second chunk.
    EXPECT_EQ(bridge->evaluateScriptAndWait("lengths.capped8").valueOr(Value()), Value::list({ 16777216, 2, "end" }));
}

TEST_F(StreamTest, AsciiChunksAreSignedByteLists)
{
    // Bytes 0, 127, 128, 255 and 'A'; with bufferSize 3 they split 3 + 2.
    auto source = file("bytes.bin", std::string("\x00\x7f\x80\xff" "A", 5));
    auto events = readAll(source, "ascii", 3, "ascii");
    ASSERT_EQ(kinds(events), "data data end");
    // Bytes above 127 come back as signed 8-bit values: 128 is -128 and 255 is -1.
    EXPECT_EQ(events[0].body["detail"], Value::list({ 0, 127, -128 }));
    EXPECT_EQ(events[1].body["detail"], Value::list({ -1, 65 }));
    auto empty = readAll(file("empty", ""), "ascii", 0, "empty");
    // An empty file gives only the end event and no empty data chunk.
    EXPECT_EQ(kinds(empty), "end");
}

TEST_F(StreamTest, AMultiByteCharacterAtEveryOffsetAroundTheChunkEndArrivesWhole)
{
    // Each character at each offset from 4090 to 4100: the text joins to the file exactly
    // and no chunk fails to convert.
    std::vector<std::pair<std::string, std::string>> streams;
    int n = 0;
    // Three multi-byte sequences of different lengths. Each starts at every offset from 4090 to
    // 4100, across the 4096-byte chunk boundary, and appears once more at the file's end: 33
    // streams in all.
    for (const std::string character : { "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80" }) {
        for (size_t offset = 4090; offset <= 4100; ++offset) {
            auto bytes = text(offset) + character + text(300, 'b') + character;
            auto id = "mb" + std::to_string(n++);
            streams.emplace_back(id, bytes);
            listen(id);
            call("readStream", { file(id, bytes), "utf8", 0, 0, id });
        }
    }
    // Streams run in the order requested, so the last one ending means all 33 have ended.
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return ended(streams.back().first); }, test_support::kHangCap));
    for (const auto& [id, bytes] : streams) {
        SCOPED_TRACE(id);
        auto events = heardFor(id);
        // Warnings are dropped only for the text check; the error check below looks at both kinds
        // of event.
        std::vector<Heard> own;
        for (const auto& event : events) {
            if (event.name == id)
                own.push_back(event);
        }
        EXPECT_EQ(joined(dataDetails(own)), bytes);
        EXPECT_EQ(own.back().kind(), "end");
        for (const auto& event : events)
            EXPECT_NE(event.kind(), "error") << event.body.toJSONString();
    }
}

TEST_F(StreamTest, InvalidBytesGiveTheConversionEventsAndReadingGoesOn)
{
    auto message = std::string("Failed to convert data to 'UTF8' encoded string, this might due to the source data is not able to convert using this encoding. source = the bytes are not valid UTF-8");
    // Chunk 2 holds a stray continuation byte; the file ends inside a character.
    auto source = file("invalid.txt", "abcd" "ef\x80h" "ijkl" "\xE2\x82");
    auto events = readAll(source, "UTF8", 4, "bad");
    // Each chunk that fails to convert gives an error event without a code, then a "HaulixMessage"
    // warning with the same text, and reading goes on with the next chunk. The incomplete tail at
    // the end of the file fails in the same way.
    EXPECT_EQ(kinds(events), "data error warn data error warn end");
    EXPECT_EQ(events[0].body["detail"], Value("abcd"));
    EXPECT_EQ(events[1].body, Value::map({ { "event", "error" }, { "detail", message } })) << "no code";
    EXPECT_EQ(events[2].body, Value::map({ { "event", "warn" }, { "detail", message } }));
    EXPECT_EQ(events[3].body["detail"], Value("ijkl"));
    EXPECT_EQ(events[4].body, Value::map({ { "event", "error" }, { "detail", message } }));
}

TEST_F(StreamTest, FailuresAreEventsFollowedByEnd)
{
    fs::create_directory(work / "folder");
    auto pipe = fifo("fifo");
    auto plain = file("plain.txt", "plain");
    struct Row {
        std::string label;
        Value path, encoding;
        int bufferSize;
        std::string code, detail;
    };
    // Each refusal, whether of an argument, a URI, a file type or a missing file, arrives as one
    // error event with code and detail, followed by end; no data is read.
    for (const auto& row : std::vector<Row> {
             { "missing", path("missing"), "utf8", 0, "ENOENT", "File does not exist at path " + path("missing") },
             { "no resource", "bundle-assets://none.txt", "utf8", 0, "EINVAL", "Unable to resolve URI" },
             { "no asset", "assets-library://asset/asset.JPG?id=NOPE&ext=JPG", "utf8", 0, "EINVAL", "Unable to resolve URI" },
             { "folder", path("folder"), "utf8", 0, "EISDIR", "Expecting a file but '" + path("folder") + "' is a directory" },
             { "fifo", pipe, "utf8", 0, "EINVAL", "Expecting a file but '" + pipe + "' is not a regular file" },
             { "device", "/dev/zero", "base64", 0, "EINVAL", "Expecting a file but '/dev/zero' is not a regular file" },
             { "unknown encoding", plain, "latin1", 0, "EINVAL", "Invalid encoding 'latin1', must be one of utf8, base64, ascii" },
             { "absent encoding", plain, Value(), 0, "EINVAL", "Invalid encoding '(null)', must be one of utf8, base64, ascii" },
             { "negative bufferSize", plain, "utf8", -1, "EINVAL", "Invalid argument 'bufferSize'" },
             { "absent path", Value(), "utf8", 0, "EINVAL", "Invalid argument 'path'" },
             { "NUL in path", plain + nul + "x", "utf8", 0, "EINVAL", "Invalid argument 'path'" },
         }) {
        SCOPED_TRACE(row.label);
        auto id = "fail-" + row.label;
        auto events = readAll(row.path, row.encoding, row.bufferSize, id);
        ASSERT_EQ(kinds(events), "error end");
        EXPECT_EQ(events[0].body, Value::map({ { "event", "error" }, { "code", row.code }, { "detail", row.detail } }));
    }
}

TEST_F(StreamTest, ResourcesAndAssetsStream)
{
    // A bundle resource read in 5-byte chunks joins back into its text.
    auto resource = this->resource("docs/readme.txt", "from the bundle");
    EXPECT_EQ(joined(dataDetails(readAll(resource, "utf8", 5, "resource"))), "from the bundle");
    std::string photo;
    // 70000 bytes of i*7 cut to one byte each, more than one default base64 chunk.
    for (int i = 0; i < 70000; ++i)
        photo.push_back(static_cast<char>(i * 7));
    auto asset = this->asset("PHOTO-STREAM", photo);
    auto events = readAll(asset, "base64", 0, "asset");
    std::string decoded;
    for (const auto& chunk : dataDetails(events))
        decoded += core::base64DecodeStrict(chunk).value_or("?");
    EXPECT_EQ(decoded, photo);
    EXPECT_EQ(events.back().kind(), "end");
}

TEST_F(StreamTest, TickPausesAfterEveryChunkOnTheProcessClock)
{
    // Pauses are measured on the virtual clock, so time moves only when the test advances it.
    core::ScopedVirtualClock clock;
    // 10 bytes in 4-byte chunks give 0123, 4567 and 89. The first is sent at once, and every later
    // step, end included, waits one 100 ms tick.
    readStream(file("paced.txt", "0123456789"), "utf8", 4, 100, "paced");
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data");
    clock->advance(std::chrono::milliseconds(99));
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data");
    clock->advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data data");
    clock->advance(std::chrono::milliseconds(100));
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data data data");
    // The last chunk is followed by its pause too.
    clock->advance(std::chrono::milliseconds(99));
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data data data");
    clock->advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(kinds(heardFor("paced")), "data data data end");
    EXPECT_EQ(dataDetails(heardFor("paced")), (std::vector<std::string> { "0123", "4567", "89" }));
}

TEST_F(StreamTest, NoTickMeansNoPause)
{
    core::ScopedVirtualClock clock;
    // A tick of zero and a negative tick both turn pacing off: all chunks and the end arrive
    // without the clock moving.
    for (int tick : { 0, -5 }) {
        auto id = "unpaced" + std::to_string(tick);
        readStream(file(id, "0123456789"), "utf8", 4, tick, id);
        settle();
        EXPECT_EQ(kinds(heardFor(id)), "data data data end");
    }
}

TEST_F(StreamTest, StreamsRunOneAtATimeInTheOrderRequested)
{
    core::ScopedVirtualClock clock;
    readStream(file("first.txt", "aaaabbbb"), "utf8", 4, 50, "first");
    // The second stream, unpaced, still waits behind the first, which needs two 50 ms pauses
    // before its end.
    readStream(file("second.txt", "cccc"), "utf8", 0, 0, "second");
    settle();
    auto names = [&] {
        std::string order;
        for (const auto& event : heard())
            order += event.name + ":" + event.kind() + " ";
        return order;
    };
    EXPECT_EQ(names(), "first:data ");
    clock->advance(std::chrono::milliseconds(50));
    settle();
    EXPECT_EQ(names(), "first:data first:data ");
    clock->advance(std::chrono::milliseconds(50));
    settle();
    // At 100 ms the first stream ends, and the second then runs to its end within the same settle.
    EXPECT_EQ(names(), "first:data first:data first:end second:data second:end ");
}

TEST_F(StreamTest, AFileRemovedMidStreamIsReadToItsEnd)
{
    core::ScopedVirtualClock clock;
    // 8292 bytes: two full 4096-byte chunks and 100 more.
    auto bytes = text(4096, 'x') + text(4096, 'y') + text(100, 'z');
    auto source = file("removed.txt", bytes);
    readStream(source, "utf8", 0, 10, "removed");
    settle();
    ASSERT_EQ(kinds(heardFor("removed")), "data");
    // The reader keeps its file open, so removing the name does not cut the data short.
    fs::remove(source);
    // Five ticks are more than the three remaining steps need.
    for (int i = 0; i < 5; ++i) {
        clock->advance(std::chrono::milliseconds(10));
        settle();
    }
    EXPECT_EQ(kinds(heardFor("removed")), "data data data end");
    EXPECT_EQ(joined(dataDetails(heardFor("removed"))), bytes);
}

TEST_F(StreamTest, ATruncatedFileEndsAtItsNewEnd)
{
    core::ScopedVirtualClock clock;
    auto source = file("truncated.txt", text(4096, 'x') + text(4096, 'y') + text(4096, 'z'));
    readStream(source, "utf8", 0, 10, "truncated");
    settle();
    ASSERT_EQ(kinds(heardFor("truncated")), "data");
    // The file is cut to 4106 bytes while the reader stands at 4096, so only 10 more bytes come
    // before the end.
    fs::resize_file(source, 4096 + 10);
    for (int i = 0; i < 5; ++i) {
        clock->advance(std::chrono::milliseconds(10));
        settle();
    }
    EXPECT_EQ(kinds(heardFor("truncated")), "data data end");
    EXPECT_EQ(joined(dataDetails(heardFor("truncated"))), text(4096, 'x') + text(10, 'y'));
}

TEST_F(StreamTest, AReadThatFailsMidStreamGivesTheErrorThenEnd)
{
    // A process's memory map reads record by record while the process lives; once it has
    // exited and been reaped, the next read that needs a record fails with ESRCH.
    core::ScopedVirtualClock clock;
    pid_t child = test_support::spawnChild({ "sleep", "1000" }, work / "sleep.log");
    ASSERT_GT(child, 0);
    auto maps = "/proc/" + std::to_string(child) + "/maps";
    // The spawn returns while the new program is still being mapped: wait until it sleeps.
    auto asleep = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto end = line.rfind(')');
        // Looks after the last ')', since stat puts the command name in parentheses; state S is
        // sleeping.
        return end != std::string::npos && line.compare(end, 4, ") S ") == 0;
    };
    ASSERT_TRUE(test_support::pollUntil(asleep)) << "sleep never started";
    std::ifstream mapsFile(maps);
    std::string firstLine;
    ASSERT_TRUE(std::getline(mapsFile, firstLine));
    firstLine += "\n";
    // The first record is longer than two 16-byte chunks, so the stream is still inside it when
    // the process is stopped.
    ASSERT_GT(firstLine.size(), 32u) << firstLine;

    // 16-byte chunks every 10 ms, so only one chunk has arrived before the process is stopped.
    readStream(maps, "utf8", 16, 10, "failing");
    settle();
    ASSERT_EQ(kinds(heardFor("failing")), "data");
    test_support::stopChild(child);
    // At most 100 ticks; the loop stops as soon as the end is heard.
    for (int i = 0; i < 100 && !ended("failing"); ++i) {
        clock->advance(std::chrono::milliseconds(10));
        settle();
    }

    auto events = heardFor("failing");
    auto sequence = kinds(events);
    ASSERT_TRUE(std::regex_match(sequence, std::regex("data( data)* error end"))) << sequence;
    // The error just before the end carries the generic code with the system's message.
    EXPECT_EQ(events[events.size() - 2].body, Value::map({ { "event", "error" }, { "code", "EUNSPECIFIED" }, { "detail", "No such process" } }));
    // What came before the failure is the start of the map, in order, and not all of it.
    auto read = joined(dataDetails(events));
    EXPECT_EQ(read, firstLine.substr(0, read.size()));
    EXPECT_LE(read.size(), firstLine.size());
}

// The read position of the file the process holds open at `target`.
std::optional<long long> openFilePosition(const std::string& target)
{
    // Each descriptor's link is compared with the path. A link that cannot be read gives an empty
    // path and simply does not match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != target)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long position;
        // Returns the value on the "pos:" line, the descriptor's current offset.
        while (info >> key >> position) {
            if (key == "pos:")
                return position;
        }
    }
    // nullopt when no descriptor of this process points at the file.
    return std::nullopt;
}

TEST_F(StreamTest, AReaderRunsOnlyAFewChunksAheadOfTheScript)
{
    // 1000 KiB read in 1 KiB chunks.
    auto bytes = text(1000 * 1024, 'q');
    auto source = file("large.txt", bytes);
    listen("held");
    // Hold the script thread: nothing the reader sends is delivered meanwhile.
    std::promise<void> release;
    auto released = release.get_future().share();
    // This task blocks the script queue until the promise is set, so no event is delivered
    // meanwhile.
    bridge->jsQueue()->async([released] { released.wait(); });
    call("readStream", { source, "utf8", 1024, 0, "held" });
    settleWithoutScript();
    // The reader's file offset shows how far it has read while no chunk can be delivered.
    auto position = openFilePosition(source);
    ASSERT_TRUE(position) << "the reader holds the file open while it waits";
    // Two chunks in flight at most: each holds a chunk's text natively and in the engine.
    EXPECT_LT(*position, 4 * 1024) << "the reader ran ahead of the script";
    EXPECT_GT(*position, 0);
    // Releasing the script thread lets the held chunks and the rest of the file through.
    release.set_value();
    ASSERT_TRUE(core::MainRunLoop::runUntil([&] { return ended("held"); }, test_support::kHangCap));
    EXPECT_EQ(joined(dataDetails(heardFor("held"))), bytes);
    EXPECT_FALSE(openFilePosition(source)) << "the file is closed at the end";
}

TEST_F(StreamTest, AStreamWhoseBridgeIsGoneStopsAndTheNextOneRuns)
{
    core::ScopedVirtualClock clock;
    // 10000 bytes with a 100 ms tick: the first chunk comes at once and the rest wait on the
    // clock.
    readStream(file("orphan.txt", text(10000)), "utf8", 0, 100, "orphan");
    settle();
    ASSERT_EQ(kinds(heardFor("orphan")), "data");
    stopBridge();
    startBridge();
    // The new bridge's script has no listener yet.
    listen("HaulixMessage");
    // The orphan's pause ends; its next step finds its bridge gone and stops, and the queued
    // stream runs.
    clock->advance(std::chrono::milliseconds(100));
    readStream(file("next.txt", "next"), "utf8", 0, 0, "next");
    settle();
    EXPECT_EQ(kinds(heardFor("next")), "data end");
    // The orphan's file is no longer held open.
    EXPECT_FALSE(openFilePosition(path("orphan.txt")));
}

// ---- write streams

TEST_F(StreamTest, WriteStreamsWriteChunksInOrderUnderFreshIdentifiers)
{
    auto target = path("out/nested/written.txt");
    auto first = open(target, "utf8", false);
    // A second stream on the same file, appending; encoding names match whatever their case.
    auto second = open(target, "UTF8", true);
    // Ids are upper-case UUID strings.
    std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
    // writeChunk answers [null] on success; closeStream answers [null, true].
    EXPECT_EQ(callback("writeChunk", { first, "one," }), Value::list({ nullptr }));
    EXPECT_EQ(callback("writeChunk", { first, "two," }), Value::list({ nullptr }));
    EXPECT_EQ(callback("writeChunk", { second, "three" }), Value::list({ nullptr }));
    EXPECT_EQ(callback("closeStream", { first }), Value::list({ nullptr, true }));
    EXPECT_EQ(callback("closeStream", { second }), Value::list({ nullptr, true }));
    // The second stream was opened for appending, so its chunk lands after the first stream's two.
    EXPECT_EQ(readBytes(target), "one,two,three");

    // Without append the old content goes; with it, chunks follow it.
    auto fresh = open(target, "utf8", false);
    // Opening without append empties the file at once, before any chunk is written.
    EXPECT_EQ(readBytes(target), "");
    callback("writeChunk", { fresh, "new" });
    callback("closeStream", { fresh });
    auto appending = open(target, "utf8", true);
    callback("writeChunk", { appending, "+more" });
    callback("closeStream", { appending });
    EXPECT_EQ(readBytes(target), "new+more");
}

TEST_F(StreamTest, ChunkEncodings)
{
    struct Row {
        std::string label;
        Value encoding;
        Value chunk;
        std::string written;
    };
    // Every row reuses one target opened without append, so the file holds only that row's output.
    for (const auto& row : std::vector<Row> {
             { "utf8", "utf8", "h\xC3\xA9llo", "h\xC3\xA9llo" },
             { "base64 with line breaks", "base64", "SGVs\nbG8s\r\nIHdv\ncmxk", "Hello, world" },
             { "base64 skips what is not base64", "BASE64", "SG*Vs bG8=", "Hello" },
             { "ascii", "ascii", "plain", "plain" },
             { "ascii with a non-ASCII character writes nothing", "ascii", "h\xC3\xA9llo", "" },
             { "an unknown encoding writes nothing", "latin1", "x", "" },
             { "an absent encoding writes nothing", Value(), "x", "" },
         }) {
        SCOPED_TRACE(row.label);
        auto target = path("encoded.bin");
        auto id = open(target, row.encoding, false);
        // A chunk that cannot be converted, and a chunk on a stream with an unknown or absent
        // encoding, still answers [null] and writes nothing.
        EXPECT_EQ(callback("writeChunk", { id, row.chunk }), Value::list({ nullptr }));
        callback("closeStream", { id });
        EXPECT_EQ(readBytes(target), row.written);
    }
}

TEST_F(StreamTest, ArrayChunksWriteTheLowBitsOfEachElement)
{
    auto target = path("array.bin");
    // Array chunks do not depend on the stream's encoding, so any name opens the stream.
    auto id = open(target, "whatever", false);
    // Each element keeps its low 8 bits: 200 and -56 both give 0xC8; 1e20, NaN and infinity give
    // 0; true gives 1; and 65.9 gives 65, 'A'.
    EXPECT_EQ(callback("writeArrayChunk", { id, Value::list({ 200, -56, 1e20, std::nan(""), std::numeric_limits<double>::infinity(), true, 65.9 }) }),
        Value::list({ nullptr }));
    // A list with a non-number, or no list at all, is refused whole: the 1 before "x" is not
    // written, as the final seven bytes show.
    EXPECT_EQ(callback("writeArrayChunk", { id, Value::list({ 1, "x" }) }), Value::list({ "Invalid argument 'data'" }));
    EXPECT_EQ(callback("writeArrayChunk", { id, Value() }), Value::list({ "Invalid argument 'data'" }));
    callback("closeStream", { id });
    EXPECT_EQ(readBytes(target), std::string("\xC8\xC8\x00\x00\x00\x01" "A", 7));
}

TEST_F(StreamTest, UnknownAndClosedStreams)
{
    core::LogCapture log;
    auto target = path("closed.txt");
    auto id = open(target, "utf8", false);
    EXPECT_EQ(callback("closeStream", { id }), Value::list({ nullptr, true }));
    // Closing removes the entry: later chunks find no stream, write nothing and never loop.
    EXPECT_EQ(callback("writeChunk", { id, "late" }), Value::list({ nullptr }));
    EXPECT_EQ(callback("writeArrayChunk", { id, Value::list({ 1 }) }), Value::list({ nullptr }));
    EXPECT_EQ(callback("closeStream", { id }), Value::list({ nullptr, true }));
    EXPECT_EQ(readBytes(target), "");
    // Ids that name no open stream, including a real id with a NUL appended, behave as a closed
    // stream does.
    for (const Value& unknown : { Value("00000000-0000-0000-0000-000000000000"), Value(), Value(id + nul) }) {
        EXPECT_EQ(callback("writeChunk", { unknown, "x" }), Value::list({ nullptr }));
        EXPECT_EQ(callback("writeArrayChunk", { unknown, Value::list({ 1 }) }), Value::list({ nullptr }));
        EXPECT_EQ(callback("closeStream", { unknown }), Value::list({ nullptr, true }));
    }
    // Missing data is refused even though the stream is closed.
    EXPECT_EQ(callback("writeChunk", { id, Value() }), Value::list({ "Invalid argument 'data'" }));
}

TEST_F(StreamTest, AFullDeviceReportsEachFailedChunk)
{
    core::LogCapture log;
    // /dev/full opens for writing, but every write to it fails with ENOSPC.
    auto id = open("/dev/full", "utf8", false);
    ASSERT_FALSE(id.empty());
    // Each failed chunk answers with the system's message and is logged.
    EXPECT_EQ(callback("writeChunk", { id, "x" }), Value::list({ "No space left on device" }));
    EXPECT_EQ(callback("writeArrayChunk", { id, Value::list({ 1, 2 }) }), Value::list({ "No space left on device" }));
    EXPECT_TRUE(log.contains("stream error: No space left on device"));
    EXPECT_EQ(callback("writeChunk", { id, "" }), Value::list({ nullptr })) << "nothing to write is no failure";
    // Closing after failed writes still answers [null, true].
    EXPECT_EQ(callback("closeStream", { id }), Value::list({ nullptr, true }));
}

TEST_F(StreamTest, WriteStreamRefusals)
{
    fs::create_directory(work / "folder");
    file("plain", "x");
    auto pipe = fifo("fifo");
    struct Row {
        std::string label;
        Value path;
        Value expected;
    };
    // Each refusal answers with a code and a message as the callback's two arguments, and no
    // stream id.
    for (const auto& row : std::vector<Row> {
             { "folder", path("folder"), Value::list({ "EISDIR", "Expecting a file but '" + path("folder") + "' is a directory" }) },
             { "fifo", pipe, Value::list({ "EINVAL", "Expecting a file but '" + pipe + "' is not a regular file" }) },
             { "parent is a file", path("plain/below.txt"),
                 Value::list({ "ENOTDIR", "Failed to create parent directory of '" + path("plain/below.txt") + "'; error: File exists" }) },
             { "cannot be created", "/proc/no-such-file", Value::list({ "ENOENT", "File '/proc/no-such-file' does not exist and could not be created" }) },
             { "absent path", Value(), Value::list({ "EINVAL", "Invalid argument 'path'" }) },
             { "NUL in path", path("x") + nul, Value::list({ "EINVAL", "Invalid argument 'path'" }) },
         }) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(callback("writeStream", { row.path, "utf8", false }), row.expected);
    }
    // The refusals left the existing file's content as it was.
    EXPECT_EQ(readBytes(work / "plain"), "x");
}

}
