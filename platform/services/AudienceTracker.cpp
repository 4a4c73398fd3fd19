/*
 * Implements the audience tracker: public calls take State's mutex to read or change the shared
 * settings, privacy mode, properties and visitor identity, and the privacy-related parts are
 * written to user defaults. sendScreen, sendGesture and dispatch stamp and build a hit under the
 * lock and give it a build number, report the build to the delegate with the lock released, and
 * then hand the hit to the sender, which sends in number order. State is also the sender's host:
 * it supplies the settings, refilters stored hits and returns the delegate. make runs start, which
 * creates the serial queue, loads defaults, makes the sender and drains the store each time the
 * app returns to the foreground.
 */
#include "platform/services/AudienceTracker.h"

#include "platform/services/AudienceHits.h"
#include "platform/services/AudiencePrivacy.h"
#include "platform/services/AudienceSender.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/UserDefaults.h"
#include "platform/files/Uuid.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

namespace platform::services {

using files::PropertyValue;
using files::UserDefaults;

// The limits the tracker publishes must equal those the hit builder enforces.
static_assert(AudienceTracker::maximumGetQuery == audienceMaximumGetQuery);
static_assert(AudienceTracker::maximumHitSize == audienceMaximumHitSize);

namespace {

// Keys in the standard user defaults.
constexpr const char* visitorIdKey = "audience.visitorId";
constexpr const char* privacyKey = "audience.privacy";
constexpr const char* identifiedVisitorKey = "audience.identifiedVisitor";
constexpr const char* userIdKey = "audience.userId";

std::string lowerUuid() { return core::toLower(files::makeUuidString()); }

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
    // The whole URL is scanned, scheme included, for control characters, space, DEL, '?' and '#'.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#')
            return false;
    }
    return true;
}

// One shared tracker, guarded by defaultMutex.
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

// Read only by start, so a change here affects only trackers made after it.
std::string& initialCollector()
{
    static std::string url;
    return url;
}

}

std::string audiencePercentEncode(std::string_view text) { return core::percentEncode(text); }

// Everything the public methods share, under `mutex`; the sender reads it as its host.
struct AudienceTracker::State final : AudienceSender::Host {
    struct IdentifiedVisitor {
        std::string identifier;
        std::optional<std::string> category;
    };
    struct Property {
        std::string value;
        bool persistent { false };
    };
    // The defaults, mode "none" with no consent or user id, are what an expired mode falls back
    // to.
    struct Privacy {
        std::string mode { "none" };
        core::WallTime expiry {};
        std::optional<bool> consent;
        std::optional<std::string> userId;
    };
    // A hit fixed and reported as built, for the sender.
    struct BuiltHit {
        uint64_t number { 0 };
        std::string query;
    };

    mutable std::mutex mutex;
    AudienceSender::Settings settings;
    std::optional<std::string> site;
    // The text last accepted for each key, as config returns it; start seeds it with the defaults.
    std::map<std::string, std::string, std::less<>> configTexts;

    std::optional<int32_t> level2;
    std::map<std::string, Property, std::less<>> properties;
    std::optional<IdentifiedVisitor> identifiedVisitor;
    Privacy privacy;
    AudienceModeExtensions includeBuffer;
    AudienceModeExtensions includeStorage;
    std::vector<AudienceSale> sales;
    std::weak_ptr<AudienceTrackerDelegate> delegateTarget;
    std::string visitorId;
    // False on a first launch, when load had to make a new identifier; this decides whether
    // first-launch approval is asked for.
    bool visitorIdWasStored { false };
    // The first-launch approval is asked for once per launch, not on every new delegate.
    bool approvalReported { false };
    // Build order: numbered under `mutex` when built, sent in that order.
    uint64_t nextBuildNumber { 0 };

    std::shared_ptr<core::Queue> queue;
    uint64_t foregroundObserver { 0 };

    // The sender's host, on the tracker's queue.
    AudienceSender::Settings sendSettings() const override
    {
        // The settings are copied under the lock, so the sender gets a consistent snapshot.
        std::lock_guard lock(mutex);
        return settings;
    }
    std::string refilterStoredHit(std::string_view stored) override
    {
        std::lock_guard lock(mutex);
        // Going through modeLocked means a mode that has expired is reset before the stored hit is
        // filtered.
        return audienceRefilteredQuery(stored, modeLocked(), includeBuffer);
    }
    std::shared_ptr<AudienceTrackerDelegate> delegate() const override
    {
        std::lock_guard lock(mutex);
        return delegateTarget.lock();
    }
    template<typename F>
    void report(F&& call) const
    {
        // delegate() has released the lock by the time call runs, so the delegate runs without the
        // tracker's mutex held.
        if (auto target = delegate())
            call(*target);
    }

    // Privacy; with the lock held.
    const std::string& modeLocked()
    {
        // An expired mode resets the whole Privacy, consent and user id included, and persists the
        // result, so even reading the mode can write to defaults.
        if (privacy.mode != "none" && core::clock().wallNow() >= privacy.expiry) {
            privacy = Privacy {};
            persistLocked();
        }
        return privacy.mode;
    }
    // Reads privacy.mode directly, without the expiry check that modeLocked makes.
    bool storesLocked(std::string_view feature) const { return audienceModeStores(privacy.mode, feature, includeStorage); }
    void persistLocked()
    {
        auto& defaults = UserDefaults::standard();
        PropertyValue::Map record;
        record.emplace("mode", privacy.mode);
        record.emplace("expiry", PropertyValue::Date { std::chrono::duration<double>(privacy.expiry.time_since_epoch()).count() });
        if (privacy.consent)
            record.emplace("consent", *privacy.consent);
        (void)defaults.set(privacyKey, std::move(record));
        // The user id and identified visitor stay on disk only while the current mode stores that
        // feature; otherwise they are removed, so a stricter mode erases them.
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
        // An empty stored identifier counts as absent; a new lowercase UUID replaces it and is
        // saved.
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
            // The record is ignored unless its mode is known and it has an expiry date, which
            // leaves the default mode "none".
            if (mode != map.end() && mode->second.asString() && isAudiencePrivacyMode(*mode->second.asString()) && expiry != map.end()
                && expiry->second.asDate()) {
                privacy.mode = *mode->second.asString();
                privacy.expiry = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
                    std::chrono::duration<double>(expiry->second.asDate()->secondsSince1970)));
                if (auto consent = map.find("consent"); consent != map.end() && consent->second.asBool())
                    privacy.consent = *consent->second.asBool();
            }
        }
        // Consent and user id are kept only together: a stored user id without consent is not
        // loaded, and consent without a stored user id is cleared.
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

    // Building; with the lock held.
    AudienceHitStamp stampLocked() const
    {
        // Each hit gets a fresh lowercase UUID and the current milliseconds.
        return AudienceHitStamp { site, lowerUuid(), millisecondsSince1970(core::clock().wallNow()) };
    }
    // Properties that are not persistent go with this hit only.
    AudienceVisitor visitorLocked()
    {
        AudienceVisitor visitor;
        visitor.mode = modeLocked();
        visitor.visitorId = visitorId;
        if (identifiedVisitor) {
            visitor.identifiedVisitor = identifiedVisitor->identifier;
            visitor.identifiedCategory = identifiedVisitor->category;
        }
        visitor.userId = privacy.userId;
        visitor.consent = privacy.consent;
        // Properties that are not persistent are copied into this hit and erased; erase returns
        // the next iterator, which keeps the loop valid.
        for (auto it = properties.begin(); it != properties.end();) {
            visitor.properties.emplace_back(it->first, it->second.value);
            it = it->second.persistent ? std::next(it) : properties.erase(it);
        }
        return visitor;
    }

    // Fixes a hit by the mode in force and reports its build, before the sender gets it so
    // that its build comes before any report of its sending. Leaves the lock unlocked.
    std::optional<BuiltHit> build(const AudienceParameters& parameters, std::unique_lock<std::mutex>& lock)
    {
        std::string query = audienceFilteredQuery(parameters, modeLocked(), includeBuffer);
        std::string message = audienceHitMessage(settings.collectorURL, query);
        auto target = delegateTarget.lock();
        // A hit that is too large takes no number, so the numbers stay unbroken and the sender
        // never waits on one that will not arrive.
        if (query.size() > audienceMaximumHitSize) {
            lock.unlock();
            if (target) {
                target->buildDidEnd(0, message);
                target->errorDidOccur("Hit too large");
            }
            return std::nullopt;
        }
        // Numbering under the lock makes number order match build order across threads.
        uint64_t number = nextBuildNumber++;
        // The lock is released before the delegate is called, so the delegate may call back into
        // the tracker.
        lock.unlock();
        if (target)
            target->buildDidEnd(1, message);
        return BuiltHit { number, std::move(query) };
    }
};

std::shared_ptr<AudienceTracker> AudienceTracker::defaultTracker()
{
    // Made on the first call; the lock makes concurrent first calls share one instance.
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
    // old is declared before the lock, so it is destroyed after the lock is released, and the
    // tracker's destructor runs outside defaultMutex.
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
    // The queue must exist before the sender and the foreground observer, which both use it.
    state.queue = core::makeSerialQueue("com.nuvarel.audience");
    {
        std::lock_guard lock(state.mutex);
        std::string collector;
        {
            std::lock_guard initial(initialCollectorMutex());
            collector = initialCollector();
        }
        // An initial URL that fails the check is ignored, which leaves both the collector setting
        // and its config text empty.
        if (isCollectorLikeURL(collector)) {
            state.settings.collectorURL = collector;
            state.configTexts["collectorURL"] = collector;
        }
        // These texts match the Settings defaults: true, 10 and 1000.
        state.configTexts["storeUnsentHits"] = "true";
        state.configTexts["sendTimeout"] = "10";
        state.configTexts["maxStoredHits"] = "1000";
        state.load();
    }
    m_sender = AudienceSender::make(state.queue, files::Container::applicationSupportDir() + "/audience", m_state);
    state.foregroundObserver = core::NotificationCenter::defaultCenter().addObserver(ui::ApplicationWillEnterForegroundNotification,
        state.queue, [weak = std::weak_ptr<AudienceSender>(m_sender)](const core::Notification&) {
            if (auto sender = weak.lock())
                sender->drainStore();
        });
}

AudienceTracker::~AudienceTracker()
{
    // The observer is removed before the sender is invalidated, so no drain is queued for a sender
    // that is shutting down.
    core::NotificationCenter::defaultCenter().removeObserver(m_state->foregroundObserver);
    if (m_sender)
        m_sender->invalidate();
}

void AudienceTracker::setConfig(const std::string& key, const std::string& value, bool, std::function<void(bool)> completion)
{
    // Running on the tracker's queue orders configuration changes with the sender's work;
    // completion also runs on that queue.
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
                    state->settings.collectorURL = value;
                else
                    invalid();
            } else if (key == "site") {
                state->site = value;
            } else if (key == "partnerURL") {
                // An empty value is accepted and clears the partner URL.
                if (value.empty() || isCollectorLikeURL(value))
                    state->settings.partnerURL = value;
                else
                    invalid();
            } else if (key == "storeUnsentHits") {
                if (value == "true" || value == "false")
                    state->settings.storeUnsentHits = value == "true";
                else
                    invalid();
            } else if (key == "sendTimeout") {
                double seconds = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
                // For example, "2.5" is accepted, while "0", "3601", "inf" and "10s" (with text
                // left over) are rejected.
                if (error == std::errc() && end == value.data() + value.size() && std::isfinite(seconds) && seconds > 0 && seconds <= 3600)
                    state->settings.sendTimeout = seconds;
                else
                    invalid();
            } else if (key == "maxStoredHits") {
                int64_t count = 0;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
                // Zero is accepted here.
                if (error == std::errc() && end == value.data() + value.size() && count >= 0)
                    state->settings.maxStoredHits = count;
                else
                    invalid();
            } else {
                applied = false;
                warning = "Unknown configuration key: " + key + " = " + value;
            }
            // Only accepted values are recorded, so config keeps returning the last valid text.
            if (applied)
                state->configTexts[key] = value;
        }
        // The warning goes out after the lock is released.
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
    // An unknown or never-set key gives an empty string.
    return found == m_state->configTexts.end() ? std::string() : found->second;
}

void AudienceTracker::setLevel2(int32_t level2)
{
    std::lock_guard lock(m_state->mutex);
    // A negative value clears level2, so it is left out of later hits.
    if (level2 < 0)
        m_state->level2.reset();
    else
        m_state->level2 = level2;
}

void AudienceTracker::setProp(const std::string& key, const std::string& value, bool persistent)
{
    std::lock_guard lock(m_state->mutex);
    // Replaces both the earlier value and its persistent flag.
    m_state->properties[key] = State::Property { value, persistent };
}

void AudienceTracker::setDelegate(std::weak_ptr<AudienceTrackerDelegate> delegate)
{
    std::shared_ptr<AudienceTrackerDelegate> approval;
    {
        std::lock_guard lock(m_state->mutex);
        auto current = delegate.lock();
        // A delegate that is already gone is stored as empty.
        m_state->delegateTarget = current ? delegate : std::weak_ptr<AudienceTrackerDelegate>();
        // Approval is asked for once per launch, only when the visitor id was newly made, and only
        // of the first live delegate; the call is made outside the lock.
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
    // report takes the mutex itself, so it runs before the lock is taken here; an unknown mode
    // leaves privacy unchanged.
    if (!isAudiencePrivacyMode(mode)) {
        m_state->report([&](auto& d) { d.warningDidOccur("Unknown privacy mode: " + mode); });
        return;
    }
    std::lock_guard lock(m_state->mutex);
    State::Privacy privacy;
    privacy.mode = mode;
    // Below 1 day the mode has expired as it is set. The clock counts nanoseconds, some 290
    // years either side of 1970, so a span is cut to about 200 years either way.
    int64_t days = std::clamp<int64_t>(options.durationDays.value_or(defaultModeDays), -maximumModeDays, maximumModeDays);
    // For example, durationDays 0 sets the expiry to now, so the next read of the mode resets it
    // to "none".
    privacy.expiry = core::clock().wallNow() + std::chrono::hours(24) * days;
    // Consent and user id are set only as a pair; otherwise both end up absent, dropping any
    // earlier ones.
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
    // This may reset and persist a mode that has expired.
    return m_state->modeLocked();
}

void AudienceTracker::extendIncludeBuffer(const std::string& mode, const std::vector<std::string>& parameterNames)
{
    std::lock_guard lock(m_state->mutex);
    // Names are only ever added to a mode's set; nothing here removes them.
    m_state->includeBuffer[mode].insert(parameterNames.begin(), parameterNames.end());
}

void AudienceTracker::extendIncludeStorage(const std::string& mode, const std::vector<std::string>& features)
{
    std::lock_guard lock(m_state->mutex);
    m_state->includeStorage[mode].insert(features.begin(), features.end());
    // Persisted again because the added storage features can change what persistLocked keeps.
    m_state->persistLocked();
}

void AudienceTracker::sendScreen(const AudienceHitContent& content)
{
    std::unique_lock lock(m_state->mutex);
    // Stamp, visitor and build all happen in one lock hold; visitorLocked also uses up the
    // properties that are not persistent.
    auto stamp = m_state->stampLocked();
    auto visitor = m_state->visitorLocked();
    // build leaves the lock released, so enqueue runs outside the mutex.
    if (auto hit = m_state->build(audienceScreenParameters(stamp, content, m_state->level2, visitor), lock))
        m_sender->enqueue(hit->number, std::move(hit->query));
}

void AudienceTracker::sendGesture(const AudienceHitContent& content, AudienceGestureAction action)
{
    std::unique_lock lock(m_state->mutex);
    auto stamp = m_state->stampLocked();
    auto visitor = m_state->visitorLocked();
    if (auto hit = m_state->build(audienceGestureParameters(stamp, content, action, m_state->level2, visitor), lock))
        m_sender->enqueue(hit->number, std::move(hit->query));
}

void AudienceTracker::addSale(AudienceSale sale)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sales.push_back(std::move(sale));
}

void AudienceTracker::dispatch()
{
    std::unique_lock lock(m_state->mutex);
    // Moving the sales out means any added during dispatch wait for the next dispatch; clear puts
    // the moved-from vector into a known empty state.
    auto sales = std::move(m_state->sales);
    m_state->sales.clear();
    for (const auto& sale : sales) {
        auto stamp = m_state->stampLocked();
        auto visitor = m_state->visitorLocked();
        if (auto hit = m_state->build(audienceSaleParameters(stamp, sale, m_state->level2, visitor), lock))
            m_sender->enqueue(hit->number, std::move(hit->query));
        // build always returns with the lock released, so it is taken again for the next sale; the
        // last one is released on return. Non-persistent properties go only with the first sale's
        // hit.
        lock.lock();
    }
}

// Set once by load in start and returned without the lock.
const std::string& AudienceTracker::visitorId() const { return m_state->visitorId; }

std::string AudienceTracker::storeDirectory() const { return m_sender->storeDirectory(); }

void AudienceTracker::whenIdle(std::function<void()> done) { m_sender->whenIdle(std::move(done)); }

}
