#include "platform/net/SessionEngine.h"

#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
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

// The one way records are read: it never throws. A missing field gives the caller's
// default; a field of another type (or out of range) gives the default too and marks the
// record unreadable, naming the first such field.
class StoredObject {
public:
    StoredObject(const nlohmann::json* object, std::string path, std::string* problem)
        : m_object(object && object->is_object() ? object : nullptr), m_path(std::move(path)), m_problem(problem)
    {
    }

    bool has(const char* key) const { return m_object && m_object->contains(key); }

    std::string text(const char* key, std::string fallback = {}) const
    {
        const auto* field = find(key);
        if (!field)
            return fallback;
        if (!field->is_string())
            return fail(key), fallback;
        return field->get_ref<const std::string&>();
    }

    bool flag(const char* key, bool fallback) const
    {
        const auto* field = find(key);
        if (!field)
            return fallback;
        if (!field->is_boolean())
            return fail(key), fallback;
        return field->get<bool>();
    }

    int64_t integer(const char* key, int64_t fallback, int64_t least = std::numeric_limits<int64_t>::min(),
        int64_t most = std::numeric_limits<int64_t>::max()) const
    {
        const auto* field = find(key);
        if (!field)
            return fallback;
        if (field->is_number_unsigned() && field->get<uint64_t>() <= static_cast<uint64_t>(most))
            return static_cast<int64_t>(field->get<uint64_t>());
        if (field->is_number_integer() && !field->is_number_unsigned() && field->get<int64_t>() >= least && field->get<int64_t>() <= most)
            return field->get<int64_t>();
        return fail(key), fallback;
    }

    uint64_t unsignedInteger(const char* key, uint64_t fallback) const
    {
        const auto* field = find(key);
        if (!field)
            return fallback;
        if (!field->is_number_unsigned())
            return fail(key), fallback;
        return field->get<uint64_t>();
    }

    double number(const char* key, double fallback) const
    {
        const auto* field = find(key);
        if (!field)
            return fallback;
        if (!field->is_number())
            return fail(key), fallback;
        return field->get<double>();
    }

    // An object of texts.
    std::map<std::string, std::string> textMap(const char* key) const
    {
        std::map<std::string, std::string> out;
        const auto* field = find(key);
        if (!field)
            return out;
        if (!field->is_object())
            return fail(key), out;
        for (const auto& [name, value] : field->items()) {
            if (!value.is_string())
                return fail(std::string(key) + "." + name), std::map<std::string, std::string> {};
            out[name] = value.get_ref<const std::string&>();
        }
        return out;
    }

    // A nested object; an absent one reads every field as missing.
    StoredObject object(const char* key) const
    {
        const auto* field = find(key);
        if (field && !field->is_object())
            fail(key);
        return StoredObject(field && field->is_object() ? field : nullptr, path(key), m_problem);
    }

    // The elements of an array; none when absent.
    std::vector<StoredObject> objects(const char* key) const
    {
        std::vector<StoredObject> out;
        const auto* field = find(key);
        if (!field)
            return out;
        if (!field->is_array())
            return fail(key), out;
        size_t index = 0;
        for (const auto& element : *field) {
            std::string at = path(key) + "[" + std::to_string(index++) + "]";
            if (!element.is_object()) {
                note(at);
                return {};
            }
            out.emplace_back(&element, at, m_problem);
        }
        return out;
    }

    void fail(const std::string& key) const { note(path(key)); }

private:
    void note(const std::string& where) const
    {
        if (m_problem && m_problem->empty())
            *m_problem = where;
    }

    const nlohmann::json* find(const char* key) const
    {
        if (!m_object)
            return nullptr;
        auto found = m_object->find(key);
        return found == m_object->end() ? nullptr : &*found;
    }
    std::string path(const std::string& key) const { return m_path.empty() ? key : m_path + "." + key; }

    const nlohmann::json* m_object;
    std::string m_path;
    std::string* m_problem;
};

// Moved out of the way so that it is not read again, and kept for a look.
void setAside(const std::filesystem::path& file, const std::string& why)
{
    std::string aside = file.string() + ".unreadable";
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
    std::string path = recordPath(session, task.taskIdentifier());
    // Records hold request headers (credentials among them): the owner's alone.
    auto status = files::FileManager::createDirectory(folder(session), true);
    if (status)
        status = files::FileManager::writeAtomically(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    if (!status)
        core::systemLog("URL session record %@ could not be written (%@); the earlier record is kept", path, status.error().description);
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
    std::filesystem::directory_iterator entries(folder(*sessionState), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        if (entries->path().extension() == ".json")
            files.push_back(entries->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto j = nlohmann::json::parse(buffer.str(), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("identifier") || !j.contains("request")) {
            setAside(file, "not a record");
            continue;
        }
        std::string problem;
        StoredObject record(&j, {}, &problem);
        auto state = std::make_shared<TaskState>();
        state->session = sessionState;
        auto r = record.object("request");
        URLRequest request;
        request.url = r.text("url");
        request.method = r.text("method", "GET");
        request.headers = r.textMap("headers");
        request.bodyKind = static_cast<URLRequest::BodyKind>(r.integer("bodyKind", 0, 0, static_cast<int64_t>(URLRequest::BodyKind::Pieces)));
        request.body = decode(r.text("body"));
        request.bodyFilePath = r.text("bodyFilePath");
        for (const auto& piece : r.objects("bodyPieces"))
            request.bodyPieces.push_back(BodyPiece { decode(piece.text("bytes")), piece.text("file"), piece.integer("length", 0, 0) });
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
        uint64_t identifier = record.unsignedInteger("identifier", 0);
        if (identifier == 0)
            record.fail("identifier");
        bool started = record.flag("started", false);
        if (!problem.empty()) {
            setAside(file, "bad " + problem);
            continue;
        }
        auto task = std::make_shared<URLSessionTask>(state, identifier, taskKind);
        state->task = task;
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
