#pragma once

// Internal to the URL sessions: the shared state of sessions and tasks, and the engine that
// runs every transfer on the one network thread.

#include "platform/net/URLSession.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform::net {

// What a delivery is, for the rules of suspended apps: progress may be dropped, answers
// wake a background app.
enum class DeliveryKind { Progress, Data, Event, NeedsAnswer, Final };

struct SessionState : std::enable_shared_from_this<SessionState> {
    using Delivery = std::function<void(URLSession&, URLSessionDelegate&)>;

    std::mutex mutex;
    std::weak_ptr<URLSession> owner;
    std::shared_ptr<URLSession> selfRetain; // until invalidated
    std::shared_ptr<URLSessionDelegate> delegate;
    // The delegate's answersResponses(), taken when the session is made; false without one.
    bool answersResponses { false };
    std::shared_ptr<core::Queue> queue;
    URLSessionConfiguration configuration;
    uint64_t nextIdentifier { 1 };
    std::map<uint64_t, std::shared_ptr<URLSessionTask>> liveTasks; // not completed
    // Resumed (or cancelled) and not completed. A cancel from another thread can complete a
    // task before its resume() has counted it: such a task is remembered so that the late
    // count does not keep the session from waking or ending.
    std::set<uint64_t> startedTasks;
    std::set<uint64_t> completedBeforeStart;
    bool invalidating { false };
    bool invalidated { false };

    // Deliveries: one at a time, in order, on `queue`.
    struct Item {
        Delivery fn;
        DeliveryKind kind;
        size_t bytes { 0 };
    };
    std::deque<Item> pending;
    bool draining { false };
    bool holding { false };  // app suspended: nothing is delivered
    size_t heldBytes { 0 };  // data bytes among pending items
    bool appSuspended { false };
    bool waking { false };   // background: a wake delivers the held callbacks
    // A transfer stopped reading because too many data bytes wait for the delegate; the
    // drain asks the engine to go on once they have gone down.
    bool backlogWaiting { false };

    void deliver(Delivery, DeliveryKind = DeliveryKind::Event, size_t bytes = 0);
    // Network thread, at each change of the app's life cycle: follows its suspension.
    void applicationSuspended(bool suspended);
    void taskStarted(const std::shared_ptr<URLSessionTask>&);
    void taskCompleted(uint64_t identifier);
    void invalidate(bool cancel);

private:
    void enterSuspensionLocked();
    void considerWakeLocked();
    void wake();
    void drain();
    void scheduleDrainLocked();
    void checkInvalidatedLocked(std::unique_lock<std::mutex>&);
};

struct TaskState {
    std::mutex mutex;
    std::shared_ptr<SessionState> session;
    std::weak_ptr<URLSessionTask> task;
    URLSessionTaskState state { URLSessionTaskState::Suspended };
    bool started { false };
    URLRequest originalRequest;
    URLRequest currentRequest;
    std::optional<URLResponse> response;
    std::optional<core::Error> error;
    int64_t bytesReceived { 0 };
    int64_t bytesSent { 0 };
    int64_t bytesExpectedToSend { 0 };
    int64_t bytesExpectedToReceive { -1 };
    std::string description;
    bool uploadFromFile { false };
    // Background downloads: where the bytes go and the validator for a resumption.
    std::string downloadPath;
    std::string validator;
    int64_t resumeOffset { 0 };
    bool restoredFinished { false };
};

// Background sessions' task records: HOME/Library/Application Support/URLSessions/IDENTIFIER/
// TASK.json, replaced atomically at each state change.
namespace TaskRecords {
void write(const SessionState&, const URLSessionTask&, const TaskState&);
void remove(const SessionState&, uint64_t identifier);
// Makes the tasks of an earlier process again; unfinished ones resume, finished ones deliver.
void restore(const std::shared_ptr<URLSession>&);
}

// Frees a background session's identifier once the session is invalidated.
void releaseBackgroundIdentifier(const std::string& identifier);

class SessionEngine {
public:
    static SessionEngine& shared();
    // Null until shared() made it.
    static SessionEngine* existing();

    // Runs `command` on the network thread.
    void post(std::function<void()> command);

    // Any thread.
    void sessionMade(const std::shared_ptr<URLSession>&);
    void taskMade(const std::shared_ptr<URLSessionTask>&);

    // Network thread (through post()).
    void start(const std::shared_ptr<URLSessionTask>&);
    void cancel(const std::shared_ptr<URLSessionTask>&);
    void setUserPaused(const std::shared_ptr<TaskState>&, bool paused);
    // The session's undelivered data went down: its transfers read on.
    void backlogDrained(const std::shared_ptr<SessionState>&);

    static void setResolverOverride(const std::string& host, std::optional<std::string> address);
    static void clearResolverOverrides();
    static void addTrustAnchor(const std::string& pemFile);
    static void clearTrustAnchors();
    static size_t activeTransferCount();

    // The end of the process: ends every transfer, then the network thread (see
    // shutDownURLSessions). Any thread but the network thread.
    void shutDown(std::chrono::milliseconds deliveryWait);

    struct Impl;

private:
    SessionEngine();
    Impl* m_impl;
};

}
