// The facade after a load went wrong, on real WebKit with the recording bundle: a failed
// reload leaves the SDK reloadable, and a web process that ends (ended through WebKit or
// killed) reloads the bundle while tracks wait for it.

#include "FacadeFixture.h"
#include "HostTestBundle.h"

#include "engagement/QoModels.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/net/Reachability.h"
#include "platform/web/WebView.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;

namespace {

using test_support::kHangCap;
constexpr const char* kTag = "recovery-tag";

// SIGKILL to every WebKit web process below this one; how many there were.
int killWebProcesses()
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        pid_t pid = std::stoi(name);
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                names[pid] = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("PPid:", 0) == 0)
                parents[pid] = std::stoi(line.substr(5));
        }
    }
    auto below = [&](pid_t pid) {
        for (int depth = 0; depth < 16 && pid > 1; ++depth) {
            pid = parents.count(pid) ? parents[pid] : 0;
            if (pid == getpid())
                return true;
        }
        return false;
    };
    int killed = 0;
    for (const auto& [pid, name] : names) {
        // The kernel keeps 15 characters of "WebKitWebProcess".
        if (name.rfind("WebKitWebProces", 0) == 0 && below(pid) && kill(pid, SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

class RecoveryTest : public FacadeFixture {
public:
    // Starts and waits for the completion.
    bool start(const std::string& tag)
    {
        sdk->initWithQOTag(tag, [this](bool loaded) { completions.push_back(loaded); });
        return waitForCompletions(1) && completions.back();
    }
    bool waitForCompletions(size_t count)
    {
        return waitUntil([&] { return completions.size() >= count; }, kHangCap);
    }
    void track(const std::string& type)
    {
        sdk->track(type, std::make_shared<nv::QoEventData>(), std::string("origin"), std::string("screen"), nullptr);
    }
    platform::web::WebView& view() { return *sdk->qoSdkWebView()->sdkWebView(); }
    // The calls recorded under `mark` once there are at least `count` of them. Other
    // facades of the process (the shared one) run the same script on a network change and
    // record under the same mark: their initialize calls, with their own tags, are left out.
    Value waitForCalls(const std::string& mark, size_t count)
    {
        Value list;
        waitUntil(
            [&] {
                list = Value(Value::List {});
                const Value recorded = recordedCalls(view(), mark);
                for (const auto& call : *recorded.asList()) {
                    if (call["call"] != Value("initialize") || item(call["args"], 0)["tag"] == Value(kTag))
                        list.asList()->push_back(call);
                }
                return list.asList()->size() >= count;
            },
            kHangCap);
        return list;
    }
    static std::vector<std::string> trackedTypes(const Value& calls)
    {
        std::vector<std::string> types;
        for (const auto& call : *calls.asList())
            if (call["call"] == Value("track"))
                types.push_back(item(call["args"], 0).asString() ? *item(call["args"], 0).asString() : "?");
        return types;
    }
    // A network change: the facades' reload trigger. Returns once every facade of the
    // process handled it (the notices are posted to the main queue before the marker).
    void changeNetwork(platform::net::NetworkStatus status)
    {
        platform::net::Reachability::setSimulatedStatus(status);
        auto handled = std::make_shared<bool>(false);
        platform::core::mainQueue()->async([handled] { *handled = true; });
        waitUntil([&] { return *handled; }, kHangCap);
    }
};

TEST_F(RecoveryTest, AFailedReloadLeavesTheSdkReloadableByTheNextTrigger)
{
    struct Case {
        const char* name;
        // Makes the reload that follows fail.
        std::function<void(RecoveryTest&)> breakReload;
    };
    const Case cases[] = {
        { "initialize throws",
            [](RecoveryTest&) {
                HostTestBundle::shared().writeScript("window.NuvarelQO = { initialize: function () { throw new TypeError('refused'); } };");
            } },
        // The page's script never returns, so the process is ended while the reload's page loads.
        { "the web process ends during the reload", [](RecoveryTest&) { HostTestBundle::shared().writeScript("for (;;) { }"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostTestBundle::shared().reset();
        platform::net::Reachability::reset();
        completions.clear();
        sdk = nv::QoSDK::create();
        ASSERT_TRUE(start(kTag));

        c.breakReload(*this);
        sdk->reloadSDK();
        if (std::string(c.name) == "the web process ends during the reload") {
            ASSERT_TRUE(waitUntil([&] { return view().isLoading(); }, kHangCap));
            view().terminateWebProcess();
        }
        ASSERT_TRUE(waitForCompletions(2));
        EXPECT_EQ(completions.back(), false);
        EXPECT_FALSE(sdk->isLoaded());

        // The next reload trigger loads again, and tracking goes on.
        const std::string mark = "recovered-" + std::to_string(completions.size()) + "-" + HostTestBundle::shared().mark();
        HostTestBundle::shared().writeScript(HostTestBundle::recordingScript(mark));
        log.clear();
        changeNetwork(platform::net::NetworkStatus::ReachableViaWWAN);
        ASSERT_TRUE(waitForCompletions(3));
        EXPECT_EQ(completions, (std::vector<bool> { true, false, true }));
        EXPECT_TRUE(sdk->isLoaded());
        track("after");
        Value calls = waitForCalls(mark, 2);
        EXPECT_EQ(callNames(calls), (std::vector<std::string> { "initialize", "track" }));
        EXPECT_EQ(trackedTypes(calls), std::vector<std::string> { "after" });
    }
}

TEST_F(RecoveryTest, AFailedStartIsStillNotReloadable)
{
    HostTestBundle::shared().removeLoader();
    sdk->initWithQOTag(std::string("tag"), [this](bool loaded) { completions.push_back(loaded); });
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(completions.back(), false);
    changeNetwork(platform::net::NetworkStatus::ReachableViaWWAN);
    EXPECT_TRUE(log.contains("SDK was not yet loaded..."));
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(RecoveryTest, AnEndedWebProcessReloadsTheBundleAndTracksWaitForIt)
{
    struct Case {
        const char* name;
        std::function<void(RecoveryTest&)> endProcess;
    };
    const Case cases[] = {
        { "ended through WebKit", [](RecoveryTest& test) { test.view().terminateWebProcess(); } },
        { "killed", [](RecoveryTest&) { ASSERT_GE(killWebProcesses(), 1); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostTestBundle::shared().reset();
        platform::net::Reachability::reset();
        completions.clear();
        sdk = nv::QoSDK::create();
        ASSERT_TRUE(start(kTag));
        track("before");
        ASSERT_EQ(trackedTypes(waitForCalls(HostTestBundle::shared().mark(), 2)), std::vector<std::string> { "before" });

        // The reload brings a script that records under a mark of its own.
        const std::string mark = std::string("after-end-") + HostTestBundle::shared().mark();
        HostTestBundle::shared().writeScript(HostTestBundle::recordingScript(mark));
        log.clear();
        c.endProcess(*this);
        // The end reaches this facade's host when its reload starts (other views of the
        // process may hear of their own ends first).
        ASSERT_TRUE(waitUntil([&] { return sdk->qoSdkWebView()->isLoading(); }, kHangCap));
        EXPECT_TRUE(log.contains("-[QoSDK onSdkWebProcessEnded] Web process ended, reload!"));
        EXPECT_TRUE(sdk->isLoaded());
        std::vector<std::string> sent;
        for (int i = 0; i < 40; ++i) {
            sent.push_back("e" + std::to_string(i));
            track(sent.back());
        }
        ASSERT_TRUE(waitForCompletions(2));
        EXPECT_EQ(completions, (std::vector<bool> { true, true }));
        Value calls = waitForCalls(mark, 41);
        EXPECT_EQ(callNames(calls).front(), "initialize");
        EXPECT_EQ(trackedTypes(calls), sent);
    }
}

}
