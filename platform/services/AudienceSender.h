#pragma once

// The audience tracker's sender: takes built hits in build order, sends them to the
// collector one at a time over one connection (the next live hits wait their turn in the
// session, which starts each as soon as the previous answer is in), keeps what could not go
// in the offline store, retries it with a growing delay (5 s doubling up to 300 s) and calls
// the partner after each accepted hit.
//
// Threads. make, enqueue, whenIdle and invalidate may be called from any thread; the rest,
// the session's callbacks included, runs on the tracker's serial queue. The sender
// asks its host (the tracker's state) for the configuration, the mode in force and the
// delegate, which it calls on that queue.

#include "platform/services/AudienceTrackerDelegate.h"

#include "platform/core/Error.h"
#include "platform/core/Queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {
class URLSession;
class URLSessionTask;
}

namespace platform::services {

class AudienceStore;

class AudienceSender final : public std::enable_shared_from_this<AudienceSender> {
public:
    struct Settings {
        std::string collectorURL;
        std::string partnerURL;
        double sendTimeout { 10 };
        bool storeUnsentHits { true };
        int64_t maxStoredHits { 1000 };
    };
    // What the sender needs of the tracker; called on the sender's queue.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Settings sendSettings() const = 0;
        // A stored hit's query filtered again by the mode now in force.
        virtual std::string refilterStoredHit(std::string_view query) = 0;
        virtual std::shared_ptr<AudienceTrackerDelegate> delegate() const = 0;
    };

    // Stored hits found in the store are retried after the first delay.
    static std::shared_ptr<AudienceSender> make(std::shared_ptr<core::Queue>, std::string storeDirectory, std::shared_ptr<Host>);
    ~AudienceSender();
    AudienceSender(const AudienceSender&) = delete;
    AudienceSender& operator=(const AudienceSender&) = delete;

    const std::shared_ptr<core::Queue>& queue() const { return m_queue; }
    std::string storeDirectory() const;

    // Hands over the hit numbered `number` in build order (from 0); it goes after every
    // hit numbered before it.
    void enqueue(uint64_t number, std::string query);
    // On the queue: sends the stored hits (after the live ones), oldest first.
    void drainStore();
    // Runs `done` on the queue once every hit enqueued before the call has been sent,
    // saved or dropped.
    void whenIdle(std::function<void()> done);
    // Cancels what is on its way; the session takes no more tasks.
    void invalidate();

private:
    class SessionDelegate;
    // A hit on its way: the query as built (already filtered), and its stored file if it
    // came from the offline store.
    struct PendingHit {
        std::string query;
        std::string storedFile;
    };

    AudienceSender(std::shared_ptr<core::Queue>, std::string storeDirectory, std::shared_ptr<Host>);
    void takeArrivals();
    void pump();
    void send(PendingHit);
    void save(const PendingHit&, const std::string& message);
    void scheduleRetry();
    void taskCompleted(net::URLSessionTask&, const std::optional<core::Error>&);
    void received(net::URLSessionTask&, const std::string& data);
    void callPartner(const std::string& query, const Settings&);
    template<typename F>
    void report(F&& call) const
    {
        if (auto target = m_host->delegate())
            call(*target);
    }

    const std::shared_ptr<core::Queue> m_queue;
    const std::shared_ptr<Host> m_host;
    const std::shared_ptr<AudienceStore> m_store;
    std::shared_ptr<net::URLSession> m_session;

    // Hits handed over and not yet taken onto the queue; while any wait, one takeArrivals()
    // is queued.
    std::mutex m_arrivalsMutex;
    std::vector<std::pair<uint64_t, std::string>> m_arrivals;

    // On the queue only. Hits by build number; one whose number is not the next to send
    // waits for the ones before it, still on their way to the queue.
    std::map<uint64_t, PendingHit> m_live;
    uint64_t m_nextSendNumber { 0 };
    // Handed to the session, by task identifier (the order they were handed over).
    std::map<uint64_t, PendingHit> m_inFlight;
    std::map<uint64_t, std::string> m_partnerBodies;
    bool m_drainRequested { false };
    // Whether the store may hold hits, so that an accepted hit does not scan its folder each
    // time: set by a save or hits found at start, cleared when a drain finds it empty.
    bool m_storeMayHoldHits { false };
    bool m_retryScheduled { false };
    std::chrono::seconds m_retryDelay;
    std::vector<std::function<void()>> m_idleWaiters;
};

}
