/*
 * Runs one HTTP transfer for a script callback and reports it back as events and a single answer.
 * sendRequest (or restore, for a background download of an earlier process) records the options,
 * picks a response target (a file through a PartFile, or a memory buffer under an atomic size
 * limit), makes a session and starts a data or download task. The session then calls the delegate
 * methods: didReceiveResponse classifies the body and opens the file or reserves memory,
 * didReceiveData stores bytes and reports progress, and didFinishDownloadingToURL or
 * didCompleteWithError ends the transfer. m_ended lets only the first end handler run, and call()
 * clears the callback after its one answer. A count of indicator users, kept on the main queue, is
 * shared by all transfers.
 */
#include "filetransfer/HaulixRequest.h"

#include "filetransfer/HaulixFS.h"
#include "filetransfer/HaulixNetwork.h"
#include "filetransfer/HaulixPartFiles.h"
#include "filetransfer/HaulixReqBuilder.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Digest.h"
#include "platform/files/FileManager.h"
#include "platform/runtime/Bridge.h"
#include "platform/ui/Application.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;
namespace net = platform::net;
using core::Value;

namespace {

// Shown while any transfer that asked for it runs; touched on the main queue only.
int indicatorUsers = 0;

// The count and the indicator change in the same main-queue job, so a show and the hide made at
// its transfer's end act on the same counter.
void showIndicator()
{
    core::mainQueue()->async([] {
        ++indicatorUsers;
        platform::ui::Application::shared().setNetworkActivityIndicatorVisible(true);
    });
}

void hideIndicator()
{
    core::mainQueue()->async([] {
        // The guard keeps the count from going below zero. The indicator stays visible while any
        // user remains: two shows and one hide leave 1, still visible.
        if (indicatorUsers > 0)
            --indicatorUsers;
        platform::ui::Application::shared().setNetworkActivityIndicatorVisible(indicatorUsers > 0);
    });
}

// Erases occurrences left to right, resuming the search where the last one was cut. For example
// "x?append=truey?append=true" becomes "xy".
std::string removeEvery(std::string text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
    return text;
}

// Only the cancellation code of that domain counts; the completion handler reports it as "task
// cancelled" and any other error by its description.
bool isCancellation(const core::Error& error)
{
    return error.domain == net::NSURLErrorDomain && error.code == net::URLErrorCancelled;
}

// "The operation couldn’t be completed. (haulix.error error -1.)" as a value.
Value haulixErrorText() { return Value(HaulixRequest::kErrorText); }

// Atomic, so tests can set the limit while delegate threads read it without a lock.
std::atomic<int64_t> memoryBodyLimitInForce { HaulixRequest::kDefaultMemoryBodyLimit };

}

// fitsInMemory treats a negative value as 0, so any non-empty body is refused.
int64_t HaulixRequest::memoryBodyLimit() { return memoryBodyLimitInForce.load(); }

void HaulixRequest::setMemoryBodyLimitForTesting(std::optional<int64_t> limit)
{
    // No limit given restores the default.
    memoryBodyLimitInForce = limit.value_or(kDefaultMemoryBodyLimit);
}

std::string HaulixRequest::memoryLimitMessage(const std::string& taskId, int64_t limit)
{
    // A whole number of MiB is written as MiB: 52428800 gives "50 MiB", 1000 gives "1000 bytes",
    // and 0 gives "0 MiB".
    std::string size = limit % (int64_t(1) << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
    return "The response of task \"" + taskId + "\" is larger than " + size
        + ", the limit of a response held in memory; give the option \"path\" or \"fileCache\" to write it to a file.";
}

// The bytes of a file target until the response is complete: a part file beside the target,
// renamed over it (or appended to it) on commit, removed otherwise (HaulixPartFiles.h).
class HaulixRequest::PartFile {
public:
    // Creates the parent folders and refuses a directory target. It registers the part name with
    // HaulixPartFiles before creating the file exclusively, so a part that already exists fails
    // instead of being truncated. On that failure the registration is ended again.
    static core::Result<std::unique_ptr<PartFile>> open(const std::string& target, bool append)
    {
        auto folder = files::FileManager::deletingLastPathComponent(target);
        if (auto made = files::FileManager::createDirectory(folder, true); !made)
            return made.error();
        if (files::FileManager::isDirectory(target))
            return files::systemError(EISDIR);
        auto part = HaulixPartFiles::begin(target);
        auto descriptor = files::FileManager::createExclusive(part, 0644);
        if (!descriptor) {
            HaulixPartFiles::end(part);
            return descriptor.error();
        }
        return std::unique_ptr<PartFile>(new PartFile(target, std::move(part), std::move(*descriptor), append));
    }

    // A PartFile dropped without a commit removes its part file.
    ~PartFile() { discard(); }

    core::Status write(std::string_view block) { return files::FileManager::writeAll(m_descriptor.get(), block); }

    // Closes the descriptor before the part is renamed or read back. Without append, rename puts
    // the part in the target's place in one step, and a failed rename removes the part. Clearing
    // m_part after a rename keeps the later discard (from the destructor) from unlinking or ending
    // it again.
    core::Status commit()
    {
        m_descriptor.reset();
        if (!m_append) {
            if (::rename(m_part.c_str(), m_target.c_str()) != 0) {
                auto error = files::systemError(errno);
                discard();
                return error;
            }
            HaulixPartFiles::end(std::exchange(m_part, std::string()));
            return {};
        }
        // In append mode the part is removed after the copy whether or not the copy succeeded, and
        // the copy's status is returned.
        auto status = appendPartToTarget();
        discard();
        return status;
    }

    // An empty m_part means nothing is left to remove, so repeated calls (commit, then the
    // destructor) do nothing.
    void discard()
    {
        m_descriptor.reset();
        if (m_part.empty())
            return;
        ::unlink(m_part.c_str());
        HaulixPartFiles::end(std::exchange(m_part, std::string()));
    }

private:
    PartFile(std::string target, std::string part, files::FileDescriptor descriptor, bool append)
        : m_target(std::move(target)), m_part(std::move(part)), m_descriptor(std::move(descriptor)), m_append(append) { }

    // Reads the part from its start and copies its contents to a descriptor opened on the target
    // with the flag true. An error from either open or from the copy is returned as is, and commit
    // then removes the part.
    core::Status appendPartToTarget()
    {
        auto source = files::FileManager::openForReading(m_part);
        if (!source)
            return source.error();
        auto target = files::FileManager::openForWriting(m_target, true);
        if (!target)
            return target.error();
        if (auto copied = files::FileManager::copyContents(source->get(), target->get()); !copied)
            return copied.error();
        return {};
    }

    std::string m_target;
    // Empty once the part has been renamed or removed.
    std::string m_part;
    files::FileDescriptor m_descriptor;
    bool m_append { false };
};

HaulixRequest::HaulixRequest() = default;
HaulixRequest::~HaulixRequest() = default;

// An absent key yields `absent`, for example true for "followRedirect"; a present key yields its
// value's truthiness.
bool HaulixRequest::truth(const char* key, bool absent) const
{
    auto found = m_options.find(key);
    return found == m_options.end() ? absent : found->second.truthy();
}

// The option is in milliseconds: 2500 gives 2.5 seconds. A non-number, NaN, infinity, zero or a
// negative value gives none, and the session's default stays.
std::optional<float> HaulixRequest::timeoutSeconds() const
{
    auto found = m_options.find("timeout");
    auto number = found == m_options.end() ? std::nullopt : found->second.asDouble();
    if (!number || !std::isfinite(*number) || *number <= 0)
        return std::nullopt;
    return static_cast<float>(*number) / 1000.0f;
}

// The hex digest of the key names the cache file, so any key text maps to a fixed-length name.
std::string HaulixRequest::md5(const std::string& text)
{
    return files::Digest::hex(files::DigestAlgorithm::MD5, text);
}

// Only HTTP responses have header fields to report; any other response gives none.
std::optional<std::map<std::string, std::string>> HaulixRequest::extractResponseHeaders(const net::URLResponse& response)
{
    if (!response.isHTTP)
        return std::nullopt;
    return response.allHeaderFields;
}

// The mutex guards both configs against being replaced while delegate threads read them. The
// getters return a shared_ptr copy, so a reporter keeps the config it fetched.
void HaulixRequest::setProgressConfig(std::shared_ptr<HaulixProgress> config)
{
    std::lock_guard lock(m_configMutex);
    m_progressConfig = std::move(config);
}

void HaulixRequest::setUploadProgressConfig(std::shared_ptr<HaulixProgress> config)
{
    std::lock_guard lock(m_configMutex);
    m_uploadProgressConfig = std::move(config);
}

std::shared_ptr<HaulixProgress> HaulixRequest::progressConfig() const
{
    std::lock_guard lock(m_configMutex);
    return m_progressConfig;
}

std::shared_ptr<HaulixProgress> HaulixRequest::uploadProgressConfig() const
{
    std::lock_guard lock(m_configMutex);
    return m_uploadProgressConfig;
}

// Start.

uint64_t HaulixRequest::sendRequest(const Value::Map& options, int64_t contentLength, std::weak_ptr<platform::runtime::Bridge> bridge,
    const std::string& taskId, net::URLRequest request, const std::shared_ptr<core::Queue>& taskOperationQueue,
    platform::runtime::Callback callback, bool cancelled)
{
    // Each start resets the buffer and the counters and stores the callback that call() later
    // answers once.
    m_taskId = taskId;
    m_callback = std::move(callback);
    m_bridge = std::move(bridge);
    m_options = options;
    m_respData.clear();
    m_expectedBytes = m_receivedBytes = 0;
    m_bodyLength = contentLength;

    m_isBackgroundDownloadTask = truth("IOSBackgroundDownloadTask", false);
    m_followRedirect = truth("followRedirect", true);
    m_isIncrement = truth("increment", false);
    // The list starts with the requested URL; willPerformHTTPRedirection appends each later hop.
    m_redirects = { request.url };
    // HEAD responses carry no body, which bodyFollows relies on.
    m_headRequest = core::toLower(request.method) == "head";
    auto format = request.headerValue("HLX-Response");
    auto lowerFormat = format ? core::toLower(*format) : std::string();
    // 1 means base64, 0 means utf8, and 2 means decide by content. The header is compared
    // lower-cased, so "Base64" gives 1, and an absent or other value gives 2.
    m_responseFormat = lowerFormat == "base64" ? 1 : lowerFormat == "utf8" ? 0 : 2;

    // The response target.
    const Value* path = m_options.count("path") ? &m_options.at("path") : nullptr;
    // A "path" given as null counts as not given.
    bool pathGiven = path && !path->isNull();
    if (pathGiven || optionGiven("fileCache")) {
        m_respFile = true;
        std::optional<std::string> extension;
        if (auto* appendExt = m_options.count("appendExt") ? m_options.at("appendExt").asString() : nullptr)
            extension = *appendExt;
        std::optional<std::string> keyName;
        // With a "key", the key's digest names the cached file. If a regular file already exists
        // there, the callback gets its path at once and no task is made.
        if (auto* key = m_options.count("key") ? m_options.at("key").asString() : nullptr) {
            keyName = md5(*key);
            auto cached = HaulixFS::getTempPath(*keyName, extension);
            auto record = cached ? files::FileManager::attributes(*cached) : core::Result<files::FileRecord>(files::systemError(ENOENT));
            if (record && record->isRegular()) {
                m_callback({ Value(), "path", *cached });
                return kNoTask;
            }
        }
        // A target is taken from "path"; otherwise a temp path is named by the key's digest, else
        // by the taskId.
        if (pathGiven)
            m_destPath = path->asString() ? std::optional<std::string>(*path->asString()) : std::nullopt;
        else
            m_destPath = HaulixFS::getTempPath(keyName.value_or(m_taskId), extension);
        // An unusable target (a taskId that is no file name, a path that is no text) is
        // reported as a target that cannot be prepared, once the response arrives.
    }

    auto& registry = *HaulixNetwork::sharedInstance();
    auto session = prepareSessionForTaskType(m_isBackgroundDownloadTask, taskOperationQueue);
    if (!session) {
        // The background session was refused (its identifier is taken in this process).
        m_callback({ haulixErrorText(), Value(), Value() });
        m_callback = {};
        return kNoTask;
    }
    std::shared_ptr<net::URLSessionTask> task;
    // The shared background session's configuration is not per transfer, so the timeout goes on
    // the request itself; data sessions set it on their own configuration instead.
    if (m_isBackgroundDownloadTask) {
        if (auto timeout = timeoutSeconds())
            request.timeoutInterval = *timeout;
        task = session->downloadTaskWithRequest(request);
        // Owned by the registry from before the task starts, and recorded for a later process.
        registry.enterSessionTask(task->taskIdentifier(), shared_from_this());
        registry.recordBackgroundTransfer(task->taskIdentifier(), *this);
    } else {
        task = session->dataTaskWithRequest(request);
    }
    m_task = task;
    // The flag makes the end handler hide the indicator exactly once for this transfer.
    if (truth("indicator", false)) {
        m_indicatorShown = true;
        showIndicator();
    }
    // A task asked to start cancelled is still created and registered, so its cancellation arrives
    // through the usual completion path.
    if (cancelled)
        task->cancel();
    else
        task->resume();
    return task->taskIdentifier();
}

// Rebuilds a background download of an earlier process. m_restored routes its events to the
// network's event bridge, and a file target exists only when a destination was recorded.
void HaulixRequest::restore(const Restored& restored)
{
    m_taskId = restored.taskId;
    m_destPath = restored.destPath;
    m_respFile = restored.destPath.has_value();
    m_isBackgroundDownloadTask = true;
    m_restored = true;
}

// A background transfer uses the one shared background session, which may be refused. Any other
// transfer gets its own session with this object as delegate, at most 10 connections per host, and
// its timeout.
std::shared_ptr<net::URLSession> HaulixRequest::prepareSessionForTaskType(bool background, const std::shared_ptr<core::Queue>& delegateQueue)
{
    if (background)
        return HaulixNetwork::sharedInstance()->backgroundURLSession();
    auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
    if (auto timeout = timeoutSeconds())
        configuration.timeoutIntervalForRequest = *timeout;
    configuration.HTTPMaximumConnectionsPerHost = 10;
    // The session holds the transfer until it is invalidated at completion.
    return net::URLSession::make(configuration, shared_from_this(), delegateQueue);
}

// Events.

void HaulixRequest::sendEvent(const char* name, Value::Map body) const
{
    // A transfer of an earlier process reports to the script of this one.
    auto bridge = m_restored ? HaulixNetwork::sharedInstance()->eventBridge() : m_bridge.lock();
    // When no bridge is left, the event is dropped.
    if (bridge)
        bridge->sendDeviceEvent(name, Value(std::move(body)));
}

void HaulixRequest::sendDownloadState(int64_t status) const
{
    // Headers are null unless the task still exists and its response is HTTP; state "2" matches
    // the event sent in didReceiveResponse.
    Value headers;
    Value::List redirects(m_redirects.begin(), m_redirects.end());
    if (auto task = m_task.lock()) {
        if (auto response = task->response(); response && response->isHTTP) {
            Value::Map map;
            for (const auto& [name, value] : response->allHeaderFields)
                map[name] = value;
            headers = Value(std::move(map));
        }
    }
    sendEvent("HaulixState", { { "taskId", m_taskId }, { "state", "2" }, { "headers", headers }, { "redirects", Value(redirects) },
                                 { "timeout", false }, { "status", Value(static_cast<long long>(status)) } });
}

void HaulixRequest::call(Value::List arguments)
{
    // Clearing the callback after its one answer releases what it holds; the m_ended checks keep
    // the end handlers from reaching here twice.
    m_callback(std::move(arguments));
    m_callback = {};
}

// Response.

void HaulixRequest::didReceiveResponse(net::URLSession&, net::URLSessionTask&, const net::URLResponse& response,
    net::ResponseCompletion completion)
{
    // An unknown length is not positive, so it skips the memory check and the reservation below.
    m_expectedBytes = response.expectedContentLength;
    if (response.isHTTP) {
        m_respStatus = response.statusCode;
        const auto& headers = response.allHeaderFields;
        auto contentType = HaulixReqBuilder::getHeaderIgnoreCases("Content-Type", headers);
        auto type = contentType ? core::toLower(*contentType) : std::string();

        // On each later response of a server push, the part buffered so far is sent as one base64
        // event and a new empty buffer begins. Nothing is sent once the memory limit has been hit.
        if (m_isServerPush) {
            if (m_partBuffer && !m_memoryError)
                sendEvent("HaulixServerPush", { { "taskId", m_taskId }, { "chunk", core::base64Encode(*m_partBuffer) } });
            m_partBuffer = std::string();
            return completion(net::URLSessionResponseDisposition::Allow);
        }
        // Detected from the first response's type, with the semicolon, by the lower-cased match.
        m_isServerPush = HLXContainsString(type, "multipart/x-mixed-replace;");

        std::string respType;
        if (!contentType) {
            respType = "text";
        } else if (HLXContainsString(type, "text/")) {
            respType = "text";
        } else if (HLXContainsString(type, "application/json")) {
            respType = "json";
        } else if (auto binary = m_options.find("binaryContentTypes"); binary != m_options.end()) {
            respType = "";
            if (auto* list = binary->second.asList()) {
                for (const auto& entry : *list) {
                    auto* text = entry.asString();
                    if (text && HLXContainsString(type, core::toLower(*text))) {
                        m_respFile = true;
                        m_destPath = HaulixFS::getTempPath(m_taskId, std::nullopt);
                        respType = "blob";
                        break;
                    }
                }
            }
        } else {
            respType = "blob";
            if (optionGiven("auto")) {
                m_respFile = true;
                m_destPath = HaulixFS::getTempPath(m_taskId, std::string());
            }
        }
        // The session has stored the response's cookies in the shared store already.

        Value::Map headerMap;
        for (const auto& [name, value] : headers)
            headerMap[name] = value;
        sendEvent("HaulixState", { { "taskId", m_taskId }, { "state", "2" }, { "headers", Value(std::move(headerMap)) },
                                     { "redirects", Value(Value::List(m_redirects.begin(), m_redirects.end())) }, { "respType", respType },
                                     { "timeout", false }, { "status", Value(static_cast<long long>(m_respStatus)) } });
    } else {
        // A non-HTTP response is only logged; the status stays as it was.
        core::systemLog("oops");
    }
    m_isHTTPResponse = response.isHTTP;
    // The file is opened once, and never again after a failure. If it cannot be opened the task is
    // cancelled, and the completion handler reports m_fileError.
    if (m_respFile && !m_writeStream && !m_fileError) {
        prepareFile();
        if (m_fileError)
            return completion(net::URLSessionResponseDisposition::Cancel);
    }
    // Bodies are expected for requests other than HEAD and for statuses other than 204 and 304.
    bool bodyFollows = !m_headRequest && m_respStatus != 204 && m_respStatus != 304;
    if (!m_respFile && !m_isServerPush && bodyFollows && m_expectedBytes > 0) {
        // A declared length over the limit is refused before any byte arrives: 60 MiB declared
        // against a 50 MiB limit cancels at once.
        if (!fitsInMemory(0, static_cast<size_t>(m_expectedBytes)))
            return completion(net::URLSessionResponseDisposition::Cancel);
        // Held once, without the copies of a growing buffer.
        m_respData.reserve(static_cast<size_t>(m_expectedBytes));
    }
    completion(net::URLSessionResponseDisposition::Allow);
}

bool HaulixRequest::fitsInMemory(size_t held, size_t more)
{
    // The sum is taken in 64 bits. With a limit of 100, 90 held plus 20 more gives 110 and is
    // refused, which also cancels the task.
    auto limit = static_cast<uint64_t>(std::max<int64_t>(memoryBodyLimit(), 0));
    if (static_cast<uint64_t>(held) + more <= limit)
        return true;
    refuseInMemory();
    return false;
}

void HaulixRequest::refuseInMemory()
{
    // Only the first refusal logs and cancels; its message is the one reported.
    if (m_memoryError)
        return;
    m_memoryError = memoryLimitMessage(m_taskId, memoryBodyLimit());
    core::systemLog("Haulix: %@", *m_memoryError);
    // Swapping with an empty string frees the storage, which clear() would keep.
    std::string().swap(m_respData);
    if (m_partBuffer)
        std::string().swap(*m_partBuffer);
    if (auto task = m_task.lock())
        task->cancel();
}

void HaulixRequest::prepareFile()
{
    // Append only when "overwrite" is given and falsy; without the option the target is replaced.
    bool append = optionGiven("overwrite") ? !truth("overwrite", true) : false;
    if (!m_destPath)
        return failFile(files::systemError(EINVAL));
    // In append mode every "?append=true" is cut from the path before it is opened.
    if (append)
        m_destPath = removeEvery(*m_destPath, "?append=true");
    auto opened = PartFile::open(*m_destPath, append);
    if (!opened)
        return failFile(opened.error());
    m_writeStream = std::move(*opened);
}

void HaulixRequest::failFile(core::Error error)
{
    core::systemLog("write file error");
    // The first error is kept. Dropping the stream runs the PartFile destructor, which removes the
    // part file.
    if (!m_fileError)
        m_fileError = std::move(error);
    m_writeStream.reset();
}

void HaulixRequest::writeToFile(const std::string& block)
{
    if (!m_writeStream)
        return;
    // A failed write cancels the task, so no further bytes are stored.
    if (auto written = m_writeStream->write(block); !written) {
        failFile(written.error());
        if (auto task = m_task.lock())
            task->cancel();
    }
}

// Data.

void HaulixRequest::didReceiveData(net::URLSession&, net::URLSessionTask&, const std::string& data)
{
    // After a file or memory failure, further data is dropped.
    if (m_fileError || m_memoryError)
        return;
    // Server-push bytes go only into the current part buffer, within the limit, and are not
    // counted as progress. Before the first buffer exists they are not kept.
    if (m_isServerPush) {
        if (m_partBuffer && fitsInMemory(m_partBuffer->size(), data.size()))
            m_partBuffer->append(data);
        return;
    }
    // The limit is checked before counting, so a refused block never reaches m_receivedBytes.
    if (!m_respFile && !fitsInMemory(m_respData.size(), data.size()))
        return;
    m_receivedBytes += static_cast<int64_t>(data.size());
    // The chunk is always a string here, so data-task progress events always carry "chunk", empty
    // unless "increment" is on.
    std::string chunk = m_isIncrement ? m_chunkDecoder.decode(data) : std::string();
    if (m_respFile) {
        writeToFile(data);
        if (m_fileError)
            return;
    } else {
        m_respData.append(data);
    }
    reportProgress(m_receivedBytes, m_expectedBytes, chunk);
}

void HaulixRequest::didWriteData(net::URLSession&, net::URLSessionTask&, int64_t, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite)
{
    // Background download progress carries no chunk.
    reportProgress(totalBytesWritten, totalBytesExpectedToWrite, std::nullopt);
}

void HaulixRequest::reportProgress(int64_t written, int64_t total, const std::optional<std::string>& chunk)
{
    // A zero total gives no ratio. For example 512 of 2048 gives 0.25, and the config's
    // shouldReport decides whether to send it.
    if (total == 0)
        return;
    double p = static_cast<float>(written) / static_cast<float>(total);
    auto config = progressConfig();
    if (!config || !config->shouldReport(p))
        return;
    Value::Map body { { "taskId", m_taskId }, { "written", std::to_string(written) }, { "total", std::to_string(total) } };
    if (chunk)
        body["chunk"] = *chunk;
    // Remembered so reportLastProgress does not repeat the same figure.
    m_reportedProgress = { written, total };
    sendEvent("HaulixProgress", std::move(body));
}

void HaulixRequest::reportLastProgress(int64_t written, int64_t total, bool dataTask)
{
    // Sends the final figure even when shouldReport would skip it. It needs positive bytes, a
    // non-zero total, a config, and a pair different from the last one sent.
    if (written <= 0 || total == 0 || !progressConfig() || m_reportedProgress == std::pair(written, total))
        return;
    Value::Map body { { "taskId", m_taskId }, { "written", std::to_string(written) }, { "total", std::to_string(total) } };
    if (dataTask)
        body["chunk"] = "";
    m_reportedProgress = { written, total };
    sendEvent("HaulixProgress", std::move(body));
}

void HaulixRequest::didSendBodyData(net::URLSession&, net::URLSessionTask&, int64_t, int64_t totalBytesSent, int64_t totalBytesExpectedToSend)
{
    // Upload progress has its own config and keeps no record of what was sent.
    if (totalBytesExpectedToSend == 0)
        return;
    double p = static_cast<float>(totalBytesSent) / static_cast<float>(totalBytesExpectedToSend);
    if (auto config = uploadProgressConfig(); config && config->shouldReport(p)) {
        sendEvent("HaulixProgress-upload", { { "taskId", m_taskId }, { "written", std::to_string(totalBytesSent) },
                                               { "total", std::to_string(totalBytesExpectedToSend) } });
    }
}

// The background download's end.

void HaulixRequest::didFinishDownloadingToURL(net::URLSession&, net::URLSessionTask& task, const std::string& location)
{
    // m_ended is shared with didCompleteWithError, so only one of them answers.
    if (m_ended)
        return;
    m_ended = true;
    if (m_indicatorShown)
        hideIndicator();
    reportLastProgress(task.countOfBytesReceived(), task.countOfBytesExpectedToReceive(), false);
    auto response = task.response();
    // A missing response gives status 0, which the state event reports as 404.
    int64_t status = response ? response->statusCode : 0;
    Value destination = m_destPath ? Value(*m_destPath) : Value();

    if (status < 200 || status > 299) {
        sendDownloadState(status == 0 ? 404 : status);
        call({ haulixErrorText(), "path", destination });
    } else {
        std::optional<core::Error> error;
        if (!m_destPath) {
            error = core::Error(kErrorDomain, -1, kErrorText);
        } else {
            // Replaced by rename, so the old file stays whole until the new one is in place;
            // across file systems a copy beside the target is renamed over it.
            auto folder = files::FileManager::deletingLastPathComponent(*m_destPath);
            if (auto made = files::FileManager::createDirectory(folder, true); !made) {
                error = made.error();
            } else if (::rename(location.c_str(), m_destPath->c_str()) != 0) {
                if (errno != EXDEV) {
                    error = files::systemError(errno);
                } else {
                    auto beside = HaulixPartFiles::begin(*m_destPath);
                    if (auto copied = files::FileManager::copyItem(location, beside); !copied) {
                        error = copied.error();
                    } else if (::rename(beside.c_str(), m_destPath->c_str()) != 0) {
                        error = files::systemError(errno);
                        ::unlink(beside.c_str());
                    }
                    HaulixPartFiles::end(beside);
                }
            }
        }
        // The state shows 200 only when the file reached its target.
        sendDownloadState(error ? 404 : 200);
        call({ error ? Value(error->description) : Value(), "path", destination });
    }
    m_respData.clear();
    m_receivedBytes = 0;
}

// Completion.

void HaulixRequest::didCompleteWithError(net::URLSession& session, net::URLSessionTask& task, const std::optional<core::Error>& error)
{
    if (m_ended)
        return;
    // A finished download has answered already.
    if (task.kind() == net::URLSessionTaskKind::Download && !error)
        return;
    m_ended = true;
    m_error = error;
    if (m_indicatorShown)
        hideIndicator();
    // Downloads take their final figures from the task's counters, data tasks from their own;
    // server push and file failures send none.
    if (task.kind() == net::URLSessionTaskKind::Download)
        reportLastProgress(task.countOfBytesReceived(), task.countOfBytesExpectedToReceive(), false);
    else if (!m_isServerPush && !m_fileError)
        reportLastProgress(m_receivedBytes, m_expectedBytes, true);

    Value message;
    // The file and memory failures come before the transport error. A memory refusal cancels the
    // task, yet its message, not "task cancelled", is reported.
    if (m_fileError)
        message = m_fileError->description;
    else if (m_memoryError)
        message = *m_memoryError;
    else if (error)
        message = isCancellation(*error) ? std::string("task cancelled") : error->description;

    Value type;
    Value data;
    if (m_respFile) {
        type = "path";
        data = m_destPath ? Value(*m_destPath) : Value();
        // A non-HTTP response counts as complete; an HTTP one only with a 2xx status. A complete
        // body is committed; anything else is discarded, so the target stays as it was.
        bool complete = !error && !m_fileError && (!m_isHTTPResponse || (m_respStatus >= 200 && m_respStatus <= 299));
        if (m_writeStream) {
            if (complete) {
                if (auto committed = m_writeStream->commit(); !committed) {
                    core::systemLog("write file error");
                    message = committed.error().description;
                }
            } else {
                m_writeStream->discard();
            }
            m_writeStream.reset();
        }
        // Another status to a file target is a failure, as for background downloads.
        if (message.isNull() && !complete)
            message = haulixErrorText();
    } else if (m_memoryError) {
        // Nothing was kept.
        type = m_responseFormat == 1 ? "base64" : "utf8";
    } else {
        // The bytes are moved into the reply, or dropped once encoded: never held twice.
        bool valid = core::isValidUTF8(m_respData);
        // Format 1 is always base64, and format 2 is base64 only for invalid UTF-8 (for example
        // bytes FF FE). Format 0 with invalid bytes gives "utf8" with null data.
        if (m_responseFormat == 1 || (m_responseFormat == 2 && !valid)) {
            type = "base64";
            data = core::base64Encode(m_respData);
        } else {
            type = "utf8";
            if (valid)
                data = Value(std::move(m_respData));
        }
        std::string().swap(m_respData);
    }

    // A download that ended with an error still reports its state; status 0 or no response is
    // reported as 404.
    if (task.kind() == net::URLSessionTaskKind::Download) {
        auto response = task.response();
        sendDownloadState(response && response->statusCode != 0 ? response->statusCode : 404);
    }
    // The last server-push part is sent before the final answer.
    if (m_isServerPush && m_partBuffer && !m_partBuffer->empty()) {
        sendEvent("HaulixServerPush", { { "taskId", m_taskId }, { "chunk", core::base64Encode(*m_partBuffer) } });
        m_partBuffer.reset();
    }
    call({ message, type, data });

    m_respData.clear();
    m_respData.shrink_to_fit();
    m_receivedBytes = 0;
    // Invalidating releases this transfer's own session and its hold on the delegate; the shared
    // background session is kept.
    if (!m_isBackgroundDownloadTask)
        session.finishTasksAndInvalidate();
}

// Redirects and trust.

void HaulixRequest::willPerformHTTPRedirection(net::URLSession&, net::URLSessionTask&, const net::URLResponse&, const net::URLRequest& proposed,
    net::RedirectCompletion completion)
{
    // Refusing the redirect makes the redirect response itself the task's response.
    if (!m_followRedirect)
        return completion(std::nullopt);
    // Each followed hop is recorded for the state events.
    if (!proposed.url.empty())
        m_redirects.push_back(proposed.url);
    completion(proposed);
}

void HaulixRequest::answerChallenge(const net::URLAuthenticationChallenge& challenge, const net::ChallengeCompletion& completion) const
{
    // With "trusty" truthy and a server trust present, the challenge is answered with a credential
    // made from that trust; otherwise default handling applies.
    if (truth("trusty", false) && challenge.serverTrust)
        return completion(net::URLSessionAuthChallengeDisposition::UseCredential, net::URLCredential::credentialForTrust(*challenge.serverTrust));
    completion(net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void HaulixRequest::didReceiveChallenge(net::URLSession&, const net::URLAuthenticationChallenge& challenge, net::ChallengeCompletion completion)
{
    // Session-level challenges get the same answer as task-level ones.
    answerChallenge(challenge, completion);
}

void HaulixRequest::didReceiveChallenge(net::URLSession&, net::URLSessionTask&, const net::URLAuthenticationChallenge& challenge,
    net::ChallengeCompletion completion)
{
    answerChallenge(challenge, completion);
}

}
