/*
 * Gives each test a fresh temporary home with a work folder, and a bridge whose delegate names no
 * script source; SetUp starts them in that order, and TearDown invalidates the bridge before the
 * home is removed. Tests reach the module by name through call, which sends the method over the
 * bridge and spins the main run loop until the first reply arrives or the hang cap passes, noting
 * which queue and thread delivered it. Small helpers write plain files, FIFOs, photo-library
 * assets and bundle resources under the home and return the path or URL a script would pass.
 * HaulixTableTest feeds a list of Case rows through call and checks either the resolved value or
 * the rejection's code and message, then runs the row's own file check.
 */
#pragma once

// A Haulix module behind a real bridge (no bundle) in a temporary app home, with calls made
// as the script makes them and waited for on the main thread (photo-library answers and
// document previews come there).

#include "filetransfer/Haulix.h"
#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "tests/files/TempHome.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace haulix_test {

namespace fs = std::filesystem;
using platform::core::Value;
using platform::runtime::MethodReply;

// One answer and where it came from.
struct Reply {
    MethodReply reply;
    // Read from Queue::currentLabel inside the bridge callback, so it names the queue that
    // delivered the reply, not the test's own queue.
    std::string queueLabel;
    bool onMainThread { false };

    bool resolved() const { return reply.kind == MethodReply::Kind::Resolved; }
    bool rejected() const { return reply.kind == MethodReply::Kind::Rejected; }
    const Value& value() const { return reply.value; }
    // Empty when the value has no string "code" entry, so a resolved reply, or a rejection without
    // a code, compares as an empty string instead of failing.
    std::string code() const { return reply.value["code"].asString() ? *reply.value["code"].asString() : std::string(); }
    std::string message() const { return reply.value["message"].asString() ? *reply.value["message"].asString() : std::string(); }
    // Callback-style methods such as haul answer through these arguments rather than through
    // value; the transfer tests read them as (error, type, data).
    const Value::List& arguments() const { return reply.arguments; }
};

// Lets gtest print a reply after a failed assertion: the kind as its integer, the value and
// arguments as JSON, and the error description when there is one.
inline std::ostream& operator<<(std::ostream& out, const Reply& r)
{
    return out << "kind " << int(r.reply.kind) << " value " << r.reply.value.toJSONString() << " arguments "
               << Value(r.reply.arguments).toJSONString() << (r.reply.error ? " error " + r.reply.error->description : std::string());
}

// Answers every source-URL request with an empty string; the tests add their script through
// evaluateScriptAndWait instead.
class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

// Reads the whole file in binary; a missing or unreadable file yields an empty string rather than
// an error, so a check against expected bytes fails on the value.
inline std::string readBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

inline void writeBytes(const fs::path& path, const std::string& bytes)
{
    // Truncates any old contents; the temporary stream is closed at the end of the statement, so
    // the bytes are written before the next line reads them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The output of a shell command (for outside tools: dd, cmp, sha256sum...).
inline std::string shell(const std::string& command)
{
    std::string out;
    // If popen fails, the result is simply empty; pclose's exit status is discarded.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // Loops until fread returns 0 and appends only the n bytes read, so zero bytes in the
        // output are kept.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Wraps the path in single quotes so a path with spaces stays one shell word.
inline std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

class HaulixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = std::make_unique<test_support::TempHome>();
        // All test files go in work, a subfolder of the temporary root, so partFiles(work) sees
        // only what the test and its transfers made there.
        work = home->root() / "work";
        fs::create_directories(work);
        startBridge();
    }

    // Invalidates the bridge and drains the main loop before the home is destroyed, so no posted
    // work runs against a deleted folder.
    void TearDown() override
    {
        stopBridge();
        home.reset();
    }

    void startBridge()
    {
        bridge = platform::runtime::Bridge::create(delegate);
        bridge->flush();
    }

    void stopBridge()
    {
        // Does nothing to the bridge when there is none, so a test that already called stopBridge
        // can still reach TearDown.
        if (bridge) {
            bridge->invalidate();
            bridge.reset();
        }
        // Lets whatever the invalidated bridge posted to the main loop run before a new bridge
        // starts or the home is removed.
        platform::core::MainRunLoop::runUntilIdle();
    }

    // Asks the current bridge for its Haulix instance; bridge must be set, so this only works
    // between startBridge and stopBridge.
    std::shared_ptr<nv::Haulix> module() const { return bridge->module<nv::Haulix>(); }

    // Calls NativeModules.Haulix.<method>(arguments...) and waits for its first answer.
    Reply call(const std::string& method, Value::List arguments)
    {
        // Shared with the callback, which can still run after call has given up on a hang; the
        // shared pointer keeps the state alive for it.
        struct State {
            std::mutex mutex;
            std::optional<Reply> reply;
        };
        auto state = std::make_shared<State>();
        bridge->callMethod("Haulix", method, std::move(arguments), [state](const MethodReply& reply) {
            // Where the reply was delivered is captured inside the callback, because once call
            // returns the test is back on the main thread.
            Reply answer { reply, platform::core::Queue::currentLabel(), platform::core::isMainThread() };
            std::lock_guard lock(state->mutex);
            // Only the first answer is kept; a method that answers again cannot overwrite it.
            if (!state->reply)
                state->reply = std::move(answer);
        });
        // Spins the main run loop instead of blocking, polling the state under the lock, and gives
        // up after test_support::kHangCap.
        bool answered = platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(state->mutex);
            return state->reply.has_value();
        }, test_support::kHangCap);
        // A hang is recorded as a non-fatal failure and an empty Reply is returned, so the test
        // goes on and its later checks fail against that empty reply.
        if (!answered) {
            ADD_FAILURE() << method << " did not answer";
            return {};
        }
        std::lock_guard lock(state->mutex);
        return *state->reply;
    }

    std::string path(const std::string& name) const { return (work / name).string(); }
    std::string file(const std::string& name, const std::string& bytes) const
    {
        writeBytes(work / name, bytes);
        return path(name);
    }
    // Makes a named pipe with owner-only permission; the mkfifo result is not checked, so an
    // existing entry of that name stays as it is.
    std::string fifo(const std::string& name) const
    {
        ::mkfifo(path(name).c_str(), 0600);
        return path(name);
    }
    // A photo-library asset holding `bytes`, and its URL.
    std::string asset(const std::string& id, const std::string& bytes) const
    {
        fs::create_directories(home->home() / "PhotoLibrary");
        writeBytes(home->home() / "PhotoLibrary" / (id + ".JPG"), bytes);
        return "assets-library://asset/asset.JPG?id=" + id + "&ext=JPG";
    }
    // A resource of the bundle resource folder, and its "bundle-assets://" name.
    std::string resource(const std::string& name, const std::string& bytes) const
    {
        // Creates any subfolders the name holds first, e.g. "fonts/a.ttf" makes resources()/fonts
        // before the file is written.
        fs::create_directories((home->resources() / name).parent_path());
        writeBytes(home->resources() / name, bytes);
        return "bundle-assets://" + name;
    }

    std::unique_ptr<test_support::TempHome> home;
    fs::path work;
    // Made once with the fixture, so every bridge that startBridge creates in this test uses the
    // same delegate.
    std::shared_ptr<NoBundle> delegate { std::make_shared<NoBundle>() };
    // Null between stopBridge and startBridge; call, module and the helpers that evaluate script
    // all need it set.
    std::shared_ptr<platform::runtime::Bridge> bridge;
};

}

namespace haulix_test {

// One row of a method's table: the script arguments, then either the rejection (code and
// message) or the resolved value / callback arguments, and a check of the files afterwards.
struct Case {
    std::string label;
    Value::List arguments;
    // A non-empty code makes the row a rejection and an empty one a resolution, so a rejection row
    // must give a code.
    std::string code;
    std::string message;
    // Compared only when code is empty.
    Value resolved {};
    // Runs after the reply checks of its row, when one is given.
    std::function<void()> check {};
};

// Builds a rejection row; the resolved value is left null and is never compared.
inline Case rejects(std::string label, Value::List arguments, std::string code, std::string message, std::function<void()> check = {})
{
    return { std::move(label), std::move(arguments), std::move(code), std::move(message), Value(), std::move(check) };
}

// Leaves code and message empty, which is what makes runTable take the resolved branch.
inline Case resolves(std::string label, Value::List arguments, Value resolved, std::function<void()> check = {})
{
    return { std::move(label), std::move(arguments), "", "", std::move(resolved), std::move(check) };
}

class HaulixTableTest : public HaulixTest {
protected:
    void runTable(const std::string& method, const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            // Puts the method and row label into every failure message of this iteration.
            SCOPED_TRACE(method + ": " + c.label);
            auto reply = call(method, c.arguments);
            if (c.code.empty()) {
                // ASSERT returns from runTable, so the first row of the wrong kind ends the whole
                // table instead of reading a reply of the wrong shape.
                ASSERT_TRUE(reply.resolved()) << reply;
                EXPECT_EQ(reply.value(), c.resolved);
            } else {
                ASSERT_TRUE(reply.rejected()) << reply;
                EXPECT_EQ(reply.code(), c.code);
                EXPECT_EQ(reply.message(), c.message);
                // Besides code and message, a rejection's value must hold no "domain" entry.
                EXPECT_TRUE(reply.value()["domain"].isNull()) << reply;
            }
            if (c.check)
                c.check();
        }
    }
};

}
