/*
 * Sends hits to the collector over one URL session that runs on the sender's queue, in the order
 * of their numbers, and keeps failed hits in an on-disk store for later retries. Hits arrive from
 * any thread through enqueue, are moved into m_live on the queue by takeArrivals, and pump hands
 * them to send while fewer than hitsInFlight are outstanding. Once nothing live is left and a
 * drain is requested, pump sends stored hits one at a time. taskCompleted reports each outcome,
 * removes or saves the hit, may call the partner URL, and pumps again. Retry delays start at 5
 * seconds, double up to 300, and reset once the store is empty.
 */
#include "platform/services/AudienceSender.h"

#include "platform/services/AudienceHits.h"
#include "platform/services/AudiencePrivacy.h"
#include "platform/services/AudienceStore.h"

#include "platform/core/ThreadCheck.h"
#include "platform/net/URLSession.h"

#include <algorithm>

namespace platform::services {

namespace {

// Successive retries wait 5, 10, 20, 40, 80, 160, then 300 seconds for every later one.
constexpr std::chrono::seconds firstRetryDelay { 5 };
constexpr std::chrono::seconds longestRetryDelay { 300 };
// Partner answers are kept and reported only up to this many bytes.
constexpr size_t partnerResponseLimit = 4096;
// Live hits handed to the session at once: the one on its way and those queued behind it on
// the same connection (see pump()), so that a late wake-up of this queue leaves no gap.
constexpr size_t hitsInFlight = 8;

// Cuts at `limit` bytes without splitting a UTF-8 sequence.
std::string utf8Prefix(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t cut = limit;
    // Steps back over continuation bytes (10xxxxxx) so the cut lands on a lead byte. For example,
    // "abcé!" is bytes a b c C3 A9 !; with limit 4, text[4] is A9, so the cut moves to 3 and "abc"
    // is kept.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

}

// Holds only a weak pointer, so the session does not keep the sender alive; callbacks that arrive
// after the sender is gone are dropped.
class AudienceSender::SessionDelegate final : public net::URLSessionDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<AudienceSender> sender) : m_sender(std::move(sender)) { }
    // Every answer is taken as it comes: the next hit goes from the completion, with no
    // round trip through this queue for the response first.
    bool answersResponses() const override { return false; }
    void didReceiveData(net::URLSession&, net::URLSessionTask& task, const std::string& data) override
    {
        if (auto sender = m_sender.lock())
            sender->received(task, data);
    }
    void didCompleteWithError(net::URLSession&, net::URLSessionTask& task, const std::optional<core::Error>& error) override
    {
        if (auto sender = m_sender.lock())
            sender->taskCompleted(task, error);
    }

private:
    std::weak_ptr<AudienceSender> m_sender;
};

AudienceSender::AudienceSender(std::shared_ptr<core::Queue> queue, std::string storeDirectory, std::shared_ptr<Host> host)
    : m_queue(std::move(queue))
    , m_host(std::move(host))
    , m_store(std::make_shared<AudienceStore>(std::move(storeDirectory), m_queue))
    , m_retryDelay(firstRetryDelay)
{
}

AudienceSender::~AudienceSender() = default;

std::shared_ptr<AudienceSender> AudienceSender::make(std::shared_ptr<core::Queue> queue, std::string storeDirectory, std::shared_ptr<Host> host)
{
    std::shared_ptr<AudienceSender> sender(new AudienceSender(std::move(queue), std::move(storeDirectory), std::move(host)));
    auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
    // One connection to the collector: its hits go one after the other, in the order given.
    configuration.HTTPMaximumConnectionsPerHost = 1;
    // The delegate needs a weak pointer to the sender, so it can only be made once the sender is
    // owned by a shared_ptr. The session gets the sender's queue, where the delegate's calls then
    // run, as the queue asserts expect.
    sender->m_session = net::URLSession::make(configuration, std::make_shared<SessionDelegate>(sender), sender->m_queue);
    sender->m_queue->async([weak = std::weak_ptr<AudienceSender>(sender)] {
        // Hits left on disk from before start a retry after the first delay rather than an
        // immediate drain.
        if (auto self = weak.lock(); self && self->m_store->oldest()) {
            self->m_storeMayHoldHits = true;
            self->scheduleRetry();
        }
    });
    return sender;
}

std::string AudienceSender::storeDirectory() const { return m_store->directory(); }

void AudienceSender::invalidate()
{
    if (m_session)
        m_session->invalidateAndCancel();
}

void AudienceSender::enqueue(uint64_t number, std::string query)
{
    {
        // The mutex lets any thread enqueue. Send order follows the numbers, and pump stalls at a
        // gap, so every number has to arrive eventually.
        std::lock_guard lock(m_arrivalsMutex);
        m_arrivals.emplace_back(number, std::move(query));
        // A take-over is on its way already: it collects this hit too, with no task (and no
        // wake-up of the queue) of its own.
        if (m_arrivals.size() > 1)
            return;
    }
    m_queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->takeArrivals();
    });
}

void AudienceSender::takeArrivals()
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    std::vector<std::pair<uint64_t, std::string>> arrivals;
    {
        std::lock_guard lock(m_arrivalsMutex);
        // Swapping under the lock empties the buffer, so the next enqueue sees size one and posts
        // a fresh take-over.
        arrivals.swap(m_arrivals);
    }
    // pump sends only when the first live entry carries m_nextSendNumber; hits with later numbers
    // wait there.
    for (auto& [number, query] : arrivals)
        m_live.emplace(number, PendingHit { std::move(query), {} });
    pump();
}

void AudienceSender::whenIdle(std::function<void()> done)
{
    m_queue->async([self = shared_from_this(), done = std::move(done)]() mutable {
        // done runs at once when nothing is in flight, live or due to drain; otherwise it waits
        // until pump finds the sender idle.
        if (!self->m_inFlight.empty() || !self->m_live.empty() || self->m_drainRequested)
            self->m_idleWaiters.push_back(std::move(done));
        else
            done();
    });
}

void AudienceSender::drainStore()
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    // Stored hits start only after the live hits and those in flight are done; see pump.
    m_drainRequested = true;
    pump();
}

void AudienceSender::pump()
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    // The next live hit is handed to the session while the one before it is still on its way:
    // the session's single connection to the collector sends it as soon as the answer to the
    // previous one is in, without waiting for this queue. Stored hits go strictly alone.
    while (m_inFlight.size() < hitsInFlight) {
        if (!m_live.empty()) {
            // A gap in the numbers stops sending and also keeps idle waiters waiting.
            if (m_live.begin()->first != m_nextSendNumber)
                return;
            PendingHit hit = std::move(m_live.begin()->second);
            m_live.erase(m_live.begin());
            ++m_nextSendNumber;
            send(std::move(hit));
            continue;
        }
        // While a stored hit is in flight, the loop returns here, which is what sends stored hits
        // one at a time.
        if (!m_inFlight.empty())
            return;
        if (!m_drainRequested)
            break;
        if (auto oldest = m_store->oldest()) {
            // An unreadable file is removed so that it cannot block the drain. A readable one is
            // filtered again by the host under the current mode.
            if (auto contents = m_store->read(*oldest))
                send(PendingHit { m_host->refilterStoredHit(*contents), *oldest });
            else
                m_store->remove(*oldest);
            continue;
        }
        // The store is empty: the drain ends and the back-off resets to 5 seconds.
        m_storeMayHoldHits = false;
        m_drainRequested = false;
        m_retryDelay = firstRetryDelay;
    }
    if (!m_inFlight.empty())
        return;
    // The list is moved out first so that a waiter which adds new waiters does not change the list
    // being looped over.
    auto waiters = std::move(m_idleWaiters);
    m_idleWaiters.clear();
    for (auto& waiter : waiters)
        waiter();
}

void AudienceSender::send(PendingHit hit)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto settings = m_host->sendSettings();
    if (settings.collectorURL.empty()) {
        // Nowhere to send: kept for when a collector is configured, else reported lost.
        if (hit.storedFile.empty()) {
            if (settings.storeUnsentHits)
                save(hit, audienceHitMessage(settings.collectorURL, hit.query));
            else
                report([](auto& d) { d.errorDidOccur("No collector configured"); });
        }
        // Clearing the drain matters for a stored hit: it never enters m_inFlight, so pump would
        // otherwise reread the same file forever.
        m_drainRequested = false;
        return;
    }
    auto hitRequest = audienceHitRequest(settings.collectorURL, hit.query);
    net::URLRequest request;
    request.timeoutInterval = settings.sendTimeout;
    request.url = std::move(hitRequest.url);
    if (hitRequest.post) {
        request.method = "POST";
        request.headers["Content-Type"] = "application/x-www-form-urlencoded";
        request.bodyKind = net::URLRequest::BodyKind::Bytes;
        request.body = std::move(hitRequest.body);
    }
    auto task = m_session->dataTaskWithRequest(request);
    // The hit is registered under the task id before resume, so that its completion can find it.
    m_inFlight.emplace(task->taskIdentifier(), std::move(hit));
    task->resume();
}

void AudienceSender::save(const PendingHit& hit, const std::string& message)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto settings = m_host->sendSettings();
    // With storing off, the hit is dropped here without any report.
    if (!settings.storeUnsentHits)
        return;
    auto saved = m_store->save(hit.query);
    // Even after a failed save the store may hold earlier hits, so the flag is set first; a
    // failure returns before any retry is scheduled.
    m_storeMayHoldHits = true;
    if (!saved) {
        report([&](auto& d) { d.errorDidOccur(saved.error().description); });
        return;
    }
    report([&](auto& d) { d.saveDidEnd(message); });
    // A negative maxStoredHits counts as zero; one warning is reported per dropped hit.
    for (size_t dropped = m_store->trim(size_t(std::max<int64_t>(settings.maxStoredHits, 0))); dropped > 0; --dropped)
        report([](auto& d) { d.warningDidOccur("Offline store full: oldest hit dropped"); });
    scheduleRetry();
}

void AudienceSender::scheduleRetry()
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    // Only one retry timer is pending at a time, and each one that is scheduled doubles the next
    // delay up to the cap.
    if (m_retryScheduled)
        return;
    m_retryScheduled = true;
    auto delay = m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, longestRetryDelay);
    m_queue->asyncAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->m_retryScheduled = false;
            self->drainStore();
        }
    });
}

void AudienceSender::taskCompleted(net::URLSessionTask& task, const std::optional<core::Error>& error)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    // Partner tasks are handled apart from hits: the body is cut at a UTF-8 boundary and reported,
    // and hit state is left untouched.
    if (auto partner = m_partnerBodies.find(task.taskIdentifier()); partner != m_partnerBodies.end()) {
        std::string body = utf8Prefix(std::move(partner->second), partnerResponseLimit);
        m_partnerBodies.erase(partner);
        if (error)
            report([&](auto& d) { d.errorDidOccur(error->description); });
        else
            report([&](auto& d) { d.didCallPartner(body); });
        return;
    }
    auto flight = m_inFlight.find(task.taskIdentifier());
    if (flight == m_inFlight.end())
        return;
    PendingHit hit = std::move(flight->second);
    m_inFlight.erase(flight);
    // A transport error, or an answer with no response, counts as status 0.
    int status = error ? 0 : (task.response() ? task.response()->statusCode : 0);
    auto settings = m_host->sendSettings();
    std::string message = audienceHitMessage(settings.collectorURL, hit.query);
    if (!error && status >= 200 && status < 300) {
        report([&](auto& d) { d.sendDidEnd(1, message); });
        if (!hit.storedFile.empty())
            m_store->remove(hit.storedFile);
        callPartner(hit.query, settings);
        // A success with no live hits waiting starts draining a possibly non-empty store at once,
        // rather than waiting for the retry timer.
        if (m_live.empty())
            m_drainRequested = m_drainRequested || m_storeMayHoldHits;
    } else {
        report([&](auto& d) { d.sendDidEnd(0, message); });
        std::string description = error ? error->description : "Collector answered HTTP " + std::to_string(status);
        report([&](auto& d) { d.errorDidOccur(description); });
        // Transport errors, 408, 429 and any 5xx are retryable. A live hit is saved only when
        // retryable, and is otherwise dropped after the reports. A stored hit with, say, 503 stays
        // on disk and backs off, while one with 404 is deleted.
        bool retryable = error || status == 408 || status == 429 || status >= 500;
        if (hit.storedFile.empty()) {
            if (retryable)
                save(hit, message);
        } else if (retryable) {
            m_drainRequested = false;
            scheduleRetry();
        } else {
            m_store->remove(hit.storedFile);
        }
    }
    pump();
}

void AudienceSender::callPartner(const std::string& query, const Settings& settings)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto hid = audienceQueryValue(query, "hid");
    if (settings.partnerURL.empty() || !hid)
        return;
    net::URLRequest request;
    // The hid is appended as it appears in the query, so it is already encoded.
    request.url = settings.partnerURL + "?hid=" + *hid;
    request.timeoutInterval = settings.sendTimeout;
    auto task = m_session->dataTaskWithRequest(request);
    // Creating the empty entry is what marks the task as a partner call for received and
    // taskCompleted.
    m_partnerBodies[task->taskIdentifier()];
    task->resume();
}

void AudienceSender::received(net::URLSessionTask& task, const std::string& data)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto partner = m_partnerBodies.find(task.taskIdentifier());
    // Appends until one byte past the limit, up to 4097 bytes, so that utf8Prefix can inspect the
    // byte at index 4096 when it cuts. Data for tasks that are not partner calls is ignored.
    if (partner != m_partnerBodies.end() && partner->second.size() <= partnerResponseLimit)
        partner->second.append(data.substr(0, partnerResponseLimit + 1 - partner->second.size()));
}

}
