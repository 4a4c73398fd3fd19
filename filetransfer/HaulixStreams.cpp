// readStream, writeStream, writeChunk, writeArrayChunk, closeStream.
//
// Read streams run on "Haulix.fs.queue", one at a time in the order requested. A stream is a
// small state machine rather than a loop: after each chunk it schedules its next step, after
// `tick` ms on the process clock when paced, so pauses never block a thread and follow a
// virtual clock in tests. Each chunk's events are followed by a marker posted to the script
// thread; the reader pauses while two markers are outstanding, so it runs at most two
// chunks ahead of what the script has been handed, however fast the file reads.
//
// Write streams live in a process-wide registry keyed by UUID, touched only on
// "Haulix.queue".

#include "filetransfer/Haulix.h"

#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixFS.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/files/FileManager.h"
#include "platform/files/Uuid.h"
#include "platform/runtime/Bridge.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;
namespace runtime = platform::runtime;

using core::Value;
using files::FileManager;

namespace {

constexpr int32_t maximumBufferSize = 16 * 1024 * 1024;
// The largest multiple of three within the cap, so base64 chunk texts still join.
constexpr int32_t maximumBase64BufferSize = maximumBufferSize - 1;
// Chunks sent but not yet handed to the script before the reader waits: one being taken
// while the next is read.
constexpr int maximumUndeliveredChunks = 2;

std::string conversionMessage(const std::optional<std::string>& encoding, std::string_view description)
{
    return core::formatLog("Failed to convert data to '%@' encoded string, this might due to the source data is not able to convert using this encoding. source = %@",
        std::vector<core::LogArgument> { core::LogArgument(encoding), core::LogArgument(description) });
}

// The length of an incomplete UTF-8 character at the end of `bytes` (0 when the text ends on
// a character boundary or with bytes that can never complete one).
size_t incompleteTrailingCharacter(std::string_view bytes)
{
    size_t continuation = 0;
    while (continuation < 3 && continuation < bytes.size()
        && (static_cast<unsigned char>(bytes[bytes.size() - 1 - continuation]) & 0xC0) == 0x80)
        ++continuation;
    if (continuation == bytes.size())
        return 0;
    auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - continuation]);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 0 || continuation + 1 >= length)
        return 0;
    return continuation + 1;
}

std::mutex eventSinkMutex;
Haulix::StreamEventSink& eventSink()
{
    static auto* sink = new Haulix::StreamEventSink;
    return *sink;
}

class ReadStream;

// Runs read streams one at a time in the order they were requested. "Haulix.fs.queue" only.
// The length of the ASCII run that starts `bytes`, eight bytes at a time: most text is
// ASCII, and checking it this way keeps validation off a stream's profile.
size_t asciiPrefix(std::string_view bytes)
{
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

bool isValidUTF8(std::string_view bytes)
{
    return core::isValidUTF8(bytes.substr(asciiPrefix(bytes)));
}

// {"event": "data", "detail": detail}, built without copying the detail again.
Value dataEvent(Value detail)
{
    Value::Map body;
    body.emplace("event", Value("data"));
    body.emplace("detail", std::move(detail));
    return Value(std::move(body));
}

class ReadStreamScheduler {
public:
    static ReadStreamScheduler& shared()
    {
        static auto* scheduler = new ReadStreamScheduler;
        return *scheduler;
    }

    void enqueue(std::shared_ptr<ReadStream>);
    void finished(const ReadStream*);

private:
    void startNext();

    std::deque<std::shared_ptr<ReadStream>> m_pending;
    std::shared_ptr<ReadStream> m_active;
};

class ReadStream : public std::enable_shared_from_this<ReadStream> {
public:
    ReadStream(std::weak_ptr<runtime::Module> module, Haulix::Text path, Haulix::Text encoding, int32_t bufferSize, int32_t tick, std::string streamId)
        : m_module(std::move(module))
        , m_path(std::move(path))
        , m_encodingName(std::move(encoding))
        , m_bufferSize(bufferSize)
        , m_tick(tick)
        , m_streamId(std::move(streamId))
    {
        if (m_encodingName)
            m_encoding = core::toLower(*m_encodingName);
    }

    void start()
    {
        NV_ASSERT_ON_QUEUE(*queue());
        {
            std::lock_guard lock(eventSinkMutex);
            m_sink = eventSink();
        }
        if (auto module = m_module.lock())
            m_bridge = module->bridge();
        if (!m_sink && !bridge())
            return finish();
        if (m_bufferSize < 0)
            return fail("EINVAL", haulix::invalidArgument("bufferSize"));
        if (!m_path || haulix::holdsNul(*m_path))
            return fail("EINVAL", haulix::invalidArgument("path"));
        if (m_encoding != "utf8" && m_encoding != "base64" && m_encoding != "ascii")
            return fail("EINVAL", core::formatLog("Invalid encoding '%@', must be one of utf8, base64, ascii", std::vector<core::LogArgument> { core::LogArgument(m_encodingName) }));
        m_bufferSize = std::min(m_bufferSize, m_encoding == "base64" ? maximumBase64BufferSize : maximumBufferSize);

        auto self = shared_from_this();
        HaulixFS::getPathFromUri(*m_path, [self](std::optional<std::string> resolved, HaulixFS::Asset asset) {
            // Asset lookups answer on the main thread; the reading happens back on our queue.
            if (queue()->isCurrent())
                return self->resolved(std::move(resolved), std::move(asset));
            queue()->async([self, resolved = std::move(resolved), asset = std::move(asset)]() mutable {
                self->resolved(std::move(resolved), std::move(asset));
            });
        });
    }

    static const std::shared_ptr<core::Queue>& queue()
    {
        static const auto queue = Haulix::readStreamQueue();
        return queue;
    }

private:
    std::shared_ptr<runtime::Bridge> bridge() const
    {
        auto bridge = m_bridge.lock();
        return bridge && bridge->isValid() ? bridge : nullptr;
    }

    void resolved(std::optional<std::string> path, HaulixFS::Asset asset)
    {
        if (path) {
            auto file = FileManager::openForReading(*path);
            if (!file) {
                const auto& error = file.error();
                if (error.domain == files::posixErrorDomain && error.code == EISDIR)
                    return fail("EISDIR", "Expecting a file but '" + *path + "' is a directory");
                if (files::isNotRegularFile(error))
                    return fail("EINVAL", "Expecting a file but '" + *path + "' is not a regular file");
                if (error.domain == files::posixErrorDomain && (error.code == ENOENT || error.code == ENOTDIR))
                    return fail("ENOENT", "File does not exist at path " + *path);
                return fail("EUNSPECIFIED", error.description);
            }
            m_file = std::move(*file);
        } else if (asset) {
            m_asset = std::move(asset);
        } else {
            return fail("EINVAL", "Unable to resolve URI");
        }
        // Left uninitialised: a large buffer costs only the pages that reads touch.
        m_buffer.reset(new char[static_cast<size_t>(m_bufferSize)]);
        step();
    }

    // Reads and sends chunks until paced, held back by the script, or done.
    void step()
    {
        while (!m_finished) {
            if (!m_sink && !bridge())
                return finish();
            if (m_undelivered >= maximumUndeliveredChunks) {
                m_waitingForDelivery = true;
                return;
            }
            auto count = readChunk();
            if (!count)
                return fail("EUNSPECIFIED", count.error().description);
            if (*count == 0 || m_bufferSize == 0) {
                // What an incomplete character left behind is a chunk of its own, and invalid.
                if (!m_carry.empty()) {
                    auto rest = std::exchange(m_carry, {});
                    emit(rest, true);
                }
                return end();
            }
            emit(std::string_view(m_buffer.get(), *count), false);
            if (m_tick >= 1) {
                queue()->asyncAfter(std::chrono::milliseconds(m_tick), [self = shared_from_this()] { self->step(); });
                return;
            }
        }
    }

    core::Result<size_t> readChunk()
    {
        if (m_bufferSize == 0)
            return size_t(0);
        if (m_asset) {
            auto count = m_asset->getBytes(m_buffer.get(), m_offset, static_cast<size_t>(m_bufferSize));
            if (count)
                m_offset += static_cast<int64_t>(*count);
            return count;
        }
        return FileManager::readFully(m_file.get(), m_buffer.get(), static_cast<size_t>(m_bufferSize));
    }

    void emit(std::string_view bytes, bool last)
    {
        std::string joined;
        if (m_encoding == "utf8") {
            if (!m_carry.empty()) {
                joined = std::exchange(m_carry, {});
                joined.append(bytes);
                bytes = joined;
            }
            size_t incomplete = last ? 0 : incompleteTrailingCharacter(bytes);
            if (incomplete) {
                m_carry.assign(bytes.substr(bytes.size() - incomplete));
                bytes.remove_suffix(incomplete);
                if (bytes.empty())
                    return;
            }
            if (!isValidUTF8(bytes))
                return conversionFailed("the bytes are not valid UTF-8");
            send(dataEvent(Value(std::string(bytes))));
        } else if (m_encoding == "base64") {
            send(dataEvent(Value(core::base64Encode(bytes))));
        } else {
            send(dataEvent(Value(haulix::listFromBytes(bytes))));
        }
        trackDelivery();
    }

    void conversionFailed(std::string_view description)
    {
        auto message = conversionMessage(m_encodingName, description);
        send(Value::map({ { "event", "error" }, { "detail", message } }));
        send("HaulixMessage", Value::map({ { "event", "warn" }, { "detail", message } }));
        trackDelivery();
    }

    // Counts a chunk as undelivered until the script thread has run past its events. The
    // marker's release (run or dropped with the queue) counts it delivered, so a stream never
    // waits on a script thread that is gone.
    void trackDelivery()
    {
        if (m_sink)
            return;
        auto bridge = this->bridge();
        if (!bridge)
            return;
        ++m_undelivered;
        std::weak_ptr<ReadStream> weak = weak_from_this();
        std::shared_ptr<void> marker(nullptr, [weak](void*) {
            queue()->async([weak] {
                if (auto self = weak.lock())
                    self->delivered();
            });
        });
        bridge->jsQueue()->async([marker] { });
    }

    void delivered()
    {
        --m_undelivered;
        if (m_waitingForDelivery && m_undelivered < maximumUndeliveredChunks) {
            m_waitingForDelivery = false;
            step();
        }
    }

    void send(Value body) { send(m_streamId, std::move(body)); }
    void send(const std::string& name, Value body)
    {
        if (m_sink)
            m_sink(name, body);
        else if (auto bridge = this->bridge())
            bridge->sendDeviceEvent(name, std::move(body));
    }

    void fail(std::string_view code, std::string detail)
    {
        send(Value::map({ { "event", "error" }, { "code", Value(code) }, { "detail", Value(std::move(detail)) } }));
        end();
    }

    void end()
    {
        send(Value::map({ { "event", "end" }, { "detail", "" } }));
        finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_file.reset();
        m_buffer.reset();
        releaseAsset();
        ReadStreamScheduler::shared().finished(this);
    }

    void releaseAsset()
    {
        // The photo library's objects belong to the main thread.
        core::releaseOnMainQueue(std::move(m_asset));
    }

    std::weak_ptr<runtime::Module> m_module;
    std::weak_ptr<runtime::Bridge> m_bridge;
    Haulix::StreamEventSink m_sink;
    Haulix::Text m_path;
    Haulix::Text m_encodingName;
    std::string m_encoding;
    int32_t m_bufferSize;
    int32_t m_tick;
    std::string m_streamId;

    files::FileDescriptor m_file;
    HaulixFS::Asset m_asset;
    int64_t m_offset { 0 };
    std::unique_ptr<char[]> m_buffer;
    std::string m_carry;
    int m_undelivered { 0 };
    bool m_waitingForDelivery { false };
    bool m_finished { false };
};

void ReadStreamScheduler::enqueue(std::shared_ptr<ReadStream> stream)
{
    m_pending.push_back(std::move(stream));
    if (!m_active)
        startNext();
}

void ReadStreamScheduler::finished(const ReadStream* stream)
{
    if (m_active.get() != stream)
        return;
    // Not inline: the finishing stream is still on the stack.
    ReadStream::queue()->async([this, done = std::move(m_active)] { startNext(); });
}

void ReadStreamScheduler::startNext()
{
    if (m_active || m_pending.empty())
        return;
    m_active = std::move(m_pending.front());
    m_pending.pop_front();
    auto stream = m_active;
    stream->start();
}

// One open write stream.
struct WriteStream {
    files::FileDescriptor file;
    Haulix::Text encoding;
};

// Only touched on "Haulix.queue".
std::map<std::string, std::shared_ptr<WriteStream>>& writeStreams()
{
    static auto* streams = new std::map<std::string, std::shared_ptr<WriteStream>>;
    return *streams;
}

std::shared_ptr<WriteStream> writeStreamNamed(const Haulix::Text& streamId)
{
    NV_ASSERT_ON_QUEUE(*Haulix::methodQueueInstance());
    if (!streamId)
        return nullptr;
    auto found = writeStreams().find(*streamId);
    return found == writeStreams().end() ? nullptr : found->second;
}

// The bytes a chunk text stands for in the stream's encoding; none when it has none.
std::string encodeChunk(const Haulix::Text& encoding, const std::string& text)
{
    auto name = encoding ? core::toLower(*encoding) : std::string();
    if (name == "base64")
        return core::base64DecodeLenient(text).value_or(std::string());
    if (name == "utf8")
        return text;
    if (name == "ascii") {
        bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        return ascii ? text : std::string();
    }
    return {};
}

// The write loop: [null] when written (or nothing to write), [description] on an I/O
// failure. A closed stream, or one that takes no bytes, ends the loop with a log line.
Value::List writeToStream(WriteStream& stream, std::string_view bytes)
{
    if (bytes.empty())
        return { nullptr };
    if (!stream.file) {
        core::systemLog("stream error: %@", "the stream is closed");
        return { nullptr };
    }
    while (!bytes.empty()) {
        ssize_t written = ::write(stream.file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            auto description = files::systemErrorDescription(errno);
            core::systemLog("stream error: %@", description);
            return { description };
        }
        if (written == 0) {
            core::systemLog("stream error: %@", "the stream took no bytes");
            return { nullptr };
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return { nullptr };
}

}

void Haulix::setReadStreamEventSink(StreamEventSink sink)
{
    std::lock_guard lock(eventSinkMutex);
    eventSink() = std::move(sink);
}

void Haulix::readStream(Text path, Text encoding, int32_t bufferSize, int32_t tick, Text streamId)
{
    if (!streamId) {
        // Events are named by the identifier: without one nobody could hear them.
        core::systemLog("stream error: %@", haulix::invalidArgument("streamId"));
        return;
    }
    if (bufferSize == 0)
        bufferSize = encoding && core::toLower(*encoding) == "base64" ? 4095 : 4096;
    auto stream = std::make_shared<ReadStream>(weak_from_this(), std::move(path), std::move(encoding), bufferSize, tick, std::move(*streamId));
    readStreamQueue()->async([stream = std::move(stream)]() mutable { ReadStreamScheduler::shared().enqueue(std::move(stream)); });
}

void Haulix::writeStream(Text path, Text encoding, bool appendData, Callback callback)
{
    NV_ASSERT_ON_QUEUE(*methodQueueInstance());
    if (!path || haulix::holdsNul(*path))
        return callback({ "EINVAL", haulix::invalidArgument("path") });
    bool isDirectory = false;
    bool existed = FileManager::fileExists(*path, isDirectory);
    if (isDirectory)
        return callback({ "EISDIR", "Expecting a file but '" + *path + "' is a directory" });
    if (!existed) {
        auto parent = FileManager::deletingLastPathComponent(*path);
        if (!parent.empty()) {
            auto made = FileManager::createDirectory(parent, true);
            if (!made)
                return callback({ "ENOTDIR", "Failed to create parent directory of '" + *path + "'; error: " + made.error().description });
        }
    }
    auto file = FileManager::openForWriting(*path, appendData);
    if (!file) {
        const auto& error = file.error();
        if (files::isNotRegularFile(error))
            return callback({ "EINVAL", "Expecting a file but '" + *path + "' is not a regular file" });
        if (error.domain == files::posixErrorDomain && error.code == EISDIR)
            return callback({ "EISDIR", "Expecting a file but '" + *path + "' is a directory" });
        if (!existed)
            return callback({ "ENOENT", "File '" + *path + "' does not exist and could not be created" });
        return callback({ "EUNSPECIFIED", error.description });
    }
    auto stream = std::make_shared<WriteStream>();
    stream->file = std::move(*file);
    stream->encoding = std::move(encoding);
    auto streamId = files::makeUuidString();
    writeStreams()[streamId] = std::move(stream);
    callback({ nullptr, nullptr, streamId });
}

void Haulix::writeChunk(Text streamId, Text data, Callback callback)
{
    if (!data)
        return callback({ haulix::invalidArgument("data") });
    auto stream = writeStreamNamed(streamId);
    if (!stream)
        return callback({ nullptr });
    callback(writeToStream(*stream, encodeChunk(stream->encoding, *data)));
}

void Haulix::writeArrayChunk(Text streamId, List data, Callback callback)
{
    if (!data)
        return callback({ haulix::invalidArgument("data") });
    auto bytes = haulix::bytesFromList(*data);
    if (!bytes)
        return callback({ bytes.error().description });
    auto stream = writeStreamNamed(streamId);
    if (!stream)
        return callback({ nullptr });
    callback(writeToStream(*stream, *bytes));
}

void Haulix::closeStream(Text streamId, Callback callback)
{
    if (writeStreamNamed(streamId))
        writeStreams().erase(*streamId);
    callback({ nullptr, true });
}

}
