#include "platform/services/AudienceTracker.h"

#include "platform/services/AudienceStore.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/UserDefaults.h"
#include "platform/files/Uuid.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace platform::services {

using core::Value;
using files::PropertyValue;
using files::UserDefaults;

namespace {

constexpr const char* visitorIdKey = "audience.visitorId";
constexpr const char* privacyKey = "audience.privacy";
constexpr const char* identifiedVisitorKey = "audience.identifiedVisitor";
constexpr const char* userIdKey = "audience.userId";

constexpr std::chrono::seconds firstRetryDelay { 5 };
constexpr std::chrono::seconds longestRetryDelay { 300 };
constexpr size_t partnerResponseLimit = 4096;

const std::set<std::string, std::less<>> knownModes { "optIn", "optOut", "noConsent", "exempt", "none" };

bool sendsEverything(std::string_view mode) { return mode == "optIn" || mode == "none"; }
bool isRestricted(std::string_view mode) { return mode == "noConsent" || mode == "optOut"; }

bool baseIncludes(std::string_view mode, std::string_view name)
{
    static const std::set<std::string, std::less<>> exempt { "v", "site", "hid", "ts", "t", "act", "name", "ch1", "ch2", "ch3", "l2", "vid", "pm" };
    static const std::set<std::string, std::less<>> restricted { "v", "site", "hid", "ts", "t", "pm", "vid" };
    if (sendsEverything(mode))
        return true;
    if (mode == "exempt")
        return exempt.contains(name);
    return restricted.contains(name);
}

bool baseStores(std::string_view mode, std::string_view feature)
{
    if (feature == "privacy")
        return true;
    if (isRestricted(mode))
        return false;
    return feature == "identifiedVisitor" || feature == "userId";
}

std::string lowerUuid()
{
    std::string uuid = files::makeUuidString();
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return uuid;
}

int64_t millisecondsSince1970(core::WallTime time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

bool isCollectorLikeURL(std::string_view url)
{
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return false;
    if (rest.empty() || rest.front() == '/')
        return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#')
            return false;
    }
    return true;
}

// The hit URL's query with the visitor's identities hidden, for messages.
std::string maskedQuery(std::string_view query)
{
    std::string out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view pair = query.substr(start, end - start);
        std::string_view name = pair.substr(0, pair.find('='));
        if (!out.empty())
            out += '&';
        if (name == "vid" || name == "ivid" || name == "ivcat" || name == "uid")
            out.append(name).append("=***");
        else
            out.append(pair);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view wanted)
{
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == wanted)
            return std::string(pair.substr(equals + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// Cuts at `limit` bytes without splitting a UTF-8 sequence.
std::string utf8Prefix(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

std::shared_ptr<AudienceTracker>& defaultInstance()
{
    static std::shared_ptr<AudienceTracker> instance;
    return instance;
}

std::mutex& defaultMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& initialCollectorMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& initialCollector()
{
    static std::string url;
    return url;
}

}

const char* audienceSaleAction(AudienceSaleKind kind)
{
    switch (kind) {
    case AudienceSaleKind::ProductsDisplay: return "productsDisplay";
    case AudienceSaleKind::ProductsDisplayPage: return "productsDisplayPage";
    case AudienceSaleKind::ProductsAdd: return "productsAdd";
    case AudienceSaleKind::ProductsRemove: return "productsRemove";
    case AudienceSaleKind::CartDisplay: return "cartDisplay";
    case AudienceSaleKind::CartUpdate: return "cartUpdate";
    case AudienceSaleKind::CartDelivery: return "cartDelivery";
    case AudienceSaleKind::CartPayment: return "cartPayment";
    case AudienceSaleKind::CartAwaitingPayments: return "cartAwaitingPayments";
    case AudienceSaleKind::TransactionConfirmation: return "transactionConfirmation";
    }
    return "";
}

std::string audiencePercentEncode(std::string_view text) { return core::percentEncode(text); }

// A hit on its way: the query as built (already filtered), and its stored file if it came
// from the offline store.
struct PendingHit {
    std::string query;
    std::string storedFile;
};

class AudienceSessionDelegate;

struct AudienceTracker::State : std::enable_shared_from_this<AudienceTracker::State> {
    struct IdentifiedVisitor {
        std::string identifier;
        std::optional<std::string> category;
    };
    struct Property {
        std::string value;
        bool persistent { false };
    };
    struct Privacy {
        std::string mode { "none" };
        core::WallTime expiry {};
        std::optional<bool> consent;
        std::optional<std::string> userId;
    };

    // Guards everything up to the sender's part.
    mutable std::mutex mutex;
    std::string collectorURL;
    std::optional<std::string> site;
    std::string partnerURL;
    bool storeUnsentHits { true };
    double sendTimeout { 10 };
    int64_t maxStoredHits { 1000 };
    std::map<std::string, std::string, std::less<>> configTexts;

    std::optional<int32_t> level2;
    std::map<std::string, Property, std::less<>> properties;
    std::optional<IdentifiedVisitor> identifiedVisitor;
    Privacy privacy;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> includeBuffer;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> includeStorage;
    std::vector<AudienceSale> sales;
    std::weak_ptr<AudienceTrackerDelegate> delegate;
    bool hasDelegate { false };
    std::string visitorId;
    bool visitorIdWasStored { false };
    // The first-launch approval is asked for once per launch, not on every new delegate.
    bool approvalReported { false };

    std::shared_ptr<core::Queue> queue;
    std::shared_ptr<net::URLSession> session;
    std::shared_ptr<AudienceStore> store;
    uint64_t foregroundObserver { 0 };

    // Build order: numbered under `mutex` when built, sent in that order.
    uint64_t nextBuildNumber { 0 };

    // The sender: touched on `queue` only. Hits by build number; one whose number is not
    // the next to send waits for the ones before it, still on their way to the queue.
    std::map<uint64_t, PendingHit> live;
    uint64_t nextSendNumber { 0 };
    std::optional<PendingHit> inFlight;
    uint64_t inFlightTask { 0 };
    std::map<uint64_t, std::string> partnerBodies;
    bool drainRequested { false };
    bool retryScheduled { false };
    std::chrono::seconds retryDelay { firstRetryDelay };
    std::vector<std::function<void()>> idleWaiters;

    std::shared_ptr<AudienceTrackerDelegate> currentDelegate() const
    {
        std::lock_guard lock(mutex);
        return delegate.lock();
    }
    template<typename F>
    void report(F&& call) const
    {
        if (auto target = currentDelegate())
            call(*target);
    }

    // Privacy; with the lock held.
    const std::string& modeLocked()
    {
        if (privacy.mode != "none" && core::clock().wallNow() >= privacy.expiry) {
            privacy = Privacy {};
            persistLocked();
        }
        return privacy.mode;
    }
    bool storesLocked(std::string_view feature)
    {
        if (baseStores(privacy.mode, feature))
            return true;
        auto extension = includeStorage.find(privacy.mode);
        return extension != includeStorage.end() && extension->second.contains(feature);
    }
    void persistLocked()
    {
        auto& defaults = UserDefaults::standard();
        PropertyValue::Map record;
        record.emplace("mode", privacy.mode);
        record.emplace("expiry", PropertyValue::Date { std::chrono::duration<double>(privacy.expiry.time_since_epoch()).count() });
        if (privacy.consent)
            record.emplace("consent", *privacy.consent);
        (void)defaults.set(privacyKey, std::move(record));
        if (storesLocked("userId") && privacy.userId)
            (void)defaults.set(userIdKey, *privacy.userId);
        else
            (void)defaults.remove(userIdKey);
        if (storesLocked("identifiedVisitor") && identifiedVisitor) {
            PropertyValue::Map visitor;
            visitor.emplace("identifier", identifiedVisitor->identifier);
            if (identifiedVisitor->category)
                visitor.emplace("category", *identifiedVisitor->category);
            (void)defaults.set(identifiedVisitorKey, std::move(visitor));
        } else {
            (void)defaults.remove(identifiedVisitorKey);
        }
    }

    void load()
    {
        auto& defaults = UserDefaults::standard();
        if (auto stored = defaults.string(visitorIdKey); stored && !stored->empty()) {
            visitorId = *stored;
            visitorIdWasStored = true;
        } else {
            visitorId = lowerUuid();
            (void)defaults.set(visitorIdKey, visitorId);
        }
        if (auto record = defaults.object(privacyKey); record && record->asMap()) {
            const auto& map = *record->asMap();
            auto mode = map.find("mode");
            auto expiry = map.find("expiry");
            if (mode != map.end() && mode->second.asString() && knownModes.contains(*mode->second.asString()) && expiry != map.end()
                && expiry->second.asDate()) {
                privacy.mode = *mode->second.asString();
                privacy.expiry = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
                    std::chrono::duration<double>(expiry->second.asDate()->secondsSince1970)));
                if (auto consent = map.find("consent"); consent != map.end() && consent->second.asBool())
                    privacy.consent = *consent->second.asBool();
            }
        }
        if (auto userId = defaults.string(userIdKey); userId && privacy.consent)
            privacy.userId = *userId;
        else
            privacy.consent.reset();
        if (auto record = defaults.object(identifiedVisitorKey); record && record->asMap()) {
            const auto& map = *record->asMap();
            auto identifier = map.find("identifier");
            if (identifier != map.end() && identifier->second.asString()) {
                IdentifiedVisitor visitor { *identifier->second.asString(), std::nullopt };
                if (auto category = map.find("category"); category != map.end() && category->second.asString())
                    visitor.category = *category->second.asString();
                identifiedVisitor = std::move(visitor);
            }
        }
    }

    // Building. With the lock held; returns the query.
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    void addCommonLocked(Parameters& p, std::string_view type)
    {
        p.emplace_back("v", "1");
        if (site)
            p.emplace_back("site", *site);
        p.emplace_back("hid", lowerUuid());
        p.emplace_back("ts", std::to_string(millisecondsSince1970(core::clock().wallNow())));
        p.emplace_back("t", std::string(type));
    }
    void addContentLocked(Parameters& p, const AudienceHitContent& content)
    {
        if (content.name)
            p.emplace_back("name", *content.name);
        if (content.chapter1)
            p.emplace_back("ch1", *content.chapter1);
        if (content.chapter2)
            p.emplace_back("ch2", *content.chapter2);
        if (content.chapter3)
            p.emplace_back("ch3", *content.chapter3);
        if (content.level2)
            p.emplace_back("l2", std::to_string(*content.level2));
        else if (level2)
            p.emplace_back("l2", std::to_string(*level2));
        for (const auto& object : content.customObjects)
            p.emplace_back("co", object);
    }
    void addVisitorLocked(Parameters& p)
    {
        const std::string& mode = modeLocked();
        p.emplace_back("vid", visitorId);
        if (identifiedVisitor) {
            p.emplace_back("ivid", identifiedVisitor->identifier);
            if (identifiedVisitor->category)
                p.emplace_back("ivcat", *identifiedVisitor->category);
        }
        if (privacy.userId)
            p.emplace_back("uid", *privacy.userId);
        if (privacy.consent)
            p.emplace_back("uc", *privacy.consent ? "1" : "0");
        p.emplace_back("pm", mode);
        for (auto it = properties.begin(); it != properties.end();) {
            p.emplace_back("p_" + it->first, it->second.value);
            it = it->second.persistent ? std::next(it) : properties.erase(it);
        }
    }
    // Keeps what the mode in force lets go out, encoded.
    std::string filterLocked(const Parameters& parameters)
    {
        std::string mode = modeLocked();
        std::string query;
        for (const auto& [name, value] : parameters) {
            std::string encodedName = name.starts_with("p_") ? "p_" + core::percentEncode(name.substr(2)) : name;
            std::string encodedValue = core::percentEncode(value);
            if (!includesLocked(mode, encodedName))
                continue;
            if (encodedName == "vid" && isRestricted(mode))
                encodedValue = mode == "optOut" ? "opt-out" : "no-consent";
            if (!query.empty())
                query += '&';
            query.append(encodedName).append("=").append(encodedValue);
        }
        return query;
    }
    bool includesLocked(const std::string& mode, std::string_view name) const
    {
        if (baseIncludes(mode, name))
            return true;
        auto extension = includeBuffer.find(mode);
        return extension != includeBuffer.end() && extension->second.contains(name);
    }
    // A stored hit, filtered again by the mode now in force.
    std::string refilter(std::string_view stored)
    {
        std::lock_guard lock(mutex);
        std::string mode = modeLocked();
        std::string query;
        size_t start = 0;
        while (start < stored.size()) {
            size_t end = stored.find('&', start);
            if (end == std::string_view::npos)
                end = stored.size();
            std::string_view pair = stored.substr(start, end - start);
            start = end + 1;
            size_t equals = pair.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string_view name = pair.substr(0, equals);
            std::string value(pair.substr(equals + 1));
            if (!includesLocked(mode, name))
                continue;
            if (name == "vid" && isRestricted(mode))
                value = mode == "optOut" ? "opt-out" : "no-consent";
            if (!query.empty())
                query += '&';
            query.append(name).append("=").append(value);
        }
        return query;
    }

    std::string messageFor(std::string_view query) const
    {
        std::lock_guard lock(mutex);
        return collectorURL + "/hit?" + maskedQuery(query);
    }

    // Fixes a hit, reports its build and hands it to the sender, in build order.
    void build(Parameters parameters, std::unique_lock<std::mutex>& lock)
    {
        std::string query = filterLocked(parameters);
        std::string message = collectorURL + "/hit?" + maskedQuery(query);
        auto target = delegate.lock();
        if (query.size() > maximumHitSize) {
            lock.unlock();
            if (target) {
                target->buildDidEnd(0, message);
                target->errorDidOccur("Hit too large");
            }
            return;
        }
        // Reported before the hit reaches the sender, so that its build comes before any
        // report of its sending.
        uint64_t number = nextBuildNumber++;
        lock.unlock();
        if (target)
            target->buildDidEnd(1, message);
        queue->async([weak = weak_from_this(), number, hit = PendingHit { std::move(query), {} }]() mutable {
            if (auto self = weak.lock()) {
                self->live.emplace(number, std::move(hit));
                self->pump();
            }
        });
    }

    // The sender, on `queue`.
    void pump()
    {
        if (inFlight)
            return;
        if (!live.empty()) {
            if (live.begin()->first != nextSendNumber)
                return;
            PendingHit hit = std::move(live.begin()->second);
            live.erase(live.begin());
            ++nextSendNumber;
            send(std::move(hit));
            return;
        }
        if (drainRequested) {
            if (auto oldest = store->oldest()) {
                if (auto contents = store->read(*oldest)) {
                    send(PendingHit { refilter(*contents), *oldest });
                    return;
                }
                store->remove(*oldest);
                return pump();
            }
            drainRequested = false;
            retryDelay = firstRetryDelay;
        }
        auto waiters = std::move(idleWaiters);
        idleWaiters.clear();
        for (auto& waiter : waiters)
            waiter();
    }

    void send(PendingHit hit)
    {
        std::string collector;
        double timeout;
        {
            std::lock_guard lock(mutex);
            collector = collectorURL;
            timeout = sendTimeout;
        }
        if (collector.empty()) {
            // Nowhere to send: kept for when a collector is configured, else reported lost.
            if (hit.storedFile.empty()) {
                bool storing;
                {
                    std::lock_guard lock(mutex);
                    storing = storeUnsentHits;
                }
                if (storing)
                    save(hit, messageFor(hit.query));
                else
                    report([](auto& d) { d.errorDidOccur("No collector configured"); });
            }
            drainRequested = false;
            return pump();
        }
        net::URLRequest request;
        request.timeoutInterval = timeout;
        if (hit.query.size() > maximumGetQuery) {
            request.url = collector + "/hit";
            request.method = "POST";
            request.headers["Content-Type"] = "application/x-www-form-urlencoded";
            request.bodyKind = net::URLRequest::BodyKind::Bytes;
            request.body = hit.query;
        } else {
            request.url = collector + "/hit?" + hit.query;
        }
        auto task = session->dataTaskWithRequest(request);
        inFlight = std::move(hit);
        inFlightTask = task->taskIdentifier();
        task->resume();
    }

    void save(const PendingHit& hit, const std::string& message)
    {
        bool enabled;
        int64_t cap;
        {
            std::lock_guard lock(mutex);
            enabled = storeUnsentHits;
            cap = maxStoredHits;
        }
        if (!enabled)
            return;
        auto saved = store->save(hit.query);
        if (!saved) {
            report([&](auto& d) { d.errorDidOccur(saved.error().description); });
            return;
        }
        report([&](auto& d) { d.saveDidEnd(message); });
        for (size_t dropped = store->trim(size_t(std::max<int64_t>(cap, 0))); dropped > 0; --dropped)
            report([](auto& d) { d.warningDidOccur("Offline store full: oldest hit dropped"); });
        scheduleRetry();
    }

    void scheduleRetry()
    {
        if (retryScheduled)
            return;
        retryScheduled = true;
        auto delay = retryDelay;
        retryDelay = std::min(retryDelay * 2, longestRetryDelay);
        queue->asyncAfter(delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->retryScheduled = false;
                self->drainStore();
            }
        });
    }

    void drainStore()
    {
        drainRequested = true;
        pump();
    }

    void taskCompleted(net::URLSessionTask& task, const std::optional<core::Error>& error)
    {
        if (auto partner = partnerBodies.find(task.taskIdentifier()); partner != partnerBodies.end()) {
            std::string body = utf8Prefix(std::move(partner->second), partnerResponseLimit);
            partnerBodies.erase(partner);
            if (error)
                report([&](auto& d) { d.errorDidOccur(error->description); });
            else
                report([&](auto& d) { d.didCallPartner(body); });
            return;
        }
        if (!inFlight || task.taskIdentifier() != inFlightTask)
            return;
        PendingHit hit = std::move(*inFlight);
        inFlight.reset();
        int status = error ? 0 : (task.response() ? task.response()->statusCode : 0);
        std::string message = messageFor(hit.query);
        if (!error && status >= 200 && status < 300) {
            report([&](auto& d) { d.sendDidEnd(1, message); });
            if (!hit.storedFile.empty())
                store->remove(hit.storedFile);
            callPartner(hit.query);
            if (live.empty())
                drainRequested = drainRequested || store->oldest().has_value();
        } else {
            report([&](auto& d) { d.sendDidEnd(0, message); });
            std::string description = error ? error->description : "Collector answered HTTP " + std::to_string(status);
            report([&](auto& d) { d.errorDidOccur(description); });
            bool retryable = error || status == 408 || status == 429 || status >= 500;
            if (hit.storedFile.empty()) {
                if (retryable)
                    save(hit, message);
            } else if (retryable) {
                drainRequested = false;
                scheduleRetry();
            } else {
                store->remove(hit.storedFile);
            }
        }
        pump();
    }

    void callPartner(const std::string& query)
    {
        std::string partner;
        {
            std::lock_guard lock(mutex);
            partner = partnerURL;
        }
        auto hid = queryValue(query, "hid");
        if (partner.empty() || !hid)
            return;
        net::URLRequest request;
        request.url = partner + "?hid=" + *hid;
        {
            std::lock_guard lock(mutex);
            request.timeoutInterval = sendTimeout;
        }
        auto task = session->dataTaskWithRequest(request);
        partnerBodies[task->taskIdentifier()];
        task->resume();
    }

    void received(net::URLSessionTask& task, const std::string& data)
    {
        auto partner = partnerBodies.find(task.taskIdentifier());
        if (partner != partnerBodies.end() && partner->second.size() <= partnerResponseLimit)
            partner->second.append(data.substr(0, partnerResponseLimit + 1 - partner->second.size()));
    }
};

class AudienceSessionDelegate final : public net::URLSessionDelegate {
public:
    explicit AudienceSessionDelegate(std::weak_ptr<AudienceTracker::State> state) : m_state(std::move(state)) { }
    void didReceiveData(net::URLSession&, net::URLSessionTask& task, const std::string& data) override
    {
        if (auto state = m_state.lock())
            state->received(task, data);
    }
    void didCompleteWithError(net::URLSession&, net::URLSessionTask& task, const std::optional<core::Error>& error) override
    {
        if (auto state = m_state.lock())
            state->taskCompleted(task, error);
    }

private:
    std::weak_ptr<AudienceTracker::State> m_state;
};

std::shared_ptr<AudienceTracker> AudienceTracker::defaultTracker()
{
    std::lock_guard lock(defaultMutex());
    auto& instance = defaultInstance();
    if (!instance)
        instance = make();
    return instance;
}

bool AudienceTracker::isValidCollectorURL(std::string_view url) { return isCollectorLikeURL(url); }

void AudienceTracker::setInitialCollectorURL(std::string url)
{
    std::lock_guard lock(initialCollectorMutex());
    initialCollector() = std::move(url);
}

void AudienceTracker::resetDefaultTracker()
{
    std::shared_ptr<AudienceTracker> old;
    std::lock_guard lock(defaultMutex());
    old = std::move(defaultInstance());
}

std::shared_ptr<AudienceTracker> AudienceTracker::make()
{
    std::shared_ptr<AudienceTracker> tracker(new AudienceTracker());
    tracker->start();
    return tracker;
}

AudienceTracker::AudienceTracker() : m_state(std::make_shared<State>()) { }

void AudienceTracker::start()
{
    auto& state = *m_state;
    state.queue = core::makeSerialQueue("com.nuvarel.audience");
    state.store = std::make_shared<AudienceStore>(files::Container::applicationSupportDir() + "/audience");
    {
        std::lock_guard lock(state.mutex);
        std::string collector;
        {
            std::lock_guard initial(initialCollectorMutex());
            collector = initialCollector();
        }
        if (isCollectorLikeURL(collector)) {
            state.collectorURL = collector;
            state.configTexts["collectorURL"] = collector;
        }
        state.configTexts["storeUnsentHits"] = "true";
        state.configTexts["sendTimeout"] = "10";
        state.configTexts["maxStoredHits"] = "1000";
        state.load();
    }
    auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.HTTPMaximumConnectionsPerHost = 2;
    state.session = net::URLSession::make(configuration, std::make_shared<AudienceSessionDelegate>(m_state), state.queue);
    state.foregroundObserver = core::NotificationCenter::defaultCenter().addObserver(ui::ApplicationWillEnterForegroundNotification,
        state.queue, [weak = std::weak_ptr<State>(m_state)](const core::Notification&) {
            if (auto self = weak.lock())
                self->drainStore();
        });
    if (state.store->oldest())
        state.queue->async([weak = std::weak_ptr<State>(m_state)] {
            if (auto self = weak.lock())
                self->scheduleRetry();
        });
}

AudienceTracker::~AudienceTracker()
{
    core::NotificationCenter::defaultCenter().removeObserver(m_state->foregroundObserver);
    if (m_state->session)
        m_state->session->invalidateAndCancel();
}

void AudienceTracker::setConfig(const std::string& key, const std::string& value, bool, std::function<void(bool)> completion)
{
    m_state->queue->async([state = m_state, key, value, completion = std::move(completion)] {
        bool applied = true;
        std::string warning;
        {
            std::lock_guard lock(state->mutex);
            auto invalid = [&] {
                applied = false;
                warning = "Invalid configuration value: " + key + " = " + value;
            };
            if (key == "collectorURL") {
                if (isCollectorLikeURL(value))
                    state->collectorURL = value;
                else
                    invalid();
            } else if (key == "site") {
                state->site = value;
            } else if (key == "partnerURL") {
                if (value.empty() || isCollectorLikeURL(value))
                    state->partnerURL = value;
                else
                    invalid();
            } else if (key == "storeUnsentHits") {
                if (value == "true" || value == "false")
                    state->storeUnsentHits = value == "true";
                else
                    invalid();
            } else if (key == "sendTimeout") {
                double seconds = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
                if (error == std::errc() && end == value.data() + value.size() && std::isfinite(seconds) && seconds > 0 && seconds <= 3600)
                    state->sendTimeout = seconds;
                else
                    invalid();
            } else if (key == "maxStoredHits") {
                int64_t count = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
                if (error == std::errc() && end == value.data() + value.size() && count >= 0)
                    state->maxStoredHits = count;
                else
                    invalid();
            } else {
                applied = false;
                warning = "Unknown configuration key: " + key + " = " + value;
            }
            if (applied)
                state->configTexts[key] = value;
        }
        if (!applied)
            state->report([&](auto& d) { d.warningDidOccur(warning); });
        if (completion)
            completion(applied);
    });
}

std::string AudienceTracker::config(std::string_view key) const
{
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->configTexts.find(key);
    return found == m_state->configTexts.end() ? std::string() : found->second;
}

void AudienceTracker::setLevel2(int32_t level2)
{
    std::lock_guard lock(m_state->mutex);
    if (level2 < 0)
        m_state->level2.reset();
    else
        m_state->level2 = level2;
}

void AudienceTracker::setProp(const std::string& key, const std::string& value, bool persistent)
{
    std::lock_guard lock(m_state->mutex);
    m_state->properties[key] = State::Property { value, persistent };
}

void AudienceTracker::setDelegate(std::weak_ptr<AudienceTrackerDelegate> delegate)
{
    std::shared_ptr<AudienceTrackerDelegate> approval;
    {
        std::lock_guard lock(m_state->mutex);
        auto current = delegate.lock();
        m_state->delegate = current ? delegate : std::weak_ptr<AudienceTrackerDelegate>();
        if (current && !m_state->visitorIdWasStored && !m_state->approvalReported) {
            m_state->approvalReported = true;
            approval = std::move(current);
        }
    }
    if (approval)
        approval->trackerNeedsFirstLaunchApproval(firstLaunchApprovalMessage);
}

void AudienceTracker::setIdentifiedVisitor(const std::string& identifier, std::optional<std::string> category)
{
    std::lock_guard lock(m_state->mutex);
    m_state->identifiedVisitor = State::IdentifiedVisitor { identifier, std::move(category) };
    m_state->persistLocked();
}

void AudienceTracker::unsetIdentifiedVisitor()
{
    std::lock_guard lock(m_state->mutex);
    m_state->identifiedVisitor.reset();
    m_state->persistLocked();
}

void AudienceTracker::setPrivacyMode(const std::string& mode, const AudiencePrivacyOptions& options)
{
    if (!knownModes.contains(mode)) {
        m_state->report([&](auto& d) { d.warningDidOccur("Unknown privacy mode: " + mode); });
        return;
    }
    std::lock_guard lock(m_state->mutex);
    State::Privacy privacy;
    privacy.mode = mode;
    // Below 1 day the mode has expired as it is set. The clock counts nanoseconds, some 290
    // years either side of 1970, so a span is cut to about 200 years either way.
    int64_t days = std::clamp<int64_t>(options.durationDays.value_or(defaultModeDays), -maximumModeDays, maximumModeDays);
    privacy.expiry = core::clock().wallNow() + std::chrono::hours(24) * days;
    if (options.consent && options.userId) {
        privacy.consent = options.consent;
        privacy.userId = options.userId;
    }
    m_state->privacy = std::move(privacy);
    m_state->persistLocked();
}

std::string AudienceTracker::privacyMode()
{
    std::lock_guard lock(m_state->mutex);
    return m_state->modeLocked();
}

void AudienceTracker::extendIncludeBuffer(const std::string& mode, const std::vector<std::string>& parameterNames)
{
    std::lock_guard lock(m_state->mutex);
    m_state->includeBuffer[mode].insert(parameterNames.begin(), parameterNames.end());
}

void AudienceTracker::extendIncludeStorage(const std::string& mode, const std::vector<std::string>& features)
{
    std::lock_guard lock(m_state->mutex);
    m_state->includeStorage[mode].insert(features.begin(), features.end());
    m_state->persistLocked();
}

void AudienceTracker::sendScreen(const AudienceHitContent& content)
{
    std::unique_lock lock(m_state->mutex);
    State::Parameters parameters;
    m_state->addCommonLocked(parameters, "screen");
    m_state->addContentLocked(parameters, content);
    m_state->addVisitorLocked(parameters);
    m_state->build(std::move(parameters), lock);
}

void AudienceTracker::sendGesture(const AudienceHitContent& content, AudienceGestureAction action)
{
    static const char* const actions[] = { "navigation", "download", "exit", "touch", "search" };
    std::unique_lock lock(m_state->mutex);
    State::Parameters parameters;
    m_state->addCommonLocked(parameters, "gesture");
    parameters.emplace_back("act", actions[static_cast<int>(action)]);
    m_state->addContentLocked(parameters, content);
    m_state->addVisitorLocked(parameters);
    m_state->build(std::move(parameters), lock);
}

void AudienceTracker::addSale(AudienceSale sale)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sales.push_back(std::move(sale));
}

void AudienceTracker::dispatch()
{
    std::unique_lock lock(m_state->mutex);
    auto sales = std::move(m_state->sales);
    m_state->sales.clear();
    for (auto& sale : sales) {
        State::Parameters parameters;
        m_state->addCommonLocked(parameters, "sale");
        parameters.emplace_back("act", audienceSaleAction(sale.kind));
        if (m_state->level2)
            parameters.emplace_back("l2", std::to_string(*m_state->level2));
        m_state->addVisitorLocked(parameters);
        Value::Map ec;
        if (sale.cart)
            ec.emplace("cart", std::move(*sale.cart));
        if (sale.product)
            ec.emplace("product", std::move(*sale.product));
        if (sale.products)
            ec.emplace("products", std::move(*sale.products));
        if (sale.shipping)
            ec.emplace("shipping", std::move(*sale.shipping));
        if (sale.payment)
            ec.emplace("payment", std::move(*sale.payment));
        if (sale.transaction)
            ec.emplace("transaction", std::move(*sale.transaction));
        parameters.emplace_back("ec", Value(std::move(ec)).toJSONString());
        m_state->build(std::move(parameters), lock);
        lock.lock();
    }
}

const std::string& AudienceTracker::visitorId() const { return m_state->visitorId; }

std::string AudienceTracker::storeDirectory() const { return m_state->store->directory(); }

void AudienceTracker::whenIdle(std::function<void()> done)
{
    m_state->queue->async([state = m_state, done = std::move(done)]() mutable {
        if (state->inFlight || !state->live.empty() || state->drainRequested)
            state->idleWaiters.push_back(std::move(done));
        else
            done();
    });
}

}
