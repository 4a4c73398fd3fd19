/*
 * Launches an audience tracker in a temporary home against a recording HTTP collector and keeps
 * every delegate callback as a Report, under a mutex, so tests can wait for reports and compare
 * them in order. SetUp points the tracker class at the collector before any launch. launch()
 * replaces both tracker and delegate. idle() and configure() block on promises that tracker
 * callbacks fulfil. hits() turns the collector's recorded /hit requests, taken from the query
 * string or a POST body, into ordered name/value pairs, and normalised() makes those pairs
 * comparable by masking the values that change per run.
 */
#pragma once

// An audience tracker in a temporary home sending to a recording collector, with its
// delegate's reports kept in order and helpers to wait for them.

#include "platform/services/AudienceTracker.h"
#include "tests/files/TempHome.h"
#include "tests/support/RecordingServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace audience_test {

namespace fs = std::filesystem;
using platform::services::AudienceTracker;

// The defaulted == compares name, message and status, so whole vectors of expected Reports work
// with EXPECT_EQ; callbacks without a status keep -1.
struct Report {
    std::string name;
    std::string message;
    int status { -1 };
    bool operator==(const Report&) const = default;
};

// Lets gtest print Reports in failure messages, e.g. buildDidEnd(0, text).
inline std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << r.name << "(" << r.status << ", " << r.message << ")";
}

// Every callback goes through add(), which takes the mutex, so reports from the tracker's threads
// land in arrival order.
class RecordingDelegate final : public platform::services::AudienceTrackerDelegate {
public:
    void trackerNeedsFirstLaunchApproval(const std::string& m) override { add({ "trackerNeedsFirstLaunchApproval", m }); }
    void buildDidEnd(int s, const std::string& m) override { add({ "buildDidEnd", m, s }); }
    void sendDidEnd(int s, const std::string& m) override { add({ "sendDidEnd", m, s }); }
    void didCallPartner(const std::string& r) override { add({ "didCallPartner", r }); }
    void warningDidOccur(const std::string& m) override { add({ "warningDidOccur", m }); }
    void saveDidEnd(const std::string& m) override { add({ "saveDidEnd", m }); }
    void errorDidOccur(const std::string& m) override { add({ "errorDidOccur", m }); }

    // Returns a copy taken under the lock, so callers can iterate while callbacks keep arriving.
    std::vector<Report> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto& r : reports())
            out.push_back(r.name);
        return out;
    }
    // Waits (real time) until `count` reports named `name` have come.
    bool waitFor(const std::string& name, size_t count = 1, std::chrono::milliseconds timeout = test_support::kHangCap)
    {
        std::unique_lock lock(m_mutex);
        // The predicate recounts the whole list on each wake, so reports that came before the call
        // count too; it returns false if the timeout passes first.
        return m_changed.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (auto& r : m_reports)
                n += r.name == name;
            return n >= count;
        });
    }
    // waitFor counts every report since the last clear, so clearing is needed before waiting for a
    // second batch with the same counts.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_reports.clear();
    }

private:
    void add(Report r)
    {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::move(r));
        // Notifies while holding the lock, waking every waitFor so each one rechecks its own name
        // and count.
        m_changed.notify_all();
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// The query of a hit request ("/hit?a=1&b=2" or a form body), names and raw values.
inline Query parseQuery(std::string_view query)
{
    Query out;
    // For "/hit?a=1&b=2" everything up to the first '?' is dropped; a form body has no '?' and is
    // used whole.
    if (auto mark = query.find('?'); mark != std::string_view::npos)
        query = query.substr(mark + 1);
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        auto pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        // Values are not percent-decoded. "a" gives ("a", ""), "a=b=c" gives ("a", "b=c"), and
        // duplicate names are kept in order.
        out.emplace_back(std::string(pair.substr(0, equals)), equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1)));
        // A trailing '&' adds nothing: for "a=1&", start becomes 4, which equals the size, so the
        // loop ends. An empty segment such as "&&" gives ("", "").
        start = end + 1;
    }
    return out;
}

inline std::vector<std::string> namesOf(const Query& query)
{
    std::vector<std::string> out;
    for (auto& [name, value] : query)
        out.push_back(name);
    return out;
}

inline std::string valueOf(const Query& query, const std::string& name)
{
    for (auto& [n, v] : query) {
        if (n == name)
            return v;
    }
    // The marker tells a missing name apart from an empty value; only the first match is returned.
    return "<absent>";
}

// hid and ts vary: checked by form, then replaced with fixed marks.
inline Query normalised(Query query)
{
    // Only lowercase hex in the 8-4-4-4-12 layout matches, and regex_match needs the whole value
    // to fit.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex digits("[0-9]{13}");
    for (auto& [name, value] : query) {
        if (name == "hid") {
            EXPECT_TRUE(std::regex_match(value, uuid)) << value;
            value = "HID";
        } else if (name == "ts") {
            // A value of the wrong form fails the expectation but is still replaced, so the later
            // whole-query comparison reports only the real difference.
            EXPECT_TRUE(std::regex_match(value, digits)) << value;
            value = "TS";
        } else if (name == "vid" && std::regex_match(value, uuid)) {
            value = "VID";
        }
    }
    return query;
}

class AudienceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = std::make_unique<test_support::TempHome>();
        collector = std::make_unique<test_support::RecordingServer>();
        // The status is read again on every request, so a test can change collectorStatus between
        // sends.
        collector->setHandler("/hit", [this](const test_support::RecordedRequest&) {
            test_support::RecordedResponse response;
            response.status = collectorStatus.load();
            response.body = "";
            return response;
        });
        // Set before any launch so AudienceTracker::make() picks it up; TearDown clears it again.
        AudienceTracker::setInitialCollectorURL(collector->baseUrl());
    }

    void TearDown() override
    {
        // The tracker goes first, before the collector it sends to and the home it stores in are
        // destroyed.
        tracker.reset();
        AudienceTracker::setInitialCollectorURL("");
        collector.reset();
        home.reset();
    }

    // A tracker on the home, as a fresh launch makes it, with the delegate set.
    std::shared_ptr<AudienceTracker> launch()
    {
        // The old tracker is released before a new one is made, so a relaunch never has two
        // trackers on one home.
        tracker.reset();
        delegate = std::make_shared<RecordingDelegate>();
        tracker = AudienceTracker::make();
        tracker->setDelegate(delegate);
        return tracker;
    }

    // Waits until the tracker has sent, stored or dropped everything built so far.
    void idle()
    {
        // The promise is shared with the callback, so it stays alive if the tracker settles after
        // a timed-out wait has returned.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        tracker->whenIdle([done] { done->set_value(); });
        ASSERT_EQ(future.wait_for(test_support::kHangCap), std::future_status::ready) << "the tracker did not settle";
    }

    bool configure(const std::string& key, const std::string& value)
    {
        auto done = std::make_shared<std::promise<bool>>();
        auto future = done->get_future();
        tracker->setConfig(key, value, false, [done](bool ok) { done->set_value(ok); });
        // Blocks with no timeout until the tracker answers.
        return future.get();
    }

    std::vector<Query> hits() const
    {
        std::vector<Query> out;
        // Requests arrive in collector order; POST hits are read from the form body, GET hits from
        // the target.
        for (auto& request : collector->requests()) {
            if (request.target.starts_with("/hit"))
                out.push_back(parseQuery(request.method == "POST" ? request.body : request.target));
        }
        return out;
    }

    std::vector<std::string> storedFiles() const
    {
        std::vector<std::string> names;
        // The store directory can be missing before anything is saved, and directory_iterator
        // would throw on it.
        if (!fs::exists(tracker->storeDirectory()))
            return names;
        for (auto& entry : fs::directory_iterator(tracker->storeDirectory()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<test_support::TempHome> home;
    std::unique_ptr<test_support::RecordingServer> collector;
    std::atomic<int> collectorStatus { 204 };
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<AudienceTracker> tracker;
};

}
