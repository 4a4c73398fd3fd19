/*
 * Saves each background task as one JSON file in its session's folder, and on launch rebuilds
 * those tasks from the files. write() copies the request, the task state and any response under
 * the task's mutex, then replaces the file atomically with owner-only permissions. restore() reads
 * the files in name order, and sets aside any file that does not parse or whose fields do not fit.
 * A task that finished earlier delivers its remaining callbacks and loses its record after
 * completion. A started, unfinished one resumes, from the end of its partial download when a
 * validator allows it, and one never started waits for resume().
 */
#include "platform/net/SessionEngine.h"

#include "platform/core/JsonReader.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::net::TaskRecords {

namespace files = platform::files;

namespace {

std::string folder(const SessionState& session)
{
    return files::Container::applicationSupportDir() + "/URLSessions/" + session.configuration.identifier;
}

std::string recordPath(const SessionState& session, uint64_t identifier)
{
    return folder(session) + "/" + std::to_string(identifier) + ".json";
}

// The return after the switch covers values outside the three named kinds.
const char* kindName(URLSessionTaskKind kind)
{
    switch (kind) {
    case URLSessionTaskKind::Data: return "data";
    case URLSessionTaskKind::Download: return "download";
    case URLSessionTaskKind::Upload: return "upload";
    }
    return "data";
}

// Bytes kept as base64 text; text that is not base64 does not fit.
std::string bytes(const core::JsonReader& record, const char* key)
{
    // Strict decoding: text that is not valid base64 marks the key as failed on the reader, so the
    // record does not fit, and empty bytes are returned.
    auto decoded = core::base64DecodeStrict(record.text(key));
    if (!decoded)
        record.fail(key);
    return decoded.value_or(std::string());
}

// Moved out of the way so that it is not read again, and kept for a look.
void setAside(const std::filesystem::path& file, const std::string& why)
{
    std::string aside = file.string() + ".unreadable";
    // If the rename fails, the file is deleted, so a bad record is not read again at every
    // restore.
    if (::rename(file.c_str(), aside.c_str()) == 0) {
        core::systemLog("URL session record %@ is unreadable (%@); set aside as %@", file.string(), why, aside);
    } else {
        core::systemLog("URL session record %@ is unreadable (%@) and cannot be set aside; removed", file.string(), why);
        ::unlink(file.c_str());
    }
}

}

void write(const SessionState& session, const URLSessionTask& task, const TaskState& constState)
{
    // The const_cast exists only to lock the mutex; the state is read and never changed.
    auto& state = const_cast<TaskState&>(constState);
    nlohmann::json j;
    {
        std::lock_guard lock(state.mutex);
        const auto& r = state.originalRequest;
        j["identifier"] = task.taskIdentifier();
        j["kind"] = kindName(task.kind());
        j["state"] = static_cast<int>(state.state);
        j["started"] = state.started;
        j["finished"] = state.restoredFinished;
        j["request"] = {
            { "url", r.url },
            { "method", r.method },
            { "headers", r.headers },
            { "bodyKind", static_cast<int>(r.bodyKind) },
            { "body", core::base64Encode(r.body) },
            { "bodyFilePath", r.bodyFilePath },
            { "timeoutInterval", r.timeoutInterval },
        };
        if (!r.bodyPieces.empty()) {
            auto pieces = nlohmann::json::array();
            for (const auto& piece : r.bodyPieces)
                pieces.push_back({ { "bytes", core::base64Encode(piece.bytes) }, { "file", piece.filePath }, { "length", piece.fileLength } });
            j["request"]["bodyPieces"] = std::move(pieces);
        }
        j["uploadFromFile"] = state.uploadFromFile;
        j["description"] = state.description;
        j["downloadPath"] = state.downloadPath;
        j["validator"] = state.validator;
        if (state.response) {
            j["response"] = {
                { "url", state.response->url },
                { "isHTTP", state.response->isHTTP },
                { "status", state.response->statusCode },
                { "headers", state.response->allHeaderFields },
                { "expected", state.response->expectedContentLength },
                { "mimeType", state.response->mimeType },
            };
        }
    }
    std::string path = recordPath(session, task.taskIdentifier());
    // Records hold request headers (credentials among them): the owner's alone.
    auto status = files::FileManager::createDirectory(folder(session), true);
    if (status)
        status = files::FileManager::writeAtomically(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    if (!status)
        core::systemLog("URL session record %@ could not be written (%@); the earlier record is kept", path, status.error().description);
}

// The result of unlink is ignored, so removing a record that does not exist is harmless.
void remove(const SessionState& session, uint64_t identifier)
{
    ::unlink(recordPath(session, identifier).c_str());
}

void restore(const std::shared_ptr<URLSession>& session)
{
    auto sessionState = session->stateObject();
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator entries(folder(*sessionState), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        if (entries->path().extension() == ".json")
            files.push_back(entries->path());
    }
    // Sorts by name, not by number: 10.json comes before 2.json.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto contents = files::FileManager::readContents(file.string());
        if (!contents) {
            setAside(file, contents.error().description);
            continue;
        }
        // Parsing without exceptions; bad JSON comes back as discarded and is set aside below.
        auto j = nlohmann::json::parse(*contents, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("identifier") || !j.contains("request")) {
            setAside(file, "not a record");
            continue;
        }
        core::JsonReader record(j);
        auto state = std::make_shared<TaskState>();
        state->session = sessionState;
        auto r = record.object("request");
        URLRequest request;
        request.url = r.text("url");
        request.method = r.text("method", "GET");
        request.headers = r.textMap("headers");
        // The bounds keep the cast within the BodyKind values, 0 through Pieces.
        request.bodyKind = static_cast<URLRequest::BodyKind>(r.integer("bodyKind", 0, 0, static_cast<int64_t>(URLRequest::BodyKind::Pieces)));
        request.body = bytes(r, "body");
        request.bodyFilePath = r.text("bodyFilePath");
        for (const auto& piece : r.objects("bodyPieces"))
            request.bodyPieces.push_back(BodyPiece { bytes(piece, "bytes"), piece.text("file"), piece.integer("length", 0, 0) });
        request.timeoutInterval = r.number("timeoutInterval", 0.0);
        state->originalRequest = request;
        state->currentRequest = request;
        state->uploadFromFile = record.flag("uploadFromFile", false);
        state->description = record.text("description");
        state->downloadPath = record.text("downloadPath");
        state->validator = record.text("validator");
        state->restoredFinished = record.flag("finished", false);
        if (record.has("response")) {
            auto rj = record.object("response");
            URLResponse response;
            response.url = rj.text("url");
            response.isHTTP = rj.flag("isHTTP", true);
            response.statusCode = static_cast<int>(rj.integer("status", 0, 0, 999));
            response.allHeaderFields = rj.textMap("headers");
            response.expectedContentLength = rj.integer("expected", -1, -1);
            response.mimeType = rj.text("mimeType");
            state->response = response;
        }
        std::string kind = record.text("kind", "data");
        if (kind != "data" && kind != "download" && kind != "upload")
            record.fail("kind");
        auto taskKind = kind == "download" ? URLSessionTaskKind::Download
            : kind == "upload"             ? URLSessionTaskKind::Upload
                                           : URLSessionTaskKind::Data;
        // Identifier 0 counts as missing, since identifiers are taken from nextIdentifier, which
        // starts at 1.
        uint64_t identifier = record.unsignedInteger("identifier", 0);
        if (identifier == 0)
            record.fail("identifier");
        bool started = record.flag("started", false);
        // One check here covers every failure noted while reading, the kind and identifier checks
        // above among them.
        if (!record.fits()) {
            setAside(file, "bad " + record.problem());
            continue;
        }
        auto task = std::make_shared<URLSessionTask>(state, identifier, taskKind);
        state->task = task;
        {
            std::lock_guard lock(sessionState->mutex);
            sessionState->liveTasks[identifier] = task;
            // Keeps new tasks from reusing restored identifiers: with records 3 and 7,
            // nextIdentifier becomes at least 8.
            sessionState->nextIdentifier = std::max(sessionState->nextIdentifier, identifier + 1);
        }
        if (state->restoredFinished) {
            // Finished in an earlier process: the callbacks it never delivered.
            std::string path = state->downloadPath;
            {
                std::lock_guard lock(state->mutex);
                state->state = URLSessionTaskState::Completed;
                state->started = true;
            }
            // The task is counted as started and then completed, so the session tracks it like a
            // running task while its two deliveries wait in the queue.
            sessionState->taskStarted(task);
            sessionState->deliver([task, path](URLSession& s, URLSessionDelegate& d) {
                // The file is handed over only if it still exists, and is deleted once the
                // delegate returns.
                if (task->kind() == URLSessionTaskKind::Download && ::access(path.c_str(), F_OK) == 0) {
                    d.didFinishDownloadingToURL(s, *task, path);
                    ::unlink(path.c_str());
                }
            });
            sessionState->deliver([task, sessionState](URLSession& s, URLSessionDelegate& d) {
                d.didCompleteWithError(s, *task, std::nullopt);
                // The record is removed only after completion is delivered; if the process ends
                // first, the next restore delivers again.
                remove(*sessionState, task->taskIdentifier());
            });
            sessionState->taskCompleted(identifier);
            continue;
        }
        if (!started)
            continue; // made but never resumed: it waits for resume() as before
        // Unfinished: it runs on, from where its file ends when the server can say it is the
        // same resource.
        struct stat st {};
        // Resuming needs both a partial file and a validator; e.g. a 40000-byte file sets
        // resumeOffset to 40000, and without a validator the download starts from 0.
        if (taskKind == URLSessionTaskKind::Download && !state->downloadPath.empty() && !state->validator.empty()
            && ::stat(state->downloadPath.c_str(), &st) == 0)
            state->resumeOffset = st.st_size;
        {
            std::lock_guard lock(state->mutex);
            // The saved state is not read back; the task goes into resume() Suspended, like one
            // just made.
            state->state = URLSessionTaskState::Suspended;
        }
        task->resume();
    }
}

}
