/*
 * Runs the shared transfer coordinator: requests are counted as builds per taskId so that a cancel
 * arriving before a task starts still takes effect, and they are registered weakly by taskId so
 * that progress configurations sent early can be handed over. For the background session,
 * transfers are entered in a table keyed by session task identifier, and each session callback is
 * routed through it to its HaulixRequest. Background downloads are also kept as records in a JSON
 * file, together with the taskIds of downloads that ended with nobody to call back, which are
 * later sent to the script as HaulixExpire events. Three locks split the state: m_lock guards
 * builds, registrations, pending progress and the file state, m_sessionTaskLock guards the task
 * table, and m_sessionMutex guards the session, its completion handler and the event bridge. A
 * caller gets a number from beginBuild and passes it to sendRequest, which ends the build, or to
 * buildFailed.
 */
#include "filetransfer/HaulixNetwork.h"

#include "platform/core/JsonReader.h"
#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"
#include "platform/runtime/Bridge.h"

#include <nlohmann/json.hpp>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;
namespace net = platform::net;
using core::Value;

std::shared_ptr<HaulixNetwork> HaulixNetwork::sharedInstance()
{
    // Lives for the process: the background session it owns does too.
    static const auto* instance = new std::shared_ptr<HaulixNetwork>(std::make_shared<HaulixNetwork>());
    return *instance;
}

HaulixNetwork::HaulixNetwork()
    : m_taskQueue(core::makeOperationQueue("Haulix.taskQueue", kTaskQueueWidth))
{
}

// The background session and its completion handler.

void HaulixNetwork::setBackgroundCompletionHandler(std::function<void()> handler)
{
    {
        // The handler is stored and m_sessionMutex released before backgroundURLSession takes the
        // same mutex.
        std::lock_guard lock(m_sessionMutex);
        m_backgroundCompletionHandler = std::move(handler);
    }
    // The system holds the session's events until the session exists in this process.
    (void)backgroundURLSession();
}

bool HaulixNetwork::hasBackgroundCompletionHandler() const
{
    std::lock_guard lock(m_sessionMutex);
    return static_cast<bool>(m_backgroundCompletionHandler);
}

std::shared_ptr<net::URLSession> HaulixNetwork::backgroundURLSession()
{
    std::lock_guard lock(m_sessionMutex);
    // The session is created lazily under m_sessionMutex, so concurrent callers share one; if
    // creation was refused the member stays null and the next call tries again.
    if (!m_backgroundSession) {
        auto configuration = net::URLSessionConfiguration::backgroundSessionConfiguration(kBackgroundSessionIdentifier);
        // At most 10 connections per host, and the system may launch the app to deliver this
        // session's events.
        configuration.HTTPMaximumConnectionsPerHost = 10;
        configuration.sessionSendsLaunchEvents = true;
        // Null when refused (another session of this process has the identifier; logged).
        m_backgroundSession = net::URLSession::make(configuration, shared_from_this());
    }
    return m_backgroundSession;
}

// Unlike backgroundURLSession, this never creates the session, so a caller that only acts on
// existing tasks does not start one.
std::shared_ptr<net::URLSession> HaulixNetwork::existingBackgroundURLSession() const
{
    std::lock_guard lock(m_sessionMutex);
    return m_backgroundSession;
}

void HaulixNetwork::URLSessionDidFinishEventsForBackgroundURLSession(net::URLSession&)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_sessionMutex);
        // exchange leaves the member empty, so a second finish event finds no handler and the
        // handler runs at most once, and outside the lock.
        handler = std::exchange(m_backgroundCompletionHandler, nullptr);
    }
    core::systemLog("sess done in background");
    // Once, on the main queue: the system's handler ends the background time it gave.
    if (handler)
        core::mainQueue()->async(std::move(handler));
}

// Builds and registration.

uint64_t HaulixNetwork::beginBuild(const std::string& taskId)
{
    std::lock_guard lock(m_lock);
    // Build numbers come from one counter shared by every taskId. inFlight counts overlapping
    // builds of the same taskId and newestInFlight remembers the latest: with builds 5 and 6 in
    // progress, inFlight is 2 and newestInFlight is 6, so one cancel covers both.
    auto number = m_nextBuild++;
    auto& build = m_builds[taskId];
    build.newestInFlight = number;
    ++build.inFlight;
    return number;
}

void HaulixNetwork::endBuild(const std::string& taskId, uint64_t)
{
    std::lock_guard lock(m_lock);
    auto found = m_builds.find(taskId);
    if (found == m_builds.end())
        return;
    // The count never goes below zero; when the last build of the taskId ends, its entry is erased
    // and its cancelledUpTo mark goes with it.
    if (found->second.inFlight > 0)
        --found->second.inFlight;
    if (found->second.inFlight > 0)
        return;
    m_builds.erase(found);
    // A switch waited for this build; its 60 s start now.
    auto now = core::clock().now();
    for (auto* pending : { &m_rebindProgressDict, &m_rebindUploadProgressDict }) {
        if (auto entry = pending->find(taskId); entry != pending->end())
            entry->second.since = now;
    }
}

void HaulixNetwork::buildFailed(const std::string& taskId, uint64_t build)
{
    endBuild(taskId, build);
}

uint64_t HaulixNetwork::sendRequest(const Value::Map& options, int64_t contentLength, std::weak_ptr<platform::runtime::Bridge> bridge,
    const std::string& taskId, net::URLRequest request, platform::runtime::Callback callback, uint64_t build)
{
    bool cancelled = false;
    {
        std::lock_guard lock(m_lock);
        auto found = m_builds.find(taskId);
        // Build 0 means the request was not counted as a build, so it is never treated as
        // cancelled here; any other number is cancelled when a cancel marked a number at or above
        // it.
        cancelled = build != 0 && found != m_builds.end() && build <= found->second.cancelledUpTo;
    }
    auto transfer = std::make_shared<HaulixRequest>();
    // Registered, with the progress switches that wait for it, before its task starts: the
    // task's callbacks, its last one included, may come before the start returns.
    {
        std::lock_guard lock(m_lock);
        // The table holds the transfer weakly and replaces any earlier one of the same taskId; any
        // pending progress configurations are then handed to it.
        m_requestsTable[taskId] = transfer;
        checkProgressConfig();
    }
    // A background transfer enters the task table (and its record the disk) before its task
    // starts, so that none of its callbacks finds no owner: the transfer does that itself.
    auto identifier = transfer->sendRequest(options, contentLength, std::move(bridge), taskId, std::move(request), m_taskQueue,
        std::move(callback), cancelled);
    // The hook runs after the start and outside m_lock, before the recheck below.
    if (auto hook = transferStartedHook())
        hook(taskId);
    bool cancelLate = false;
    {
        std::lock_guard lock(m_lock);
        // A cancel that came between the check above and the start found no task to cancel.
        auto found = m_builds.find(taskId);
        cancelLate = !cancelled && build != 0 && found != m_builds.end() && build <= found->second.cancelledUpTo;
    }
    // Ending the build may erase its entry, so the recheck has to come first; ending it also
    // starts the lifetime of any progress configuration still waiting for this taskId.
    if (build != 0)
        endBuild(taskId, build);
    if (cancelLate) {
        // The late cancel is made outside m_lock, on whatever task the transfer started, if any.
        if (auto task = transfer->task())
            task->cancel();
    }
    return identifier;
}

void HaulixNetwork::setTransferStartedHookForTesting(std::function<void(const std::string& taskId)> hook)
{
    std::lock_guard lock(m_lock);
    m_transferStartedHook = std::move(hook);
}

std::function<void(const std::string&)> HaulixNetwork::transferStartedHook() const
{
    std::lock_guard lock(m_lock);
    return m_transferStartedHook;
}

// Progress configurations.

void HaulixNetwork::dropStalePending(core::TimePoint now)
{
    // A switch lives while a request of its taskId is being built, however long that takes.
    for (auto* pending : { &m_rebindProgressDict, &m_rebindUploadProgressDict }) {
        // The caller holds m_lock. A configuration is kept while its taskId has a build in flight;
        // otherwise it is dropped once it is older than kPendingProgressLifetime, counted from its
        // arrival or from the end of the last build.
        std::erase_if(*pending, [this, now](const auto& entry) {
            return !m_builds.count(entry.first) && now - entry.second.since > kPendingProgressLifetime;
        });
    }
}

void HaulixNetwork::enableProgressReport(const std::string& taskId, std::shared_ptr<HaulixProgress> config)
{
    enableProgress(taskId, std::move(config), false);
}

void HaulixNetwork::enableUploadProgress(const std::string& taskId, std::shared_ptr<HaulixProgress> config)
{
    enableProgress(taskId, std::move(config), true);
}

void HaulixNetwork::enableProgress(const std::string& taskId, std::shared_ptr<HaulixProgress> config, bool upload)
{
    // A null configuration is ignored. Stale pending entries are pruned first; a live registered
    // transfer takes the configuration at once, and otherwise it waits, replacing any earlier one
    // of the same kind for this taskId.
    if (!config)
        return;
    std::lock_guard lock(m_lock);
    auto now = core::clock().now();
    dropStalePending(now);
    auto found = m_requestsTable.find(taskId);
    if (found != m_requestsTable.end()) {
        if (auto transfer = found->second.lock()) {
            if (upload)
                transfer->setUploadProgressConfig(std::move(config));
            else
                transfer->setProgressConfig(std::move(config));
            return;
        }
    }
    (upload ? m_rebindUploadProgressDict : m_rebindProgressDict)[taskId] = { std::move(config), now };
}

void HaulixNetwork::checkProgressConfig()
{
    std::lock_guard lock(m_lock);
    dropStalePending(core::clock().now());
    // Registrations whose transfer has been destroyed are removed first, so the hand-over below
    // sees only live ones.
    std::erase_if(m_requestsTable, [](const auto& entry) { return entry.second.expired(); });
    // Only configurations whose transfer is registered are handed over and leave.
    auto handOver = [this](std::map<std::string, PendingProgress>& pending, bool upload) {
        for (auto entry = pending.begin(); entry != pending.end();) {
            auto found = m_requestsTable.find(entry->first);
            auto transfer = found != m_requestsTable.end() ? found->second.lock() : nullptr;
            if (!transfer) {
                ++entry;
                continue;
            }
            if (upload)
                transfer->setUploadProgressConfig(std::move(entry->second.config));
            else
                transfer->setProgressConfig(std::move(entry->second.config));
            // erase returns the next position, which is why the loop advances by itself only when
            // nothing was handed over.
            entry = pending.erase(entry);
        }
    };
    handOver(m_rebindProgressDict, false);
    handOver(m_rebindUploadProgressDict, true);
}

// Cancellation.

void HaulixNetwork::cancelRequest(const std::string& taskId)
{
    std::shared_ptr<net::URLSessionTask> task;
    {
        std::lock_guard lock(m_lock);
        auto build = m_builds.find(taskId);
        // Marking up to the newest build covers every build of this taskId started so far;
        // sendRequest reads the mark before and after the start, so a request still being built
        // either starts cancelled or is cancelled late.
        if (build != m_builds.end())
            build->second.cancelledUpTo = build->second.newestInFlight;
        auto found = m_requestsTable.find(taskId);
        if (found != m_requestsTable.end()) {
            if (auto transfer = found->second.lock())
                task = transfer->task();
        }
    }
    // The task is cancelled outside m_lock and only while it is running, so a suspended or
    // finished task is left alone.
    if (task && task->state() == net::URLSessionTaskState::Running)
        task->cancel();
}

void HaulixNetwork::cancelBackgroundDownloadTasks()
{
    // Only an existing session is used; with none there are no background tasks to cancel.
    auto session = existingBackgroundURLSession();
    if (!session)
        return;
    // Only the third list, the download tasks, is cancelled; the session's data and upload tasks
    // are left running.
    session->getTasksWithCompletionHandler([](auto, auto, std::vector<std::shared_ptr<net::URLSessionTask>> downloadTasks) {
        for (auto& task : downloadTasks)
            task->cancel();
    });
}

// Routing of the background session's callbacks.

std::shared_ptr<HaulixRequest> HaulixNetwork::sessionTransfer(uint64_t taskIdentifier)
{
    // Callers must hold m_sessionTaskLock; this takes no lock itself.
    auto found = m_sessionTaskTable.find(taskIdentifier);
    return found == m_sessionTaskTable.end() ? nullptr : found->second;
}

void HaulixNetwork::enterSessionTask(uint64_t taskIdentifier, std::shared_ptr<HaulixRequest> transfer)
{
    std::lock_guard lock(m_sessionTaskLock);
    // A later entry for the same identifier replaces the earlier one.
    m_sessionTaskTable[taskIdentifier] = std::move(transfer);
}

void HaulixNetwork::removeSessionTask(uint64_t taskIdentifier)
{
    std::lock_guard lock(m_sessionTaskLock);
    m_sessionTaskTable.erase(taskIdentifier);
}

void HaulixNetwork::didReceiveResponse(net::URLSession& session, net::URLSessionTask& task, const net::URLResponse& response,
    net::ResponseCompletion completion)
{
    // The lock stays held while the transfer handles the callback, so callbacks routed through the
    // table are handled one at a time.
    std::lock_guard lock(m_sessionTaskLock);
    if (auto transfer = sessionTransfer(task.taskIdentifier()))
        return transfer->didReceiveResponse(session, task, response, std::move(completion));
    // A task with no owner is allowed to continue, so the session still gets its answer.
    completion(net::URLSessionResponseDisposition::Allow);
}

void HaulixNetwork::didReceiveData(net::URLSession& session, net::URLSessionTask& task, const std::string& data)
{
    std::lock_guard lock(m_sessionTaskLock);
    if (auto transfer = sessionTransfer(task.taskIdentifier()))
        transfer->didReceiveData(session, task, data);
}

void HaulixNetwork::didFinishDownloadingToURL(net::URLSession& session, net::URLSessionTask& task, const std::string& location)
{
    std::shared_ptr<HaulixRequest> transfer;
    {
        std::lock_guard lock(m_sessionTaskLock);
        transfer = sessionTransfer(task.taskIdentifier());
        if (transfer)
            transfer->didFinishDownloadingToURL(session, task, location);
        // The entry is erased whether or not an owner was found, so later callbacks of this task
        // find none; the record is forgotten only after the session lock is released, since
        // forgetRecord takes m_lock.
        m_sessionTaskTable.erase(task.taskIdentifier());
    }
    if (transfer)
        forgetRecord(task.taskIdentifier(), *transfer);
}

void HaulixNetwork::didWriteData(net::URLSession& session, net::URLSessionTask& task, int64_t bytesWritten, int64_t totalBytesWritten,
    int64_t totalBytesExpectedToWrite)
{
    std::lock_guard lock(m_sessionTaskLock);
    if (auto transfer = sessionTransfer(task.taskIdentifier()))
        transfer->didWriteData(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void HaulixNetwork::didSendBodyData(net::URLSession& session, net::URLSessionTask& task, int64_t bytesSent, int64_t totalBytesSent,
    int64_t totalBytesExpectedToSend)
{
    std::lock_guard lock(m_sessionTaskLock);
    if (auto transfer = sessionTransfer(task.taskIdentifier()))
        transfer->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
}

void HaulixNetwork::willPerformHTTPRedirection(net::URLSession& session, net::URLSessionTask& task, const net::URLResponse& response,
    const net::URLRequest& proposed, net::RedirectCompletion completion)
{
    std::lock_guard lock(m_sessionTaskLock);
    if (auto transfer = sessionTransfer(task.taskIdentifier()))
        return transfer->willPerformHTTPRedirection(session, task, response, proposed, std::move(completion));
    // Without an owner, the proposed redirect is followed unchanged.
    completion(proposed);
}

void HaulixNetwork::didCompleteWithError(net::URLSession& session, net::URLSessionTask& task, const std::optional<core::Error>& error)
{
    std::shared_ptr<HaulixRequest> transfer;
    {
        std::lock_guard lock(m_sessionTaskLock);
        transfer = sessionTransfer(task.taskIdentifier());
        if (transfer)
            transfer->didCompleteWithError(session, task, error);
        // As after a finished download, the entry goes and the stored record is forgotten outside
        // the session lock.
        m_sessionTaskTable.erase(task.taskIdentifier());
    }
    if (transfer)
        forgetRecord(task.taskIdentifier(), *transfer);
}

void HaulixNetwork::forgetRecord(uint64_t taskIdentifier, const HaulixRequest& transfer)
{
    std::lock_guard lock(m_lock);
    loadStoreIfNeeded();
    // The file is written only when a record was removed or an expired taskId was added.
    bool changed = m_records.erase(taskIdentifier) > 0;
    // A download of an earlier process has nobody to call back: the script learns of it
    // from the expired table.
    if (transfer.isRestored()) {
        m_expirationTable.push_back(transfer.taskId());
        changed = true;
    }
    if (changed)
        saveStore();
}

void HaulixNetwork::didReceiveChallenge(net::URLSession& session, net::URLSessionTask& task, const net::URLAuthenticationChallenge& challenge,
    net::ChallengeCompletion completion)
{
    std::shared_ptr<HaulixRequest> transfer;
    {
        std::lock_guard lock(m_sessionTaskLock);
        // The lock covers only the lookup; the transfer answers the challenge without it.
        transfer = sessionTransfer(task.taskIdentifier());
    }
    // Each transfer trusts by its own "trusty"; one without an owner gets the default.
    if (transfer)
        return transfer->answerChallenge(challenge, completion);
    didReceiveChallenge(session, challenge, std::move(completion));
}

void HaulixNetwork::didReceiveChallenge(net::URLSession&, const net::URLAuthenticationChallenge&, net::ChallengeCompletion completion)
{
    // No task to ask: the default handling, answered once.
    completion(net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

// The background file: records of running background downloads and the expired taskIds.

std::string HaulixNetwork::storePath()
{
    return files::Container::applicationSupportDir() + "/Haulix/background.json";
}

void HaulixNetwork::loadStoreIfNeeded()
{
    // The caller holds m_lock. The flag is set before reading, so a missing or unreadable file is
    // tried once and the state stays empty instead of being read again.
    if (m_storeLoaded)
        return;
    m_storeLoaded = true;
    auto text = files::FileManager::readContents(storePath());
    if (!text)
        return;
    // Parsing runs without exceptions: bad JSON becomes a discarded value, and both that and a top
    // level that is not an object leave nothing loaded.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        core::systemLog("Haulix: ignoring an unreadable %@", storePath());
        return;
    }
    core::JsonReader store(parsed);
    bool setAside = false;
    for (const auto& item : store.objects("records", true)) {
        item.require({ "task", "taskId" });
        Record record;
        uint64_t task = item.unsignedInteger("task", 0);
        record.taskId = item.text("taskId");
        record.destPath = item.optionalText("destPath");
        if (const auto* options = item.rawObject("options")) {
            auto value = Value::fromJSON(*options);
            if (auto* map = value.asMap())
                record.options = *map;
        }
        // The fields are read first and then checked together through fits(); a record failing any
        // of them is skipped whole.
        if (!item.fits()) {
            // One bad record does not lose the others.
            core::systemLog("Haulix: dropping an unreadable record of %@ (bad %@)", storePath(), item.problem());
            setAside = true;
            continue;
        }
        // A later record with the same task identifier replaces an earlier one.
        m_records[task] = std::move(record);
    }
    for (auto& taskId : store.texts("expired"))
        m_expirationTable.push_back(std::move(taskId));
    if (!store.fits())
        core::systemLog("Haulix: ignoring the unreadable part of %@ (bad %@)", storePath(), store.problem());
    // The file as it was, kept for a look: the next save leaves the dropped records out.
    if (setAside || !store.fits())
        (void)files::FileManager::writeAtomically(storePath() + ".unreadable", *text);
}

void HaulixNetwork::saveStore()
{
    // The whole file is rewritten from memory each time: every record with its task identifier,
    // taskId, options and destPath (null when absent), plus the expired list.
    nlohmann::json records = nlohmann::json::array();
    for (const auto& [task, record] : m_records) {
        nlohmann::json item = { { "task", task }, { "taskId", record.taskId }, { "options", Value(record.options).toJSON() } };
        item["destPath"] = record.destPath ? nlohmann::json(*record.destPath) : nlohmann::json();
        records.push_back(std::move(item));
    }
    nlohmann::json document = { { "records", std::move(records) }, { "expired", m_expirationTable } };
    auto folder = files::FileManager::deletingLastPathComponent(storePath());
    auto status = files::FileManager::createDirectory(folder, true);
    // The folder is created first and the file is replaced atomically; a failure at either step is
    // only logged, and the state in memory stays as it is.
    if (status)
        status = files::FileManager::writeAtomically(storePath(), document.dump());
    if (!status)
        core::systemLog("Haulix: cannot write %@: %@", storePath(), status.error().description);
}

void HaulixNetwork::recordBackgroundTransfer(uint64_t taskIdentifier, const HaulixRequest& transfer)
{
    std::lock_guard lock(m_lock);
    // The file is loaded before adding, so the save does not overwrite records of an earlier
    // process; a record for the same task identifier is replaced.
    loadStoreIfNeeded();
    m_records[taskIdentifier] = { transfer.taskId(), transfer.destPath(), transfer.options() };
    saveStore();
}

void HaulixNetwork::setEventBridge(std::weak_ptr<platform::runtime::Bridge> bridge)
{
    std::lock_guard lock(m_sessionMutex);
    m_eventBridge = std::move(bridge);
}

std::shared_ptr<platform::runtime::Bridge> HaulixNetwork::eventBridge() const
{
    std::lock_guard lock(m_sessionMutex);
    return m_eventBridge.lock();
}

void HaulixNetwork::restoreBackgroundTransfers()
{
    std::map<uint64_t, Record> records;
    {
        std::lock_guard lock(m_lock);
        loadStoreIfNeeded();
        // The records are copied and m_lock released before m_sessionTaskLock is taken, so the two
        // locks are never held together here.
        records = m_records;
    }
    if (records.empty())
        return;
    std::vector<uint64_t> restored;
    for (const auto& [identifier, record] : records) {
        {
            std::lock_guard lock(m_sessionTaskLock);
            // A task already routed in this process keeps its transfer; only the others get a
            // restored HaulixRequest.
            if (m_sessionTaskTable.count(identifier))
                continue;
        }
        auto transfer = std::make_shared<HaulixRequest>();
        transfer->restore({ identifier, record.taskId, record.destPath });
        enterSessionTask(identifier, std::move(transfer));
        restored.push_back(identifier);
    }
    // The session delivers the earlier process's tasks once it exists here.
    if (!restored.empty())
        (void)backgroundURLSession();
}

void HaulixNetwork::emitExpiredTasks(const std::shared_ptr<platform::runtime::Bridge>& bridge)
{
    std::lock_guard lock(m_lock);
    loadStoreIfNeeded();
    // The file is loaded even without a bridge; expired taskIds stay stored until a bridge exists,
    // and then each is sent once as a HaulixExpire event before the list is cleared and saved.
    if (!bridge || m_expirationTable.empty())
        return;
    for (const auto& taskId : m_expirationTable)
        bridge->sendDeviceEvent("HaulixExpire", Value::map({ { "taskId", taskId } }));
    m_expirationTable.clear();
    saveStore();
}

// Tests.

size_t HaulixNetwork::pendingProgressCount() const
{
    std::lock_guard lock(m_lock);
    return m_rebindProgressDict.size() + m_rebindUploadProgressDict.size();
}

size_t HaulixNetwork::registeredCount() const
{
    std::lock_guard lock(m_lock);
    size_t count = 0;
    for (const auto& [taskId, transfer] : m_requestsTable)
        count += transfer.expired() ? 0 : 1;
    return count;
}

size_t HaulixNetwork::sessionTaskCount() const
{
    std::lock_guard lock(m_sessionTaskLock);
    return m_sessionTaskTable.size();
}

std::vector<std::string> HaulixNetwork::expiredTaskIds() const
{
    std::lock_guard lock(m_lock);
    // This const accessor still loads the file, so a test sees expired taskIds stored by an
    // earlier process.
    const_cast<HaulixNetwork*>(this)->loadStoreIfNeeded();
    return m_expirationTable;
}

void HaulixNetwork::resetForTesting()
{
    {
        std::lock_guard lock(m_lock);
        m_requestsTable.clear();
        m_rebindProgressDict.clear();
        m_rebindUploadProgressDict.clear();
        m_builds.clear();
        m_records.clear();
        m_expirationTable.clear();
        // Clearing the loaded flag makes the next access read the file again; the background
        // session itself is kept.
        m_storeLoaded = false;
        m_transferStartedHook = nullptr;
    }
    {
        std::lock_guard lock(m_sessionTaskLock);
        m_sessionTaskTable.clear();
    }
    std::lock_guard lock(m_sessionMutex);
    m_backgroundCompletionHandler = nullptr;
}

}
