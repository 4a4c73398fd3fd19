#pragma once

// A bridge with real JavaScript for each test, with helpers to run script and wait for it.

#include "TestModules.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace runtime_test {

class BundleDelegate final : public BridgeDelegate {
public:
    explicit BundleDelegate(std::string url) : m_url(std::move(url)) { }
    std::string sourceURLForBridge(Bridge&) override { return m_url; }
    void bridgeDidFinishLoading(Bridge&) override { ++finished; }
    void bridgeDidFailLoading(Bridge&, const platform::core::Error& error) override
    {
        std::lock_guard lock(mutex);
        failures.push_back(error);
    }

    std::atomic<int> finished { 0 };
    std::mutex mutex;
    std::vector<platform::core::Error> failures;

private:
    std::string m_url;
};

class RuntimeTest : public ::testing::Test {
protected:
    // The outcome of an awaited script body: its value, or what it threw or rejected with
    // ({name, message, code, domain, userInfo}).
    struct Outcome {
        bool ok { false };
        Value value;
        std::string message() const { return value["message"].asString() ? *value["message"].asString() : std::string(); }
    };

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start(std::string bundleURL = {}, Value::Map launchOptions = {})
    {
        delegate = std::make_shared<BundleDelegate>(std::move(bundleURL));
        BridgeOptions options;
        options.consoleOutput = [this](std::string_view line) {
            if (onConsole)
                onConsole(line);
            std::lock_guard lock(m_consoleMutex);
            m_console.emplace_back(line);
        };
        if (busyWarningAfter)
            options.busyWarningAfter = *busyWarningAfter;
        bridge = Bridge::create(delegate, std::move(launchOptions), std::move(options));
        bridge->flush();
    }

    void stop()
    {
        if (bridge) {
            bridge->invalidate();
            bridge.reset();
        }
        platform::core::MainRunLoop::runUntilIdle();
    }

    ScriptResult run(std::string source) { return bridge->evaluateScriptAndWait(std::move(source)); }

    // The value of a script that must not throw.
    Value eval(std::string source)
    {
        auto result = run(std::move(source));
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description);
        return result.valueOr(Value());
    }

    // Runs `body` as the body of an async function and waits for its promise, running the
    // main queue meanwhile.
    Outcome await(const std::string& body)
    {
        int64_t id = ++m_nextAwait;
        std::string id_ = std::to_string(id);
        eval("(async () => {\n" + body + "\n})().then(v => NativeModules.TestHarness.finish(" + id_ + ", true, v === undefined ? null : v),"
            " e => NativeModules.TestHarness.finish(" + id_ + ", false, (e !== null && typeof e === 'object') ? "
            "{name: e.name, message: e.message, code: e.code, domain: e.domain, userInfo: e.userInfo} : {message: String(e)})); 0");
        auto harness = bridge->module<TestHarness>();
        std::optional<std::pair<bool, Value>> result;
        platform::core::MainRunLoop::runUntil([&] { return (result = harness->result(id)).has_value(); }, test_support::kHangCap);
        if (!result) {
            ADD_FAILURE() << "the script did not finish: " << body;
            return {};
        }
        return { result->first, result->second };
    }

    // Runs the JS thread and the main queue until neither has work left.
    void settle()
    {
        do {
            bridge->flush();
        } while (platform::core::MainRunLoop::runUntilIdle() > 0);
    }

    std::vector<std::string> console()
    {
        std::lock_guard lock(m_consoleMutex);
        return m_console;
    }

    std::filesystem::path writeTemporaryFile(const std::string& name, const std::string& contents)
    {
        auto directory = std::filesystem::temp_directory_path() / ("nv-runtime-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        auto path = directory / name;
        std::ofstream(path, std::ios::binary) << contents;
        m_files.push_back(path);
        return path;
    }

    ~RuntimeTest() override
    {
        for (auto& path : m_files)
            std::filesystem::remove(path);
    }

    std::shared_ptr<BundleDelegate> delegate;
    std::shared_ptr<Bridge> bridge;
    // Set before start(): runs on the JS thread for each console.log line, before it is kept.
    std::function<void(std::string_view)> onConsole;
    std::optional<std::chrono::milliseconds> busyWarningAfter;

private:
    std::mutex m_consoleMutex;
    std::vector<std::string> m_console;
    int64_t m_nextAwait { 0 };
    std::vector<std::filesystem::path> m_files;
};

}
