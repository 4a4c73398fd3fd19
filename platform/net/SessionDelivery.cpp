/*
 * Queues a session's delegate callbacks and runs them in order on the session's queue, one drain
 * at a time, holding them while the app is suspended. deliver appends an item with its byte count,
 * scheduleDrainLocked queues a drain when none runs and nothing holds, and drain pops items until
 * the queue empties or holding is set. For a background session, suspension drops queued progress,
 * and considerWakeLocked queues wake on the main queue. wake calls the registered
 * background-events handler and appends a finishing item that ends the wake. Task start and
 * completion are tracked here so that invalidation can end with a final item that tells the
 * delegate and releases the delegate and the session's self-retain. Methods ending in Locked
 * expect the session mutex held.
 */
#include "platform/net/SessionEngineInternal.h"

#include "platform/core/AppLifecycle.h"

#include <algorithm>

namespace platform::net {

namespace {

// Has no overrides, so a session without a delegate gets the base class behaviour for every
// callback.
class DefaultDelegate final : public URLSessionDelegate { };

URLSessionDelegate& defaultDelegate()
{
    static DefaultDelegate* d = new DefaultDelegate;
    return *d;
}

std::mutex g_backgroundEventsMutex;
// Guarded by g_backgroundEventsMutex; wake copies it under that lock and calls the copy outside
// it.
BackgroundEventsHandler g_backgroundEventsHandler;

}

void setBackgroundEventsHandler(BackgroundEventsHandler handler)
{
    std::lock_guard lock(g_backgroundEventsMutex);
    g_backgroundEventsHandler = std::move(handler);
}

void SessionState::deliver(Delivery fn, DeliveryKind kind, size_t bytes)
{
    // The live state, not the last polled one: nothing slips through right after suspension.
    bool suspendedNow = core::AppLifecycle::isSuspended();
    std::lock_guard lock(mutex);
    // Suspension is entered only on its first sighting and never during a wake, so a wake's own
    // delivery of held items is not held again.
    if (suspendedNow && !appSuspended && !waking)
        enterSuspensionLocked();
    // A suspended app never sees a background session's progress.
    if (configuration.isBackground() && appSuspended && kind == DeliveryKind::Progress && !waking)
        return;
    pending.push_back(Item { std::move(fn), kind, bytes });
    // heldBytes counts bytes queued but not yet run; drain subtracts each item's bytes as it pops
    // it.
    heldBytes += bytes;
    scheduleDrainLocked();
    // For example, a NeedsAnswer item queued for a suspended background session can wake the app
    // even while tasks are still running.
    considerWakeLocked();
}

void SessionState::scheduleDrainLocked()
{
    // At most one drain is queued at a time, and none while holding; releasing the hold schedules
    // it again.
    if (draining || holding || pending.empty())
        return;
    // Cleared only by drain itself when it finds nothing to run or finds holding set.
    draining = true;
    auto self = shared_from_this();
    // The captured self keeps the state alive until the queued drain runs.
    queue->async([self] { self->drain(); });
}

void SessionState::enterSuspensionLocked()
{
    appSuspended = true;
    // Setting holding makes a running drain stop before its next item.
    holding = true;
    // Progress not yet delivered is dropped like progress made while suspended.
    if (configuration.isBackground())
        std::erase_if(pending, [](const Item& item) { return item.kind == DeliveryKind::Progress; });
}

void SessionState::applicationSuspended(bool suspended)
{
    std::lock_guard lock(mutex);
    // Same first-sighting rule as in deliver.
    if (suspended && !appSuspended && !waking)
        enterSuspensionLocked();
    appSuspended = suspended;
    // A default session simply holds while suspended and drains on return, with no wake.
    if (!configuration.isBackground()) {
        holding = suspended;
        scheduleDrainLocked();
        return;
    }
    // During a wake, wake and its finishing item decide holding, not this call.
    if (waking)
        return;
    if (!suspended) {
        // Back before a wake: the held callbacks come without one.
        holding = false;
        scheduleDrainLocked();
        return;
    }
    holding = true;
    // A background session just suspended may need a wake at once, for example when no task runs
    // any more.
    considerWakeLocked();
}

// A suspended app is woken for a background session when no task runs any more, or when a
// held callback needs an answer.
void SessionState::considerWakeLocked()
{
    // Only a suspended background session with something queued and no wake already underway can
    // be woken.
    if (!configuration.isBackground() || !appSuspended || waking || pending.empty())
        return;
    bool needsAnswer = std::any_of(pending.begin(), pending.end(), [](const Item& i) { return i.kind == DeliveryKind::NeedsAnswer; });
    // For example, with two started tasks and only Event items queued, there is no wake; when the
    // last task completes, taskCompleted calls this again and the wake happens.
    if (!startedTasks.empty() && !needsAnswer)
        return;
    waking = true;
    auto self = shared_from_this();
    core::mainQueue()->async([self] { self->wake(); });
}

void SessionState::wake()
{
    // The app returned between the wake being queued and its run on the main queue.
    if (!core::AppLifecycle::isSuspended()) {
        // Back in time: the held callbacks come without a wake.
        std::lock_guard lock(mutex);
        waking = false;
        holding = false;
        scheduleDrainLocked();
        return;
    }
    BackgroundEventsHandler handler;
    {
        std::lock_guard lock(g_backgroundEventsMutex);
        handler = g_backgroundEventsHandler;
    }
    // Called outside both mutexes, so the handler may call back into the session.
    if (handler)
        handler(configuration.identifier);
    std::lock_guard lock(mutex);
    auto self = shared_from_this();
    // Queued behind the held items, so the delegate hears that events finished only after all of
    // them.
    pending.push_back(Item { [self](URLSession& session, URLSessionDelegate& d) {
                                d.URLSessionDidFinishEventsForBackgroundURLSession(session);
                                std::lock_guard lock(self->mutex);
                                self->waking = false;
                                // If the app is still suspended, holding starts again as soon as
                                // this item has run.
                                self->holding = self->appSuspended;
                                // Suspended again: transfers held back for the delegate read on,
                                // and what came meanwhile may wake the app once more.
                                if (self->holding && self->backlogWaiting) {
                                    self->backlogWaiting = false;
                                    // Lets the engine resume this session's transfers that were
                                    // paused for backlog.
                                    SessionEngine::shared().backlogDrained(self);
                                }
                                self->considerWakeLocked();
                            },
        DeliveryKind::Final });
    // Releases the held items so the drain delivers them, followed by the finishing item.
    holding = false;
    scheduleDrainLocked();
}

void SessionState::drain()
{
    for (;;) {
        Item item;
        std::shared_ptr<URLSession> session;
        std::shared_ptr<URLSessionDelegate> d;
        {
            std::lock_guard lock(mutex);
            // The live suspension state is checked before each item, so a drain that is already
            // running stops as soon as the app suspends.
            if (!appSuspended && !waking && core::AppLifecycle::isSuspended())
                enterSuspensionLocked();
            if (pending.empty() || holding) {
                draining = false;
                return;
            }
            item = std::move(pending.front());
            pending.pop_front();
            // The min keeps the unsigned count from wrapping if an item reports more bytes than
            // are held.
            heldBytes -= std::min(heldBytes, item.bytes);
            // Once backlogWaiting is set and the held bytes fall to kBacklogResume or below, the
            // engine is told once, and the flag is cleared.
            if (backlogWaiting && heldBytes <= kBacklogResume) {
                backlogWaiting = false;
                SessionEngine::shared().backlogDrained(shared_from_this());
            }
            // The session is held weakly; if it is gone, the item is popped but never run.
            session = owner.lock();
            d = delegate;
        }
        if (session)
            item.fn(*session, d ? *d : defaultDelegate());
    }
}

void SessionState::taskStarted(const std::shared_ptr<URLSessionTask>& task)
{
    std::lock_guard lock(mutex);
    // Completion can arrive before taskStarted; the earlier completion is recorded in
    // completedBeforeStart and cancels the later start, so the task never counts as started.
    if (completedBeforeStart.erase(task->taskIdentifier()) == 0)
        startedTasks.insert(task->taskIdentifier());
}

void SessionState::taskCompleted(uint64_t identifier)
{
    std::unique_lock lock(mutex);
    liveTasks.erase(identifier);
    // The mirror case: a completion with no matching start is remembered for the start that
    // follows.
    if (startedTasks.erase(identifier) == 0)
        completedBeforeStart.insert(identifier);
    considerWakeLocked();
    // This completion may be the last started task that a pending invalidation was waiting for.
    checkInvalidatedLocked(lock);
}

void SessionState::invalidate(bool cancel)
{
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::unique_lock lock(mutex);
        // Only the first invalidate acts, so a later call's cancel flag is ignored.
        if (invalidating)
            return;
        invalidating = true;
        for (const auto& [id, task] : liveTasks)
            tasks.push_back(task);
        // With no started tasks left, invalidation completes right here.
        checkInvalidatedLocked(lock);
    }
    // Tasks are cancelled outside the mutex; each completion returns through taskCompleted.
    if (cancel) {
        for (const auto& task : tasks)
            task->cancel();
    }
}

void SessionState::checkInvalidatedLocked(std::unique_lock<std::mutex>&)
{
    // Completes once, only after invalidate and once no started task remains.
    if (!invalidating || invalidated || !startedTasks.empty())
        return;
    invalidated = true;
    if (configuration.isBackground())
        releaseBackgroundIdentifier(configuration.identifier);
    auto self = shared_from_this();
    // The final item tells the delegate, then moves the delegate and selfRetain out under the
    // lock, so both are released only after that lock is dropped.
    pending.push_back(Item { [self](URLSession& session, URLSessionDelegate& d) {
                                d.didBecomeInvalidWithError(session, std::nullopt);
                                std::shared_ptr<URLSessionDelegate> released;
                                std::shared_ptr<URLSession> retained;
                                {
                                    std::lock_guard lock(self->mutex);
                                    released = std::move(self->delegate);
                                    retained = std::move(self->selfRetain);
                                }
                            },
        DeliveryKind::Final });
    // Queued like any other item, so it runs after every callback already pending.
    scheduleDrainLocked();
}

}
