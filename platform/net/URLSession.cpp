/*
 * Implements sessions and tasks as handles over shared state. Each URLSession owns a SessionState
 * with its configuration, delegate, queue and live tasks, and each task holds a TaskState that
 * points back to it. Task controls change the state under the task's mutex, then post the real
 * work to the shared SessionEngine. Sessions are built through make, makeChecked or makeUnchecked,
 * which link the state to its session, keep the session alive and register it with the engine.
 * Background sessions also write task records and allow one live session per identifier in the
 * process.
 */
#include "platform/net/URLSession.h"

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/net/CookieStore.h"
#include "platform/net/SessionEngine.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace platform::net {

const char* const NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

URLSessionDelegate::~URLSessionDelegate() = default;

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration()
{
    return URLSessionConfiguration();
}

// Differs from the default configuration only in the identifier it sets.
URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfiguration(std::string identifier)
{
    URLSessionConfiguration c;
    c.identifier = std::move(identifier);
    return c;
}

// ---- URLSessionTask ----

URLSessionTask::URLSessionTask(std::shared_ptr<TaskState> state, uint64_t identifier, URLSessionTaskKind kind)
    : m_state(std::move(state))
    , m_identifier(identifier)
    , m_kind(kind)
{
}

URLSessionTask::~URLSessionTask() = default;

// Each getter locks the task state's mutex and returns a copy. The value is consistent when read
// but may change right after.
URLSessionTaskState URLSessionTask::state() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->state;
}

URLRequest URLSessionTask::originalRequest() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->originalRequest;
}

URLRequest URLSessionTask::currentRequest() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->currentRequest;
}

std::optional<URLResponse> URLSessionTask::response() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->response;
}

std::optional<core::Error> URLSessionTask::error() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->error;
}

int64_t URLSessionTask::countOfBytesReceived() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bytesReceived;
}

int64_t URLSessionTask::countOfBytesSent() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bytesSent;
}

int64_t URLSessionTask::countOfBytesExpectedToSend() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bytesExpectedToSend;
}

int64_t URLSessionTask::countOfBytesExpectedToReceive() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bytesExpectedToReceive;
}

std::string URLSessionTask::taskDescription() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->description;
}

void URLSessionTask::setTaskDescription(std::string description)
{
    std::lock_guard lock(m_state->mutex);
    m_state->description = std::move(description);
}

std::shared_ptr<URLSession> URLSessionTask::session() const
{
    return m_state->session->owner.lock();
}

// Only a Suspended task moves on. The first resume starts the transfer, and later ones only lift
// the pause set by suspend. The flags are decided under the lock and acted on after it, so engine
// and session calls never run while the task mutex is held.
void URLSessionTask::resume()
{
    bool start = false;
    bool unpause = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->state != URLSessionTaskState::Suspended)
            return;
        m_state->state = URLSessionTaskState::Running;
        if (!m_state->started) {
            m_state->started = true;
            start = true;
        } else {
            unpause = true;
        }
    }
    // shared_from_this needs the task to be owned by a shared_ptr, which makeTask provides.
    auto self = shared_from_this();
    // Background tasks rewrite their record after the state change to Running.
    if (m_state->session->configuration.isBackground())
        TaskRecords::write(*m_state->session, *this, *m_state);
    if (start) {
        // The session is told of the task before start is posted to the engine.
        m_state->session->taskStarted(self);
        // The captured pointer keeps the task alive until the posted work runs.
        SessionEngine::shared().post([self] { SessionEngine::shared().start(self); });
    } else if (unpause) {
        auto state = m_state;
        SessionEngine::shared().post([state] { SessionEngine::shared().setUserPaused(state, false); });
    }
}

// Only a Running task can be suspended. The state is Suspended before the engine is asked to
// pause, so state() shows the change at once.
void URLSessionTask::suspend()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->state != URLSessionTaskState::Running)
            return;
        m_state->state = URLSessionTaskState::Suspended;
    }
    auto state = m_state;
    SessionEngine::shared().post([state] { SessionEngine::shared().setUserPaused(state, true); });
}

// Does nothing when the task is already Completed or Canceling. A task that was never resumed is
// marked started and announced to the session here, so it goes through the same engine cancel
// path. Because its state is now Canceling, a later resume returns without acting.
void URLSessionTask::cancel()
{
    bool neverStarted = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->state == URLSessionTaskState::Completed || m_state->state == URLSessionTaskState::Canceling)
            return;
        m_state->state = URLSessionTaskState::Canceling;
        if (!m_state->started) {
            m_state->started = true;
            neverStarted = true;
        }
    }
    auto self = shared_from_this();
    if (neverStarted)
        m_state->session->taskStarted(self);
    SessionEngine::shared().post([self] { SessionEngine::shared().cancel(self); });
}

// ---- URLSession ----

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<core::Queue> queue)
    : m_configuration(std::move(configuration))
    , m_delegateQueue(queue ? std::move(queue) : core::makeSerialQueue("URLSession delegate queue"))
    , m_state(std::make_shared<SessionState>())
{
    // The configuration is copied into the shared state so code holding only the state can read
    // it. answersResponses is asked once, here, and later changes in the delegate's answer are not
    // seen.
    m_state->configuration = m_configuration;
    m_state->answersResponses = delegate && delegate->answersResponses();
    m_state->delegate = std::move(delegate);
    m_state->queue = m_delegateQueue;
}

URLSession::~URLSession() = default;

namespace {

// The identifiers of this process's background sessions not yet invalidated: each one's
// tasks and records belong to one session only.
std::mutex liveBackgroundMutex;
// makeChecked inserts identifiers into this set and releaseBackgroundIdentifier erases them.
std::set<std::string> liveBackgroundIdentifiers;

}

// Frees the identifier for a new background session. Erasing an identifier that is not in the set
// does nothing.
void releaseBackgroundIdentifier(const std::string& identifier)
{
    std::lock_guard lock(liveBackgroundMutex);
    liveBackgroundIdentifiers.erase(identifier);
}

// The identifier is reserved before the session is built. The check and the insert happen as one
// step under the mutex, so two threads racing with the same identifier cannot both succeed.
// Default sessions skip the check.
core::Result<std::shared_ptr<URLSession>> URLSession::makeChecked(URLSessionConfiguration configuration,
    std::shared_ptr<URLSessionDelegate> delegate, std::shared_ptr<core::Queue> delegateQueue)
{
    if (configuration.isBackground()) {
        std::lock_guard lock(liveBackgroundMutex);
        if (!liveBackgroundIdentifiers.insert(configuration.identifier).second) {
            auto message = "a background URL session with the identifier \"" + configuration.identifier
                + "\" exists already in this process; another one is refused";
            core::writeLog(core::LogLevel::Error, "URLSession: " + message);
            return core::Error(kURLSessionErrorDomain, kURLSessionErrorDuplicateBackgroundIdentifier, message);
        }
    }
    return makeUnchecked(std::move(configuration), std::move(delegate), std::move(delegateQueue));
}

// Drops the error and returns null on a duplicate background identifier.
std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
    std::shared_ptr<URLSessionDelegate> delegate, std::shared_ptr<core::Queue> delegateQueue)
{
    auto made = makeChecked(std::move(configuration), std::move(delegate), std::move(delegateQueue));
    return made ? *made : nullptr;
}

// Skips the identifier reservation, so direct callers are not held to the
// one-session-per-identifier rule.
std::shared_ptr<URLSession> URLSession::makeUnchecked(URLSessionConfiguration configuration,
    std::shared_ptr<URLSessionDelegate> delegate, std::shared_ptr<core::Queue> delegateQueue)
{
    auto session = std::make_shared<URLSession>(std::move(configuration), std::move(delegate), std::move(delegateQueue));
    // owner must be set before any task exists, because URLSessionTask::session reads it.
    session->m_state->owner = session;
    // Like the platform's, a session lives until it is invalidated.
    session->m_state->selfRetain = session;
    SessionEngine::shared().sessionMade(session);
    if (session->m_configuration.isBackground())
        TaskRecords::restore(session);
    return session;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->delegate;
}

// Builds the task's state from a copy of the request. An upload body given here replaces any body
// the request had, and the result becomes both the original and the current request. The expected
// send size is the body length for bytes and the sum for pieces. For a file upload it is the
// file's stat size, and it is -1 when stat fails or when the file came from the request itself.
std::shared_ptr<URLSessionTask> URLSession::makeTask(const URLRequest& request, URLSessionTaskKind kind,
    std::optional<std::string> uploadBytes, std::optional<std::string> uploadFile)
{
    auto state = std::make_shared<TaskState>();
    state->session = m_state;
    state->currentRequest = request;
    if (uploadBytes) {
        state->currentRequest.bodyKind = URLRequest::BodyKind::Bytes;
        state->currentRequest.body = std::move(*uploadBytes);
        state->currentRequest.bodyFilePath.clear();
        state->uploadFromFile = false;
    } else if (uploadFile) {
        state->currentRequest.bodyKind = URLRequest::BodyKind::StreamFromFile;
        state->currentRequest.bodyFilePath = std::move(*uploadFile);
        state->currentRequest.body.clear();
        state->uploadFromFile = true;
    }
    state->originalRequest = state->currentRequest;
    const auto& r = state->currentRequest;
    if (r.bodyKind == URLRequest::BodyKind::Bytes) {
        state->bytesExpectedToSend = static_cast<int64_t>(r.body.size());
    } else if (r.bodyKind == URLRequest::BodyKind::Pieces) {
        state->bytesExpectedToSend = r.bodyPiecesLength();
    } else if (r.bodyKind == URLRequest::BodyKind::StreamFromFile) {
        state->bytesExpectedToSend = -1;
        struct stat st {};
        if (state->uploadFromFile && ::stat(r.bodyFilePath.c_str(), &st) == 0)
            state->bytesExpectedToSend = st.st_size;
    }
    // Identifiers come from a per-session counter read under the session mutex, so they are unique
    // within a session and rise in creation order.
    uint64_t identifier;
    {
        std::lock_guard lock(m_state->mutex);
        identifier = m_state->nextIdentifier++;
    }
    auto task = std::make_shared<URLSessionTask>(state, identifier, kind);
    // The back link is set before the task is added to liveTasks or handed to the engine.
    state->task = task;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->liveTasks[identifier] = task;
    }
    SessionEngine::shared().taskMade(task);
    if (m_configuration.isBackground())
        TaskRecords::write(*m_state, *task, *state);
    return task;
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(const URLRequest& request)
{
    return makeTask(request, URLSessionTaskKind::Data, std::nullopt, std::nullopt);
}

std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithRequest(const URLRequest& request)
{
    return makeTask(request, URLSessionTaskKind::Download, std::nullopt, std::nullopt);
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequest(const URLRequest& request, std::string bodyData)
{
    return makeTask(request, URLSessionTaskKind::Upload, std::move(bodyData), std::nullopt);
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequestFromFile(const URLRequest& request, std::string filePath)
{
    return makeTask(request, URLSessionTaskKind::Upload, std::nullopt, std::move(filePath));
}

// Only tasks not yet Completed are listed, so Canceling tasks still count. Each task's own mutex
// is taken while the session mutex is held. The handler is called asynchronously on the delegate
// queue.
void URLSession::getTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>,
        std::vector<std::shared_ptr<URLSessionTask>>, std::vector<std::shared_ptr<URLSessionTask>>)> completion)
{
    if (!completion)
        return;
    std::vector<std::shared_ptr<URLSessionTask>> data, upload, download;
    {
        std::lock_guard lock(m_state->mutex);
        for (const auto& [id, task] : m_state->liveTasks) {
            if (task->state() == URLSessionTaskState::Completed)
                continue;
            switch (task->kind()) {
            case URLSessionTaskKind::Data: data.push_back(task); break;
            case URLSessionTaskKind::Upload: upload.push_back(task); break;
            case URLSessionTaskKind::Download: download.push_back(task); break;
            }
        }
    }
    m_delegateQueue->async([completion = std::move(completion), data = std::move(data), upload = std::move(upload),
                               download = std::move(download)]() mutable {
        completion(std::move(data), std::move(upload), std::move(download));
    });
}

void URLSession::getAllTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completion)
{
    if (!completion)
        return;
    // Merges the three lists and sorts them by taskIdentifier, which gives creation order: tasks
    // 3, 1 and 2 spread across the lists come back as 1, 2, 3.
    getTasksWithCompletionHandler([completion = std::move(completion)](auto data, auto upload, auto download) {
        std::vector<std::shared_ptr<URLSessionTask>> all;
        all.insert(all.end(), data.begin(), data.end());
        all.insert(all.end(), upload.begin(), upload.end());
        all.insert(all.end(), download.begin(), download.end());
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->taskIdentifier() < b->taskIdentifier(); });
        completion(std::move(all));
    });
}

void URLSession::finishTasksAndInvalidate()
{
    m_state->invalidate(false);
}

// Differs from finishTasksAndInvalidate only in passing true to invalidate.
void URLSession::invalidateAndCancel()
{
    m_state->invalidate(true);
}

void shutDownURLSessions(std::chrono::milliseconds deliveryWait)
{
    // A process that never made a session has no thread to end.
    if (auto* engine = SessionEngine::existing())
        engine->shutDown(deliveryWait);
}

// ---- test hooks ----

namespace URLSessionTestHooks {

// Each hook calls a static SessionEngine member, not tied to any session.
void setResolverOverride(const std::string& host, std::optional<std::string> address)
{
    SessionEngine::setResolverOverride(host, std::move(address));
}

void clearResolverOverrides()
{
    SessionEngine::clearResolverOverrides();
}

void addTrustAnchor(const std::string& pemFile)
{
    SessionEngine::addTrustAnchor(pemFile);
}

void clearTrustAnchors()
{
    SessionEngine::clearTrustAnchors();
}

size_t activeTransferCount()
{
    return SessionEngine::activeTransferCount();
}

}

}
