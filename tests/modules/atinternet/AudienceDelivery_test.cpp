// The audience client's sending: outcomes and their reports, the offline store (order, cap,
// mode, relaunch, retries), the form POST, the partner call.

#include "AudienceTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/ui/Application.h"

#include <fstream>
#include <set>
#include <sstream>

namespace audience_test {
namespace {

using platform::services::AudienceHitContent;

using AudienceDelivery = AudienceTest;

// Runs the tracker from the shared fixture against a recording collector or a fault server, and
// checks three things for each scenario: the ordered delegate reports and their messages, the
// files left in the tracker's store directory, and the requests the collector saw. Looping tests
// give each case a fresh TempHome before launch(), so files or ids left by one case are not
// counted in the next. Every send is followed by idle() before anything is read. A stored hit is
// made to go again by a relaunch and foreground(), by a new hit, or by advancing a
// ScopedVirtualClock. collectorStatus or setHandler decides each answer.
AudienceHitContent named(std::string name)
{
    AudienceHitContent content;
    content.name = std::move(name);
    return content;
}

// Reads the whole file as bytes so it can be compared exactly with a request target; a path that
// cannot be opened yields an empty string rather than an exception.
std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

// Posting the enter-foreground notification is how these tests make the tracker send what waits in
// its store after a relaunch, a mode change or a new collector URL.
void foreground()
{
    platform::core::NotificationCenter::defaultCenter().post(platform::ui::ApplicationWillEnterForegroundNotification);
}

TEST_F(AudienceDelivery, CollectorAnswersGiveTheirReports)
{
    // One row per collector status: the report names in order, the error text of the third report
    // (empty for a 2xx), and how many files the store must hold afterwards. In these rows 408, 429
    // and 503 are kept for later and 404 is dropped.
    struct Case {
        int status;
        std::vector<std::string> reports;
        std::string error;
        size_t stored;
    };
    const std::vector<Case> cases = {
        { 204, { "buildDidEnd", "sendDidEnd" }, "", 0 },
        { 200, { "buildDidEnd", "sendDidEnd" }, "", 0 },
        { 404, { "buildDidEnd", "sendDidEnd", "errorDidOccur" }, "Collector answered HTTP 404", 0 },
        { 408, { "buildDidEnd", "sendDidEnd", "errorDidOccur", "saveDidEnd" }, "Collector answered HTTP 408", 1 },
        { 429, { "buildDidEnd", "sendDidEnd", "errorDidOccur", "saveDidEnd" }, "Collector answered HTTP 429", 1 },
        { 503, { "buildDidEnd", "sendDidEnd", "errorDidOccur", "saveDidEnd" }, "Collector answered HTTP 503", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        home = std::make_unique<test_support::TempHome>();
        collectorStatus = c.status;
        launch();
        // Dropping the reports made by launch() makes buildDidEnd the first name, so index 0 is
        // the build, 1 the send, 2 the error and 3 the save.
        delegate->clear();
        tracker->sendScreen(named("a"));
        idle();
        auto reports = delegate->reports();
        EXPECT_EQ(delegate->names(), c.reports);
        ASSERT_GE(reports.size(), 2u);
        // sendDidEnd has status 1 only for an accepted hit, and it repeats the build message, so
        // both reports describe the same hit.
        EXPECT_EQ(reports[1].status, c.error.empty() ? 1 : 0);
        EXPECT_EQ(reports[1].message, reports[0].message);
        if (!c.error.empty()) {
            EXPECT_EQ(reports[2].message, c.error);
        }
        if (c.stored) {
            EXPECT_EQ(reports[3].message, reports[0].message);
        }
        auto files = storedFiles();
        ASSERT_EQ(files.size(), c.stored);
        if (c.stored) {
            struct stat info {};
            ASSERT_EQ(::stat((fs::path(tracker->storeDirectory()) / files[0]).c_str(), &info), 0);
            // Masking with 0777 keeps only the permission bits, so the stored file must be
            // readable and writable by its owner alone.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            // The file holds the bare query. The collector's target starts with "/hit?", which is
            // five characters, so substr(5) of "/hit?v=1&..." is what must be on disk.
            EXPECT_EQ(readFile(fs::path(tracker->storeDirectory()) / files[0]), collector->requests().back().target.substr(5));
        }
    }
}

TEST_F(AudienceDelivery, ADroppedConnectionOrASlowAnswerStoresTheHit)
{
    struct Case {
        std::string label;
        test_support::Fault fault;
    };
    // Neither fault gives the tracker an HTTP status, so the error text checked below must not
    // start with "Collector answered", unlike the status rows above.
    test_support::Fault dropped;
    dropped.kind = test_support::FaultKind::Raw;
    dropped.raw = "";
    test_support::Fault stalled;
    stalled.kind = test_support::FaultKind::Stall;
    for (const auto& c : { Case { "dropped", dropped }, Case { "too slow", stalled } }) {
        SCOPED_TRACE(c.label);
        home = std::make_unique<test_support::TempHome>();
        test_support::FaultServer server;
        server.setDefaultFault(c.fault);
        launch();
        ASSERT_TRUE(configure("collectorURL", server.baseUrl()));
        // Half a second keeps the stalled case short. The URL is set after launch(), so this
        // tracker sends to the fault server instead of the fixture's collector.
        ASSERT_TRUE(configure("sendTimeout", "0.5"));
        delegate->clear();
        tracker->sendScreen(named("a"));
        idle();
        EXPECT_EQ(delegate->names(), (std::vector<std::string> { "buildDidEnd", "sendDidEnd", "errorDidOccur", "saveDidEnd" }));
        auto reports = delegate->reports();
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_EQ(reports[1].status, 0);
        EXPECT_FALSE(reports[2].message.empty());
        EXPECT_FALSE(reports[2].message.starts_with("Collector answered")) << reports[2].message;
        EXPECT_EQ(storedFiles().size(), 1u);
        // Releasing the tracker here makes it go before server, which is destroyed at the end of
        // the loop body.
        tracker.reset();
    }
}

// Hits go one at a time in build order; an accepted one is never written to the store (its
// folder is not even made), a refused one is stored and goes again after the live ones.
TEST_F(AudienceDelivery, OnlyRefusedHitsAreStoredAndTheyGoAgainAfterTheLiveOnes)
{
    struct Case {
        std::string label;
        // Names in refusedOnce get 503 on their first request and 204 afterwards. sent lists every
        // name in arrival order, with retries included.
        std::set<std::string> refusedOnce;
        std::vector<std::string> sent; // in the collector's order
    };
    const std::vector<Case> cases = {
        { "all accepted", {}, { "h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7" } },
        { "two refused", { "h2", "h5" }, { "h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h2", "h5" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        home = std::make_unique<test_support::TempHome>();
        collector->clear();
        // The set and its mutex sit in shared_ptrs so that the handler's copy keeps them. erase
        // returns 1 only the first time a name is seen, so h2 is refused once and its retry is
        // accepted.
        auto refused = std::make_shared<std::set<std::string>>(c.refusedOnce);
        auto refusedMutex = std::make_shared<std::mutex>();
        collector->setHandler("/hit", [refused, refusedMutex](const test_support::RecordedRequest& request) {
            test_support::RecordedResponse response;
            response.status = 204;
            std::lock_guard lock(*refusedMutex);
            if (refused->erase(valueOf(parseQuery(request.target), "name")))
                response.status = 503;
            return response;
        });
        launch();
        std::promise<void> gate;
        // held is a shared_future, so the lambda stays copyable; set_value below releases the
        // callback blocked on it.
        std::shared_future<void> held = gate.get_future().share();
        // Every hit is queued before the first goes, so the refused ones wait for the live ones.
        tracker->whenIdle([held] { held.wait(); });
        for (size_t i = 0; i < 8; ++i)
            tracker->sendScreen(named("h" + std::to_string(i)));
        gate.set_value();
        // The two-refused case waits for 10 sendDidEnd, which are 8 first tries plus 2 retries.
        ASSERT_TRUE(delegate->waitFor("sendDidEnd", c.sent.size()));
        idle();
        std::vector<std::string> sent;
        for (const auto& hit : hits())
            sent.push_back(valueOf(hit, "name"));
        EXPECT_EQ(sent, c.sent);
        auto reports = delegate->reports();
        // Each refusal is saved once and each retry succeeds, so the store ends empty either way.
        EXPECT_EQ(size_t(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.name == "saveDidEnd"; })),
            c.refusedOnce.size());
        EXPECT_TRUE(storedFiles().empty());
        if (c.refusedOnce.empty()) {
            EXPECT_FALSE(fs::exists(tracker->storeDirectory())) << "an accepted hit is never written";
        }
        tracker.reset();
    }
}

TEST_F(AudienceDelivery, StoredHitsGoOldestFirstAfterARelaunch)
{
    // Three refused hits are stored. The second launch() with status 204, plus a foreground, must
    // send them oldest first.
    collectorStatus = 503;
    launch();
    for (auto name : { "a", "b", "c" })
        tracker->sendScreen(named(name));
    idle();
    ASSERT_EQ(storedFiles().size(), 3u);
    collector->clear();
    collectorStatus = 204;

    launch();
    foreground();
    ASSERT_TRUE(delegate->waitFor("sendDidEnd", 3));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(valueOf(sent[0], "name"), "a");
    EXPECT_EQ(valueOf(sent[1], "name"), "b");
    EXPECT_EQ(valueOf(sent[2], "name"), "c");
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, ASuccessEmptiesTheStoreAfterTheLiveHits)
{
    // "old" is refused and stored. "new" then goes live and the stored "old" follows it, so the
    // collector sees old, new, old.
    collectorStatus = 503;
    launch();
    tracker->sendScreen(named("old"));
    idle();
    collectorStatus = 204;
    tracker->sendScreen(named("new"));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(valueOf(sent[1], "name"), "new");
    EXPECT_EQ(valueOf(sent[2], "name"), "old");
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, TheStoreKeepsTheNewestUpToItsCap)
{
    collectorStatus = 503;
    launch();
    // With a cap of 2 and three refused hits, a is dropped when c is saved, which gives exactly
    // one warning. The store files are expected in the order b, c.
    ASSERT_TRUE(configure("maxStoredHits", "2"));
    for (auto name : { "a", "b", "c" })
        tracker->sendScreen(named(name));
    idle();
    auto files = storedFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(readFile(fs::path(tracker->storeDirectory()) / files[0]).find("name=b"), std::string::npos);
    EXPECT_NE(readFile(fs::path(tracker->storeDirectory()) / files[1]).find("name=c"), std::string::npos);
    auto reports = delegate->reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), Report { "warningDidOccur", "Offline store full: oldest hit dropped" }), 1);
}

TEST_F(AudienceDelivery, NothingIsStoredWhenStoringIsOff)
{
    collectorStatus = 503;
    launch();
    // With storing off, the refused hit ends at errorDidOccur and no saveDidEnd follows.
    ASSERT_TRUE(configure("storeUnsentHits", "false"));
    tracker->sendScreen(named("a"));
    idle();
    EXPECT_EQ(delegate->names().back(), "errorDidOccur");
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, StoredHitsAreFilteredByTheModeInForceWhenSent)
{
    collectorStatus = 503;
    launch();
    // The hit is stored while optIn lets ivid through. Before the resend the mode becomes optOut,
    // and the resend is filtered by that mode, leaving six names with vid rewritten. Two
    // sendDidEnd are awaited: the refused first try and the resend.
    tracker->setPrivacyMode("optIn");
    tracker->setIdentifiedVisitor("iv");
    tracker->sendScreen(named("a"));
    idle();
    collector->clear();
    collectorStatus = 204;
    tracker->setPrivacyMode("optOut");
    foreground();
    ASSERT_TRUE(delegate->waitFor("sendDidEnd", 2));
    idle();
    auto sent = hits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(namesOf(sent[0]), (std::vector<std::string> { "v", "hid", "ts", "t", "vid", "pm" }));
    EXPECT_EQ(valueOf(sent[0], "vid"), "opt-out");
}

TEST_F(AudienceDelivery, RetriesBackOffFromFiveSeconds)
{
    platform::core::ScopedVirtualClock clock;
    collectorStatus = 503;
    launch();
    tracker->sendScreen(named("a"));
    idle();
    ASSERT_EQ(collector->requestCount(), 1u);
    // Each pair is the seconds to advance and the requests expected after that. At 4 s there is
    // still 1 request, and the retry comes at 5 s. Then 9 s give 2, and at 10 s there are 3. Then
    // 19 s give 3, and at 20 s there are 4, so the wait doubles from 5 s.
    const std::vector<std::pair<int, size_t>> steps = {
        { 4, 1 }, { 1, 2 },   // 5 s
        { 9, 2 }, { 1, 3 },   // then 10 s
        { 19, 3 }, { 1, 4 },  // then 20 s
    };
    for (auto [seconds, requests] : steps) {
        clock->advance(std::chrono::seconds(seconds));
        idle();
        EXPECT_EQ(collector->requestCount(), requests) << "after " << seconds << " s more";
    }
    collectorStatus = 204;
    // After 40 s more, the fifth try is answered 204. It empties the store and ends with a
    // successful sendDidEnd.
    clock->advance(std::chrono::seconds(40));
    idle();
    EXPECT_EQ(collector->requestCount(), 5u);
    EXPECT_TRUE(storedFiles().empty());
    EXPECT_EQ(delegate->reports().back().name, "sendDidEnd");
    EXPECT_EQ(delegate->reports().back().status, 1);
}

TEST_F(AudienceDelivery, ANotFoundDropsAStoredHit)
{
    collectorStatus = 503;
    launch();
    tracker->sendScreen(named("a"));
    idle();
    // A stored hit answered 404 on its resend is removed, not kept for another try.
    collectorStatus = 404;
    foreground();
    ASSERT_TRUE(delegate->waitFor("sendDidEnd", 2));
    idle();
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, WithoutACollectorHitsWaitInTheStore)
{
    // With no collector, the build message has no base URL and starts at "/hit?v=1&". The hit is
    // saved without any sendDidEnd, and setting the URL followed by a foreground sends it. The
    // approval report stays because the delegate is not cleared.
    AudienceTracker::setInitialCollectorURL("");
    launch();
    tracker->sendScreen(named("a"));
    idle();
    EXPECT_EQ(delegate->names(), (std::vector<std::string> { "trackerNeedsFirstLaunchApproval", "buildDidEnd", "saveDidEnd" }));
    EXPECT_TRUE(delegate->reports()[1].message.starts_with("/hit?v=1&"));
    ASSERT_EQ(storedFiles().size(), 1u);
    ASSERT_TRUE(configure("collectorURL", collector->baseUrl()));
    foreground();
    ASSERT_TRUE(delegate->waitFor("sendDidEnd"));
    idle();
    EXPECT_EQ(hits().size(), 1u);
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, WithoutACollectorOrStoreAHitIsReportedLost)
{
    // With no collector and storing off, the hit has nowhere to go and ends with the "No collector
    // configured" error.
    AudienceTracker::setInitialCollectorURL("");
    launch();
    ASSERT_TRUE(configure("storeUnsentHits", "false"));
    tracker->sendScreen(named("a"));
    idle();
    EXPECT_EQ(delegate->names(), (std::vector<std::string> { "trackerNeedsFirstLaunchApproval", "buildDidEnd", "errorDidOccur" }));
    EXPECT_EQ(delegate->reports().back().message, "No collector configured");
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(AudienceDelivery, LongHitsArePostedAndHugeOnesNotBuilt)
{
    launch();
    // A 9000-character value is too long for a GET query, so the hit is posted to /hit with the
    // query as a form body.
    std::string longName(9000, 'x');
    tracker->sendScreen(named(longName));
    idle();
    auto requests = collector->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/hit");
    EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    EXPECT_EQ(valueOf(parseQuery(requests[0].body), "name"), longName);

    // Just within 8 KiB of query is still a GET.
    delegate->clear();
    collector->clear();
    tracker->sendScreen(named(std::string(7900, 'y')));
    idle();
    ASSERT_EQ(collector->requests().size(), 1u);
    EXPECT_EQ(collector->requests()[0].method, "GET");

    delegate->clear();
    collector->clear();
    // A 1 MiB name is refused when built: buildDidEnd has status 0 and is followed by "Hit too
    // large", and no request is made.
    tracker->sendScreen(named(std::string(1024 * 1024, 'z')));
    idle();
    EXPECT_EQ(delegate->names(), (std::vector<std::string> { "buildDidEnd", "errorDidOccur" }));
    EXPECT_EQ(delegate->reports()[0].status, 0);
    EXPECT_EQ(delegate->reports()[1].message, "Hit too large");
    EXPECT_EQ(collector->requestCount(), 0u);
}

TEST_F(AudienceDelivery, APartnerIsCalledAfterEachAcceptedHit)
{
    // The partner answers with 5000 bytes, and the didCallPartner report must carry only the first
    // 4096.
    collector->setHandler("/partner", [](const test_support::RecordedRequest&) {
        test_support::RecordedResponse response;
        response.body = std::string(5000, 'p');
        return response;
    });
    launch();
    ASSERT_TRUE(configure("partnerURL", collector->url("/partner")));
    tracker->sendScreen(named("a"));
    ASSERT_TRUE(delegate->waitFor("didCallPartner"));
    idle();
    auto requests = collector->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The partner call carries the accepted hit's hid, read from the first request's query.
    EXPECT_EQ(requests[1].target, "/partner?hid=" + valueOf(parseQuery(requests[0].target), "hid"));
    EXPECT_EQ(delegate->reports().back(), (Report { "didCallPartner", std::string(4096, 'p') }));

    collectorStatus = 404;
    tracker->sendScreen(named("b"));
    idle();
    // The count goes from two to three: the earlier hit and its partner call, plus the refused
    // hit.
    EXPECT_EQ(collector->requestCount(), 3u); // no partner call for a refused hit
}

}
}
