#include "platform/net/SessionEngine.h"

#include "platform/core/Log.h"
#include "platform/files/Container.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::net::TaskRecords {

namespace {

std::string folder(const SessionState& session)
{
    return files::Container::applicationSupportDir() + "/URLSessions/" + session.configuration.identifier;
}

std::string recordPath(const SessionState& session, uint64_t identifier)
{
    return folder(session) + "/" + std::to_string(identifier) + ".json";
}

std::string encode(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
        static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string decode(const std::string& text)
{
    if (text.empty())
        return {};
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
        static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t padding = 0;
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

const char* kindName(URLSessionTaskKind kind)
{
    switch (kind) {
    case URLSessionTaskKind::Data: return "data";
    case URLSessionTaskKind::Download: return "download";
    case URLSessionTaskKind::Upload: return "upload";
    }
    return "data";
}

}

void write(const SessionState& session, const URLSessionTask& task, const TaskState& constState)
{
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
            { "body", encode(r.body) },
            { "bodyFilePath", r.bodyFilePath },
            { "timeoutInterval", r.timeoutInterval },
        };
        if (!r.bodyPieces.empty()) {
            auto pieces = nlohmann::json::array();
            for (const auto& piece : r.bodyPieces)
                pieces.push_back({ { "bytes", encode(piece.bytes) }, { "file", piece.filePath }, { "length", piece.fileLength } });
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
    std::error_code ec;
    std::filesystem::create_directories(folder(session), ec);
    std::string path = recordPath(session, task.taskIdentifier());
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!out) {
            core::systemLog("URL session record {} could not be written", path);
            return;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        core::systemLog("URL session record {} could not be replaced", path);
}

void remove(const SessionState& session, uint64_t identifier)
{
    ::unlink(recordPath(session, identifier).c_str());
}

void restore(const std::shared_ptr<URLSession>& session)
{
    auto sessionState = session->stateObject();
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder(*sessionState), ec)) {
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto j = nlohmann::json::parse(buffer.str(), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("identifier") || !j.contains("request")) {
            core::systemLog("URL session record {} is unreadable; dropped", file.string());
            std::filesystem::remove(file, ec);
            continue;
        }
        auto state = std::make_shared<TaskState>();
        state->session = sessionState;
        const auto& r = j["request"];
        URLRequest request;
        request.url = r.value("url", "");
        request.method = r.value("method", "GET");
        request.headers = r.value("headers", std::map<std::string, std::string> {});
        request.bodyKind = static_cast<URLRequest::BodyKind>(r.value("bodyKind", 0));
        request.body = decode(r.value("body", ""));
        request.bodyFilePath = r.value("bodyFilePath", "");
        if (auto pieces = r.find("bodyPieces"); pieces != r.end() && pieces->is_array()) {
            for (const auto& piece : *pieces) {
                if (piece.is_object())
                    request.bodyPieces.push_back(
                        BodyPiece { decode(piece.value("bytes", "")), piece.value("file", ""), piece.value("length", int64_t(0)) });
            }
        }
        request.timeoutInterval = r.value("timeoutInterval", 0.0);
        state->originalRequest = request;
        state->currentRequest = request;
        state->uploadFromFile = j.value("uploadFromFile", false);
        state->description = j.value("description", "");
        state->downloadPath = j.value("downloadPath", "");
        state->validator = j.value("validator", "");
        state->restoredFinished = j.value("finished", false);
        if (j.contains("response") && j["response"].is_object()) {
            const auto& rj = j["response"];
            URLResponse response;
            response.url = rj.value("url", "");
            response.isHTTP = rj.value("isHTTP", true);
            response.statusCode = rj.value("status", 0);
            response.allHeaderFields = rj.value("headers", std::map<std::string, std::string> {});
            response.expectedContentLength = rj.value("expected", int64_t(-1));
            response.mimeType = rj.value("mimeType", "");
            state->response = response;
        }
        std::string kind = j.value("kind", "data");
        auto taskKind = kind == "download" ? URLSessionTaskKind::Download
            : kind == "upload"             ? URLSessionTaskKind::Upload
                                           : URLSessionTaskKind::Data;
        uint64_t identifier = j.value("identifier", uint64_t(0));
        if (identifier == 0)
            continue;
        auto task = std::make_shared<URLSessionTask>(state, identifier, taskKind);
        state->task = task;
        bool started = j.value("started", false);
        {
            std::lock_guard lock(sessionState->mutex);
            sessionState->liveTasks[identifier] = task;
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
            sessionState->taskStarted(task);
            sessionState->deliver([task, path](URLSession& s, URLSessionDelegate& d) {
                if (task->kind() == URLSessionTaskKind::Download && ::access(path.c_str(), F_OK) == 0) {
                    d.didFinishDownloadingToURL(s, *task, path);
                    ::unlink(path.c_str());
                }
            });
            sessionState->deliver([task, sessionState](URLSession& s, URLSessionDelegate& d) {
                d.didCompleteWithError(s, *task, std::nullopt);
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
        if (taskKind == URLSessionTaskKind::Download && !state->downloadPath.empty() && !state->validator.empty()
            && ::stat(state->downloadPath.c_str(), &st) == 0)
            state->resumeOffset = st.st_size;
        {
            std::lock_guard lock(state->mutex);
            state->state = URLSessionTaskState::Suspended;
        }
        task->resume();
    }
}

}
