/*
 * Resets the shared HaulixNetwork registry before the fixture's home and bridge exist and again
 * after they are gone, so no transfer, progress switch or stored table from one test reaches the
 * next. Once the bridge is up, a script array collects every Haulix device event, and events()
 * reads it back as JSON for filters that narrow it to one name or taskId. Transfers start three
 * ways: haul waits for the callback's arguments through call, startHaul returns a Pending that the
 * callback fills later, and scriptHaul makes the progress switch and the haul from JavaScript, so
 * the callback lands in the same array as the events. Small helpers start the server fixture, name
 * the module's temporary files and find partial files left in a folder.
 */
#pragma once

// Transfers as the script makes them: `haul` and `haulForm` through a real bridge against
// a real nginx, with the script's device events collected by real JavaScript listeners.

#include "HaulixTestSupport.h"

#include "filetransfer/HaulixNetwork.h"
#include "filetransfer/HaulixRequest.h"
#include "platform/files/Digest.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/Waits.h"

#include <set>

namespace haulix_test {

// The callback's error text when a transfer ends with a status the module treats as a failure, as
// the 404 cases expect it; it is compared byte for byte.
inline const std::string kHaulixErrorText = "The operation couldn\u2019t be completed. (haulix.error error -1.)";

// One entry of the script's array: the device event name, or "callback" for answers that
// scriptHaul records, with its body.
struct Event {
    std::string name;
    Value body;
};

class HaulixTransferTest : public HaulixTest {
protected:
    void SetUp() override
    {
        // Reset before the base SetUp starts a bridge, so the new bridge finds no state left by an
        // earlier test.
        nv::HaulixNetwork::sharedInstance()->resetForTesting();
        HaulixTest::SetUp();
        // Listeners exist only from here on; events sent before this call are not recorded.
        listen();
    }

    void TearDown() override
    {
        HaulixTest::TearDown();
        // Reset only after the bridge is gone, so transfers still held by the registry do not
        // outlive the test.
        nv::HaulixNetwork::sharedInstance()->resetForTesting();
    }

    // Records every transfer event the script would see.
    void listen()
    {
        // One listener per event name; events with names outside this list never reach __events.
        auto result = bridge->evaluateScriptAndWait(R"(
            globalThis.__events = [];
            for (const name of ["HaulixState", "HaulixProgress", "HaulixProgress-upload", "HaulixServerPush", "HaulixExpire"])
                DeviceEvents.addListener(name, body => __events.push({ name, body }));
        )");
        ASSERT_TRUE(result.ok()) << result.error().description;
    }

    std::vector<Event> events()
    {
        // Flushes the bridge before the read, so the array is read after events already handed to
        // the bridge.
        bridge->flush();
        auto result = bridge->evaluateScriptAndWait("JSON.stringify(__events)");
        std::vector<Event> out;
        // A failed read, or a result that is not a list, gives an empty vector.
        auto parsed = Value::parseJSON(result.ok() && result->asString() ? *result->asString() : "[]");
        if (!parsed || !parsed->asList())
            return out;
        for (const auto& item : *parsed->asList())
            out.push_back({ item["name"].asString() ? *item["name"].asString() : "", item["body"] });
        return out;
    }

    std::vector<Event> eventsNamed(const std::string& name, const std::string& taskId = {})
    {
        std::vector<Event> out;
        for (auto& event : events()) {
            // An empty taskId matches every task, e.g. eventsNamed("HaulixState") counts the state
            // events of all transfers in the test.
            if (event.name == name && (taskId.empty() || event.body["taskId"] == Value(taskId)))
                out.push_back(event);
        }
        return out;
    }

    // Resets only the script's array; events sent afterwards are recorded again.
    void clearEvents() { EXPECT_TRUE(bridge->evaluateScriptAndWait("__events = []").ok()); }

    // Every event of one task, in the order the script received them.
    std::vector<Event> eventsOf(const std::string& taskId)
    {
        std::vector<Event> out;
        for (auto& event : events()) {
            // The array's order is kept, so a test can check that the callback comes after every
            // progress event of its task.
            if (event.body["taskId"] == Value(taskId))
                out.push_back(event);
        }
        return out;
    }

    // Switches progress on and hauls from JavaScript, as a script does; the callback joins
    // the events as "callback" with {taskId, answer} (its first two arguments).
    void scriptHaul(const std::string& taskId, Value::Map options, const std::string& url, Value::Map headers, double interval, double count)
    {
        // The taskId is JSON-encoded once and pasted into the script as a literal, so an id
        // holding quotes still gives valid JavaScript.
        auto id = Value(taskId).toJSONString();
        // Both statements run in one evaluation, so the switch is in place before haul is called;
        // the callback keeps only its first two arguments, e.g. (null, "path", "/x") is stored as
        // [null, "path"].
        auto result = bridge->evaluateScriptAndWait("NativeModules.Haulix.enableProgressReport(" + id + ", " + Value(interval).toJSONString()
            + ", " + Value(count).toJSONString() + ");\n" + "NativeModules.Haulix.haul(" + Value(std::move(options)).toJSONString() + ", " + id
            + ", 'GET', " + Value(url).toJSONString() + ", " + Value(std::move(headers)).toJSONString()
            + ", null, (...answer) => __events.push({ name: 'callback', body: { taskId: " + id + ", answer: answer.slice(0, 2) } }));");
        ASSERT_TRUE(result.ok()) << result.error().description;
    }

    // haul(options, taskId, method, url, headers, body) and its callback's arguments.
    Value::List haul(Value::Map options, const std::string& taskId, const std::string& url, const std::string& method = "GET",
        Value::Map headers = {}, Value body = Value())
    {
        // Waits through call; on a hang, call returns an empty Reply and this gives its arguments.
        auto reply = call("haul", { Value(std::move(options)), taskId, method, url, Value(std::move(headers)), std::move(body) });
        return reply.arguments();
    }

    // Starts a haul without waiting; the answer lands in `into`.
    struct Pending {
        std::mutex mutex;
        std::optional<Value::List> arguments;
        // Polled by waitFor on the main thread while the callback may fill arguments elsewhere,
        // hence the lock.
        bool done()
        {
            std::lock_guard lock(mutex);
            return arguments.has_value();
        }
        // Call only once done() is true: the optional is dereferenced without a check and copied
        // out under the lock.
        Value::List get()
        {
            std::lock_guard lock(mutex);
            return *arguments;
        }
    };
    std::shared_ptr<Pending> startHaul(Value::Map options, const std::string& taskId, const std::string& url, const std::string& method = "GET",
        Value body = Value())
    {
        auto pending = std::make_shared<Pending>();
        // Headers are always sent empty here; only haul takes them from the caller.
        bridge->callMethod("Haulix", "haul", { Value(std::move(options)), taskId, method, url, Value(Value::Map()), std::move(body) },
            [pending](const MethodReply& reply) {
                std::lock_guard lock(pending->mutex);
                // Keeps the first answer only.
                if (!pending->arguments)
                    pending->arguments = reply.arguments;
            });
        return pending;
    }

    // Spins the main run loop until the predicate holds or the timeout passes, and returns false
    // on timeout.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = test_support::kHangCap)
    {
        return platform::core::MainRunLoop::runUntil(predicate, timeout);
    }

    std::unique_ptr<test_support::NginxFixture> startNginx(test_support::NginxOptions options = {})
    {
        auto started = test_support::NginxFixture::start(std::move(options));
        // A failed start is recorded as a non-fatal failure and gives nullptr, so callers ASSERT
        // on the result before using it.
        if (!started) {
            ADD_FAILURE() << "nginx: " << started.error().description;
            return nullptr;
        }
        return std::move(*started);
    }

    // The default argument marks "no extension"; an empty string still adds the dot, e.g.
    // tempPath("44") ends in HaulixTmp_44 but tempPath("44", "") ends in HaulixTmp_44. with a
    // trailing dot.
    std::string tempPath(const std::string& name, const std::string& extension = "\x01") const
    {
        auto base = (home->home() / "Documents" / "Haulix_tmp" / ("HaulixTmp_" + name)).string();
        return extension == "\x01" ? base : base + "." + extension;
    }

    // Files in `folder` whose names hold ".part-": what a transfer must never leave behind.
    static std::vector<std::string> partFiles(const fs::path& folder)
    {
        std::vector<std::string> found;
        std::error_code error;
        // The error_code overload makes a missing folder yield an empty list instead of throwing;
        // only the folder itself is scanned, not its subfolders.
        for (auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().filename().string().find(".part-") != std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }
};

}
