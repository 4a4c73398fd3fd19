/*
 * Runs every session's transfers on one libcurl multi handle, served by a dedicated thread. Other
 * threads hand work to that thread with post, which queues a command and wakes curl_multi_poll.
 * run executes queued commands, calls curl_multi_perform and hands finished handles to onDone.
 * Transfers are keyed by TaskState in transfers and by serial in bySerial. Per-host counts cap
 * concurrent http(s) transfers for each session and host, and tasks over the cap queue in waiting
 * until finish frees a slot. Idle and resource timeouts fire on a timer queue and post back to the
 * network thread. App lifecycle changes reach every session and pause or resume transfers whose
 * undelivered data has piled up. shutDown stops the thread and waits a bounded time for
 * deliveries.
 */
#include "platform/net/SessionEngineInternal.h"

#include "platform/core/AppLifecycle.h"
#include "platform/core/Log.h"
#include "platform/core/ThreadName.h"

#include <algorithm>
#include <climits>
#include <string>

namespace platform::net {

namespace {

// Set once, when the shared engine is made; existing() reads it without creating an engine.
std::atomic<SessionEngine*> g_engine { nullptr };
// Incremented in startTransfer and decremented in finish, so it matches the size of transfers and
// can be read from any thread.
std::atomic<size_t> g_activeTransfers { 0 };
// True only on the engine's thread; assertNetworkThread checks it.
thread_local bool t_isNetworkThread { false };

void logMultiFailure(const char* call, CURLMcode code)
{
    core::writeLog(core::LogLevel::Error, std::string("URLSession: ") + call + " failed: " + curl_multi_strerror(code));
}

}

void assertNetworkThread(const char* function)
{
    if (t_isNetworkThread)
        return;
    core::writeLog(core::LogLevel::Error, std::string(function) + " called off the network thread");
    // Any call from another thread ends the process after logging.
    std::abort();
}

SessionEngine& SessionEngine::shared()
{
    // Lives for the process: its thread serves every session until shutDown().
    static SessionEngine* engine = [] {
        // The initializer lambda runs exactly once under the static-initialization guard, so
        // g_engine is set once.
        auto* made = new SessionEngine;
        g_engine = made;
        return made;
    }();
    return *engine;
}

SessionEngine* SessionEngine::existing()
{
    return g_engine.load();
}

SessionEngine::SessionEngine()
    : m_impl(new Impl)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_impl->multi = curl_multi_init();
    // Multiplexing is only requested; on failure the error is logged and the engine works without
    // it.
    if (CURLMcode code = curl_multi_setopt(m_impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX); code != CURLM_OK)
        logMultiFailure("curl_multi_setopt(CURLMOPT_PIPELINING)", code);
    m_impl->timerQueue = core::makeSerialQueue("URLSession timers");
    m_impl->writerQueue = core::makeSerialQueue("URLSession download writer");
    // The app's life cycle reaches the network thread as it changes (sessions read it when
    // made); the engine lives for the process, so the observer is never removed.
    core::AppLifecycle::addObserver([this](core::AppLifecycleState) { post([impl = m_impl] { impl->applyLifecycle(); }); });
    // Joined by shutDown(); until then it serves every session.
    m_impl->thread = std::thread([impl = m_impl] {
        // Set before run so every network-thread assertion inside it holds.
        t_isNetworkThread = true;
        core::setCurrentThreadName("nv.net");
        impl->run();
    });
}

void SessionEngine::post(std::function<void()> command)
{
    {
        std::lock_guard lock(m_impl->mutex);
        // After shutDown, commands are dropped instead of queued.
        if (m_impl->shutDownAsked)
            return;
        m_impl->commands.push_back(std::move(command));
    }
    // Only the wake-up failed: the command runs at the loop's next turn (libcurl's next
    // timeout or socket event).
    if (CURLMcode code = curl_multi_wakeup(m_impl->multi); code != CURLM_OK)
        logMultiFailure("curl_multi_wakeup", code);
}

void SessionEngine::shutDown(std::chrono::milliseconds deliveryWait)
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->shutDownAsked)
            return;
        m_impl->shutDownAsked = true;
        // stopAll is the last command queued; posts after this point are dropped.
        m_impl->commands.push_back([impl = m_impl] { impl->stopAll(); });
    }
    if (CURLMcode code = curl_multi_wakeup(m_impl->multi); code != CURLM_OK)
        logMultiFailure("curl_multi_wakeup", code);
    // Returns once run has executed stopAll and seen stopping.
    m_impl->thread.join();
    // Background downloads' last bytes reach their files, which the next process resumes.
    m_impl->writerQueue->sync([] { });

    // The cancellations reach their delegates (which remove what they were writing).
    auto deadline = std::chrono::steady_clock::now() + deliveryWait;
    // Checks every 2 ms until no session has deliveries left or the deadline passes; a zero
    // deliveryWait checks only once.
    for (;;) {
        std::vector<std::shared_ptr<SessionState>> live;
        {
            std::lock_guard lock(m_impl->mutex);
            for (const auto& weak : m_impl->sessions) {
                if (auto session = weak.lock())
                    live.push_back(std::move(session));
            }
        }
        bool delivering = false;
        for (const auto& session : live) {
            // A suspended app's session holds its callbacks until the app returns.
            std::lock_guard lock(session->mutex);
            // A holding session does not count, so a suspended app does not make shutdown wait out
            // the deadline.
            delivering = delivering || (!session->holding && (session->draining || !session->pending.empty()));
        }
        // Strong references are dropped before sleeping so that finished sessions can be freed.
        live.clear();
        if (!delivering || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SessionEngine::sessionMade(const std::shared_ptr<URLSession>& session)
{
    // A new session takes the current lifecycle state before it is registered; later changes reach
    // it through applyLifecycle.
    session->stateObject()->applicationSuspended(core::AppLifecycle::isSuspended());
    std::lock_guard lock(m_impl->mutex);
    // Stored weakly; expired entries are pruned in applyLifecycle.
    m_impl->sessions.push_back(session->stateObject());
}

void SessionEngine::Impl::applyLifecycle()
{
    NV_ASSERT_NETWORK_THREAD();
    bool suspended = core::AppLifecycle::isSuspended();
    std::vector<std::shared_ptr<SessionState>> live;
    {
        std::lock_guard lock(mutex);
        // Prunes expired sessions and collects live ones, so applicationSuspended is called
        // outside the engine mutex.
        std::erase_if(sessions, [&](const std::weak_ptr<SessionState>& weak) {
            auto strong = weak.lock();
            if (!strong)
                return true;
            live.push_back(std::move(strong));
            return false;
        });
    }
    for (auto& session : live)
        session->applicationSuspended(suspended);
    // Default sessions' transfers stop reading once 1 MiB waits undelivered.
    for (auto& [key, t] : transfers) {
        if (t->session->configuration.isBackground())
            continue;
        bool hold;
        {
            std::lock_guard lock(t->session->mutex);
            // For example, a default session holding 1 MiB or more pauses its transfers; resuming,
            // or falling below the limit, unpauses them.
            hold = t->session->holding && t->session->heldBytes >= kHeldBytesLimit;
        }
        if (t->holdPaused != hold) {
            t->holdPaused = hold;
            updatePause(*t);
        }
    }
    // Background transfers read on while their session holds (the drain that would let them
    // is held too).
    for (auto& [key, t] : transfers) {
        if (!t->backlogPaused)
            continue;
        bool release;
        {
            std::lock_guard lock(t->session->mutex);
            // Released when both the session's held bytes and the sink's queue are at or below
            // kBacklogResume, or when a background session is holding.
            release = (t->session->heldBytes <= kBacklogResume && t->sink->queued <= static_cast<int64_t>(kBacklogResume))
                || (t->session->holding && t->session->configuration.isBackground());
        }
        if (release) {
            t->backlogPaused = false;
            updatePause(*t);
        }
    }
}

void SessionEngine::taskMade(const std::shared_ptr<URLSessionTask>&) { }

void SessionEngine::start(const std::shared_ptr<URLSessionTask>& task)
{
    NV_ASSERT_NETWORK_THREAD();
    m_impl->startTransfer(task);
}

void SessionEngine::cancel(const std::shared_ptr<URLSessionTask>& task)
{
    NV_ASSERT_NETWORK_THREAD();
    auto* state = task->stateObject().get();
    // A transfer that is running is finished with a cancelled error.
    if (auto* t = m_impl->find(state)) {
        m_impl->finish(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    auto& waiting = m_impl->waiting;
    // A task still waiting for a host slot is removed, so startWaiting never starts it.
    waiting.erase(std::remove(waiting.begin(), waiting.end(), task), waiting.end());
    std::string url;
    {
        std::lock_guard lock(state->mutex);
        // A task that has already completed is left as it is.
        if (state->state == URLSessionTaskState::Completed)
            return;
        url = state->currentRequest.url;
    }
    m_impl->completeWithoutTransfer(task, makeURLError(URLErrorCancelled, url));
}

void SessionEngine::setUserPaused(const std::shared_ptr<TaskState>& state, bool paused)
{
    NV_ASSERT_NETWORK_THREAD();
    if (auto* t = m_impl->find(state.get())) {
        t->userPaused = paused;
        if (!paused)
            t->lastActivity = core::clock().now();
        m_impl->updatePause(*t);
    }
}

void SessionEngine::backlogDrained(const std::shared_ptr<SessionState>& session)
{
    // Called from drain and from the finishing item of a wake with the session mutex held, so the
    // walk over transfers is deferred to the network thread.
    post([impl = m_impl, session] {
        for (auto& [key, t] : impl->transfers) {
            if (t->backlogPaused && t->session == session) {
                t->backlogPaused = false;
                impl->updatePause(*t);
            }
        }
    });
}

size_t SessionEngine::activeTransferCount()
{
    return g_activeTransfers.load();
}

// ---- network thread ----

void SessionEngine::Impl::stopAll()
{
    NV_ASSERT_NETWORK_THREAD();
    stopping = true;
    // Waiting background tasks are left alone, as an ended process would leave them.
    for (auto& task : std::exchange(waiting, {})) {
        if (task->stateObject()->session->configuration.isBackground())
            continue;
        std::string url;
        {
            std::lock_guard lock(task->stateObject()->mutex);
            url = task->stateObject()->currentRequest.url;
        }
        completeWithoutTransfer(task, makeURLError(URLErrorCancelled, url));
    }
    std::vector<Transfer*> live;
    // Collected first, because finish erases from transfers during the loop.
    for (auto& [key, t] : transfers)
        live.push_back(t.get());
    for (auto* t : live) {
        if (!t->session->configuration.isBackground()) {
            finish(*t, makeURLError(URLErrorCancelled, t->request.url));
            continue;
        }
        // Left as an ended process leaves it: record and file stay for the next one.
        closeEasy(*t);
        if (t->idleTimer && t->idleClock)
            t->idleClock->cancel(t->idleTimer);
        if (t->resourceTimer && t->resourceClock)
            t->resourceClock->cancel(t->resourceTimer);
        closeOut(*t);
    }
}

void SessionEngine::Impl::run()
{
    NV_ASSERT_NETWORK_THREAD();
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            // Takes every queued command at once; commands posted while the batch runs wait for
            // the next turn.
            batch.swap(commands);
        }
        for (auto& command : batch)
            command();
        // stopAll sets stopping, and the loop exits before libcurl is touched again.
        if (stopping)
            return;

        int running = 0;
        if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
            multiFailed("curl_multi_perform", code);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            // Each finished handle is mapped back to its Transfer through CURLINFO_PRIVATE; a
            // handle without one is skipped.
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            CURLcode result = message->data.result;
            if (t)
                onDone(*t, result);
        }
        bool more;
        {
            std::lock_guard lock(mutex);
            more = !commands.empty();
        }
        // Polls only when no command arrived during the turn, so new commands run without waiting.
        if (!more)
            wait();
    }
}

void SessionEngine::Impl::wait()
{
    NV_ASSERT_NETWORK_THREAD();
    // No timer of libcurl's: only sockets and post() wake the thread (a command posted since
    // the last look has already signalled the wake-up, so the poll returns at once).
    long timeout = -1;
    if (CURLMcode code = curl_multi_timeout(multi, &timeout); code != CURLM_OK) {
        multiFailed("curl_multi_timeout", code);
        // After a failed query, a zero timeout makes the poll return without waiting.
        timeout = 0;
    }
    // For example, -1 or 3000000000 ms becomes INT_MAX, while 250 stays 250.
    int waitMs = timeout < 0 || timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
    CURLMcode code = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (code == CURLM_OK) {
        pollFailing = false;
        return;
    }
    // The transfers cannot be served. Logged once a streak; the next turn tries again a little later.
    multiFailed(pollFailing ? nullptr : "curl_multi_poll", code);
    pollFailing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SessionEngine::Impl::multiFailed(const char* call, CURLMcode code, Transfer* only)
{
    NV_ASSERT_NETWORK_THREAD();
    if (call)
        logMultiFailure(call, code);
    std::vector<Transfer*> failing;
    // When only is given, just that transfer fails; otherwise every transfer fails with
    // URLErrorUnknown.
    if (only) {
        failing.push_back(only);
    } else {
        // Collected first, because finish erases from transfers.
        for (auto& [key, t] : transfers)
            failing.push_back(t.get());
    }
    for (auto* t : failing)
        finish(*t, makeURLError(URLErrorUnknown, t->request.url));
}

bool SessionEngine::Impl::addHandle(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    // A handle that cannot be added fails only its own transfer.
    if (CURLMcode code = curl_multi_add_handle(multi, t.easy); code != CURLM_OK) {
        multiFailed("curl_multi_add_handle", code, &t);
        return false;
    }
    return true;
}

void SessionEngine::Impl::completeWithoutTransfer(const std::shared_ptr<URLSessionTask>& task, core::Error error)
{
    NV_ASSERT_NETWORK_THREAD();
    auto state = task->stateObject();
    {
        std::lock_guard lock(state->mutex);
        // A second completion of the same task is ignored.
        if (state->state == URLSessionTaskState::Completed)
            return;
        state->state = URLSessionTaskState::Completed;
        state->error = error;
    }
    // The completion goes through the session's delivery queue like any callback, then the session
    // learns the task has ended.
    state->session->deliver([task, error](URLSession& s, URLSessionDelegate& d) { d.didCompleteWithError(s, *task, error); },
        DeliveryKind::Event);
    state->session->taskCompleted(task->taskIdentifier());
}

void SessionEngine::Impl::startTransfer(const std::shared_ptr<URLSessionTask>& task)
{
    NV_ASSERT_NETWORK_THREAD();
    auto state = task->stateObject();
    URLRequest request;
    {
        std::lock_guard lock(state->mutex);
        if (state->state != URLSessionTaskState::Running && state->state != URLSessionTaskState::Suspended)
            return; // cancelled before it started: the cancel command completes it
        request = state->currentRequest;
    }
    bool invalidated;
    {
        std::lock_guard lock(state->session->mutex);
        invalidated = state->session->invalidated;
    }
    // A task started on an invalidated session completes at once as cancelled.
    if (invalidated) {
        completeWithoutTransfer(task, makeURLError(URLErrorCancelled, request.url));
        return;
    }
    auto parsed = parseURL(request.url);
    // A limit of zero or below becomes 1.
    int limit = std::max(1, state->session->configuration.HTTPMaximumConnectionsPerHost);
    // The session's address is part of the key, so each session has its own limit for each scheme,
    // host and port.
    std::string hostKey = std::to_string(reinterpret_cast<uintptr_t>(state->session.get())) + "|" + parsed.scheme + "://"
        + parsed.host + ":" + std::to_string(parsed.port);
    // Only well-formed http and https URLs count against the limit; other tasks never wait.
    bool counted = parsed.ok && (parsed.scheme == "http" || parsed.scheme == "https");
    // operator[] creates a zero count for a new key.
    if (counted && hostCounts[hostKey] >= limit) {
        waiting.push_back(task);
        return;
    }

    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.task = task;
    t.state = state;
    t.session = state->session;
    t.kind = task->kind();
    t.request = std::move(request);
    t.hostKey = hostKey;
    {
        std::lock_guard lock(state->mutex);
        // A resume needs all three: offset, validator and download path.
        if (state->resumeOffset > 0 && !state->validator.empty() && !state->downloadPath.empty()) {
            t.resumeOffset = state->resumeOffset;
            t.tempPath = state->downloadPath;
        }
    }
    if (counted) {
        t.countedForHost = true;
        ++hostCounts[hostKey];
    }
    {
        std::lock_guard lock(state->mutex);
        // A task suspended before it started begins as a paused transfer.
        t.userPaused = state->state == URLSessionTaskState::Suspended;
    }
    t.serial = nextSerial++;
    bySerial[t.serial] = &t;
    transfers[state.get()] = std::move(owned);
    ++g_activeTransfers;

    const auto& configuration = state->session->configuration;
    // A positive request timeout wins; otherwise the configuration's request timeout applies.
    t.idleTimeout = t.request.timeoutInterval > 0 ? t.request.timeoutInterval : configuration.timeoutIntervalForRequest;
    t.lastActivity = core::clock().now();
    if (configuration.timeoutIntervalForResource > 0) {
        TaskState* key = state.get();
        std::weak_ptr<TaskState> weak = state;
        t.resourceClock = core::clockPtr();
        // The timer holds the task only weakly and posts back to the network thread; key is used
        // only to look up the transfer.
        t.resourceTimer = t.resourceClock->schedule(t.resourceClock->now() + core::seconds(configuration.timeoutIntervalForResource),
            timerQueue, [weak, key] {
                if (auto s = weak.lock())
                    SessionEngine::shared().post([s, key] { SessionEngine::shared().m_impl->resourceExpired(key); });
            });
    }
    armIdleTimer(t);
    startHop(t);
}

void SessionEngine::Impl::armIdleTimer(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    // A zero or negative idle timeout disables the idle timer.
    if (t.idleTimeout <= 0)
        return;
    if (t.idleTimer && t.idleClock)
        t.idleClock->cancel(t.idleTimer);
    TaskState* key = t.state.get();
    std::weak_ptr<TaskState> weak = t.state;
    t.idleClock = core::clockPtr();
    // The deadline counts from the last activity, not from the moment the timer is armed.
    t.idleTimer = t.idleClock->schedule(t.lastActivity + core::seconds(t.idleTimeout), timerQueue, [weak, key] {
        if (auto s = weak.lock())
            SessionEngine::shared().post([s, key] { SessionEngine::shared().m_impl->checkIdle(key); });
    });
}

void SessionEngine::Impl::checkIdle(TaskState* key)
{
    Transfer* t = find(key);
    if (!t)
        return;
    // This timer has fired, so finish must not cancel it.
    t->idleTimer = 0;
    auto now = core::clock().now();
    // Time spent waiting for the delegate or suspended by the caller is not idle time.
    if (t->awaiting || t->userPaused || t->holdPaused || t->backlogPaused || t->closing)
        t->lastActivity = now;
    // For example, with a 60 s idle timeout and last activity at 100 s, a check at 160 s times
    // out; had activity moved to 130 s, the timer is re-armed for 190 s.
    if (now >= t->lastActivity + core::seconds(t->idleTimeout)) {
        finish(*t, makeURLError(URLErrorTimedOut, t->request.url));
        return;
    }
    armIdleTimer(*t);
}

void SessionEngine::Impl::resourceExpired(TaskState* key)
{
    if (Transfer* t = find(key)) {
        t->resourceTimer = 0;
        finish(*t, makeURLError(URLErrorTimedOut, t->request.url));
    }
}

void SessionEngine::Impl::closeEasy(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    // Each resource is freed and nulled, so a second call does nothing.
    if (t.easy) {
        // The handle is dropped either way; a failure here only leaves libcurl's own record.
        if (CURLMcode code = curl_multi_remove_handle(multi, t.easy); code != CURLM_OK)
            logMultiFailure("curl_multi_remove_handle", code);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    if (t.headerList) {
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }
    if (t.resolveList) {
        curl_slist_free_all(t.resolveList);
        t.resolveList = nullptr;
    }
    if (t.bodyFile) {
        std::fclose(t.bodyFile);
        t.bodyFile = nullptr;
    }
    t.bodyReader.reset();
}

void SessionEngine::Impl::releaseHost(Transfer& t)
{
    if (!t.countedForHost)
        return;
    t.countedForHost = false;
    auto it = hostCounts.find(t.hostKey);
    // The entry is erased when its count reaches zero.
    if (it != hostCounts.end() && --it->second <= 0)
        hostCounts.erase(it);
}

void SessionEngine::Impl::startWaiting()
{
    NV_ASSERT_NETWORK_THREAD();
    // Moved out first, because startTransfer may put tasks still over the limit back into waiting.
    auto pendingTasks = std::move(waiting);
    waiting.clear();
    for (auto& task : pendingTasks)
        startTransfer(task);
}

void SessionEngine::Impl::finish(Transfer& t, std::optional<core::Error> error)
{
    NV_ASSERT_NETWORK_THREAD();
    closeEasy(t);
    // Timers are cancelled so they stop posting for a transfer that is gone.
    if (t.idleTimer && t.idleClock)
        t.idleClock->cancel(t.idleTimer);
    if (t.resourceTimer && t.resourceClock)
        t.resourceClock->cancel(t.resourceTimer);
    t.idleClock.reset();
    t.resourceClock.reset();
    t.closing = false;
    // The temporary path is taken from the transfer and passed to closeOut.
    closeOut(t, std::exchange(t.tempPath, std::string()));
    auto task = t.task;
    auto state = t.state;
    {
        std::lock_guard lock(state->mutex);
        state->state = URLSessionTaskState::Completed;
        state->error = error;
    }
    bool background = state->session->configuration.isBackground();
    auto session = state->session;
    // For a background session, the task's record is removed only after the delegate has heard the
    // completion.
    state->session->deliver([task, error, background, session](URLSession& s, URLSessionDelegate& d) {
        d.didCompleteWithError(s, *task, error);
        if (background)
            TaskRecords::remove(*session, task->taskIdentifier());
    },
        DeliveryKind::Event);
    // The host slot is freed before startWaiting so a waiting task can use it.
    releaseHost(t);
    bySerial.erase(t.serial);
    // Moved out before the erase, so t stays valid until owned.reset().
    auto owned = std::move(transfers[state.get()]);
    transfers.erase(state.get());
    --g_activeTransfers;
    state->session->taskCompleted(task->taskIdentifier());
    owned.reset();
    startWaiting();
}

}
