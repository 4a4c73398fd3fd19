/*
 * Exercises the script environment the RuntimeTest fixture provides: console output, timers on a
 * substituted process clock, logging of thrown errors and unhandled rejections, loading a bundle
 * from disk, and the nesting and cycle limits on values passed between script and native code.
 * Each test drives the runtime through the fixture's eval, await and bridge helpers. It then
 * checks what reached the console capture, a LogCapture, or the bridge's load state. Timer tests
 * install a ScopedVirtualClock before evaluating any script. They then alternate clock advances
 * with bridge->flush(), so callbacks that fall due run on the JS queue before the next check.
 */
#include "RuntimeFixture.h"

#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "tests/support/Waits.h"

#include <future>

namespace runtime_test {
namespace {

using platform::core::LogLevel;

TEST_F(RuntimeTest, ConsoleLogPrintsItsArgumentsOnOneLine)
{
    eval(R"(
        console.log('text', 1, 2.5, true, null, undefined, {b: [1, 'x'], s: 'q"'}, [1, [2]], () => 1, new Error('boom'));
        const cyclic = {name: 'c'}; cyclic.self = cyclic;
        console.log(cyclic);
        console.log();)");
    // Arguments are joined by single spaces. Objects and arrays print as JSON with inner quotes
    // escaped, a function as [Function], an Error as its name and message, and a reference back to
    // an enclosing object as [Circular]. A call with no arguments still produces one empty line.
    EXPECT_EQ(console(), (std::vector<std::string> {
                             "text 1 2.5 true null undefined {\"b\":[1,\"x\"],\"s\":\"q\\\"\"} [1,[2]] [Function] Error: boom",
                             "{\"name\":\"c\",\"self\":[Circular]}",
                             "",
                         }));
}

TEST_F(RuntimeTest, ConsoleWarnAndErrorGoToTheLog)
{
    // The capture exists before the script runs. warn and error land only here, at Warning and
    // Error level, with the same argument formatting as console.log, and nothing goes to the
    // console capture.
    platform::core::LogCapture log;
    eval("console.warn('careful', 1); console.error('bad', {a: 1});");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(LogLevel::Warning, std::string("careful 1")));
    EXPECT_EQ(entries[1], std::make_pair(LogLevel::Error, std::string("bad {\"a\":1}")));
    EXPECT_TRUE(console().empty());
}

TEST_F(RuntimeTest, TimersRunOnTheProcessClock)
{
    platform::core::ScopedVirtualClock clock;
    eval(R"(
        globalThis.fired = [];
        setTimeout(label => fired.push(label), 100, 't100');
        setTimeout(() => fired.push('t50'), 50);
        globalThis.interval = setInterval(() => fired.push('i'), 30);
        clearTimeout(setTimeout(() => fired.push('cancelled'), 10));)");
    // Steps in 10 ms slices with a flush after each, so every callback due by a step runs before
    // the clock moves on. With advance(120) the interval fires at 30, 60, 90 and 120, t50 at 50
    // and t100 at 100. The timer cleared before it fired never runs.
    auto advance = [&](int milliseconds) {
        for (int i = 0; i < milliseconds / 10; ++i) {
            clock->advance(std::chrono::milliseconds(10));
            bridge->flush();
        }
    };
    EXPECT_EQ(eval("fired.length"), Value(0));
    advance(120);
    EXPECT_EQ(eval("fired"), Value::list({ "i", "t50", "i", "i", "t100", "i" }));

    // A zero-delay timeout runs on the next flush without any clock movement.
    eval("clearInterval(interval); setTimeout(() => fired.push('zero'), 0);");
    bridge->flush();
    EXPECT_EQ(eval("fired[fired.length - 1]"), Value("zero"));
    advance(100);
    // Six earlier fires plus 'zero' make 7. The cleared interval adds nothing over the next 100
    // ms.
    EXPECT_EQ(eval("fired.length"), Value(7));
    // A string callback is refused with an exception whose message names the type it got, instead
    // of being run as code.
    EXPECT_EQ(eval("try { setTimeout('code', 1) } catch (e) { e.message }"), Value("setTimeout: the callback must be a function, got string"));
}

TEST_F(RuntimeTest, AnIntervalFiresOnceAfterAStallAndKeepsItsRhythm)
{
    platform::core::ScopedVirtualClock clock;
    eval("globalThis.fires = []; setInterval(() => fires.push(fires.length), 10);");
    // The JS thread stalls for a second while the clock runs on.
    std::promise<void> release;
    // This task holds the JS queue until release is fulfilled. share() makes the captured gate
    // copyable, so the lambda is copyable too.
    bridge->jsQueue()->async([gate = release.get_future().share()] { gate.wait(); });
    clock->advance(std::chrono::milliseconds(1000));
    release.set_value();
    // Whatever the stall left pending is due now; let it all run.
    for (int i = 0; i < 200; ++i) {
        bridge->flush();
        clock->advance(std::chrono::milliseconds(0));
    }
    bridge->flush();
    // A hundred missed 10 ms periods collapse into a single fire rather than a burst.
    EXPECT_EQ(eval("fires.length"), Value(1));
    // Then on the original grid: the next fire 10 ms after the last missed one, at 1010 ms.
    clock->advance(std::chrono::milliseconds(9));
    bridge->flush();
    EXPECT_EQ(eval("fires.length"), Value(1));
    // The clock moves from 1009 to 1010, then to 1020, then to 1030. That gives three more fires,
    // for 4 in all.
    for (int i = 0; i < 3; ++i) {
        clock->advance(std::chrono::milliseconds(i == 0 ? 1 : 10));
        bridge->flush();
    }
    EXPECT_EQ(eval("fires.length"), Value(4));
}

TEST_F(RuntimeTest, ExceptionsInCallbacksAreLoggedWithTheirStack)
{
    platform::core::LogCapture log;
    eval("function explode() { throw new Error('in a timer'); } setTimeout(explode, 0);");
    bridge->flush();
    // A callback that throws is logged with the timer context and the error text. Its stack names
    // the throwing function, and later evaluation still works.
    EXPECT_TRUE(log.contains("JavaScript error in a timer: Error: in a timer"));
    EXPECT_TRUE(log.contains("explode"));
    EXPECT_EQ(eval("'still running'"), Value("still running"));
}

TEST_F(RuntimeTest, AnUnhandledRejectionLogsOneLineWithItsReason)
{
    platform::core::LogCapture log;
    // Collects only the log entries that carry the rejection prefix, so other log traffic does not
    // disturb the counts.
    auto reported = [&] {
        std::vector<std::pair<LogLevel, std::string>> found;
        for (auto& entry : log.entries()) {
            if (entry.second.starts_with("Unhandled promise rejection: "))
                found.push_back(entry);
        }
        return found;
    };
    auto waitForReports = [&](size_t count) {
        // Pumps the main run loop until enough reports exist or kHangCap runs out, then returns
        // whatever was found. A missing report therefore fails the assertion instead of hanging.
        platform::core::MainRunLoop::runUntil([&] { return reported().size() >= count; }, test_support::kHangCap);
        return reported();
    };

    // Rejections handled at once or later in their turn say nothing. The native replies
    // arrive in call order, so the report of the last call, unhandled, comes after them all.
    eval(R"(
        NativeModules.Probe.reject('E_CAUGHT', 'caught', null).catch(() => {});
        const settled = NativeModules.Probe.reject('E_LATE', 'caught', null);
        const chained = settled.then(value => value);
        settled.catch(() => chained.catch(() => {}));
        const local = Promise.reject(new Error('caught'));
        Promise.resolve().then(() => Promise.resolve()).then(() => local.catch(() => {}));
        NativeModules.Probe.reject('E_DISK', 'No space', null);)");
    auto reports = waitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    // A native rejection reports the message as an Error and appends its code in parentheses.
    EXPECT_EQ(reports[0], std::make_pair(LogLevel::Error, std::string("Unhandled promise rejection: Error: No space (code E_DISK)")));

    struct Case {
        const char* script;
        const char* firstLine;
        const char* inStack;
    };
    // An Error thrown in script adds its source location to the first line and its stack after a
    // newline. A plain object prints as JSON, and a string prints as it is.
    const Case cases[] = {
        { "async function loadEdition() { throw new TypeError('no edition'); }\nloadEdition();",
            "Unhandled promise rejection: TypeError: no edition (rejections.js:1)", "loadEdition@rejections.js:1" },
        { "Promise.reject({reason: 'gone', count: 2});", "Unhandled promise rejection: {\"reason\":\"gone\",\"count\":2}", nullptr },
        { "new Promise((resolve, reject) => reject('plain text'));", "Unhandled promise rejection: plain text", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        size_t before = reports.size();
        // The file name given here is the one that appears in the location and stack text checked
        // below.
        auto result = bridge->evaluateScriptAndWait(c.script, "rejections.js");
        ASSERT_TRUE(result.ok());
        reports = waitForReports(before + 1);
        ASSERT_EQ(reports.size(), before + 1);
        const std::string& text = reports.back().second;
        // Only the text up to the first newline is compared, because stack lines may follow.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
        if (c.inStack) {
            EXPECT_NE(text.find(c.inStack), std::string::npos) << text;
        }
    }

    // The runtime carries on.
    auto after = await("return await NativeModules.Probe.string('after')");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.value, Value("after"));
    // The successful call after the failures adds no further rejection reports.
    EXPECT_EQ(reported().size(), reports.size());
}

class BundleTest : public RuntimeTest {
protected:
    // Empty so that the runtime does not start before the test supplies a bundle. The log member
    // is already capturing by then, because members are constructed before SetUp.
    void SetUp() override { }
    void load(const std::string& source, bool asURL = false)
    {
        // The bundle is written to a temporary file. It is then started either by its plain path
        // or, when asURL is set, by the file URL built from that path.
        auto path = writeTemporaryFile("bundle.js", source);
        start(asURL ? platform::core::fileURLFromPath(path.string()) : path.string());
    }
    platform::core::LogCapture log;
};

TEST_F(BundleTest, ABundleRunsFromAPathOrAFileURL)
{
    load("console.log('bundle ran');", true);
    EXPECT_EQ(bridge->loadState(), Bridge::LoadState::Loaded);
    EXPECT_EQ(delegate->finished.load(), 1);
    EXPECT_EQ(console(), std::vector<std::string> { "bundle ran" });
}

TEST_F(BundleTest, ASyntaxErrorIsLoggedAndTheProcessCarriesOn)
{
    load("const ok = 1;\nlet broken = ;\n");
    EXPECT_EQ(bridge->loadState(), Bridge::LoadState::Failed);
    auto error = bridge->loadError();
    ASSERT_TRUE(error);
    EXPECT_NE(error->description.find("SyntaxError"), std::string::npos) << error->description;
    // The load error carries the 1-based line of the syntax error in userInfo under "line".
    EXPECT_EQ(error->userInfo["line"], Value(2));
    EXPECT_TRUE(log.contains("JavaScript error in "));
    EXPECT_TRUE(log.contains("SyntaxError"));
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(eval("1 + 1"), Value(2));
}

TEST_F(BundleTest, AThrowingBundleIsLoggedWithItsStack)
{
    load("function startUp() { throw new TypeError('no config'); }\nstartUp();\n");
    EXPECT_EQ(bridge->loadState(), Bridge::LoadState::Failed);
    EXPECT_EQ(bridge->loadError()->description, "TypeError: no config");
    EXPECT_NE(bridge->loadError()->userInfo["stack"].asString()->find("startUp"), std::string::npos);
    EXPECT_TRUE(log.contains("TypeError: no config"));
    EXPECT_TRUE(log.contains("startUp@"));
}

TEST_F(BundleTest, AMissingBundleFailsWithAClearError)
{
    start("/nonexistent/bundle.js");
    EXPECT_EQ(bridge->loadState(), Bridge::LoadState::Failed);
    // The description joins the path with the system's text for the failed read.
    EXPECT_EQ(bridge->loadError()->description, "Could not read the bundle at /nonexistent/bundle.js: No such file or directory");
    EXPECT_TRUE(log.contains("Could not read the bundle"));
}

TEST_F(RuntimeTest, CyclicAndDeepValuesAreRefusedWithoutOverflowingTheStack)
{
    auto cyclic = await("const o = {a: [1]}; o.a.push(o); return await NativeModules.Probe.any(o);");
    // Argument conversion rejects the call with a message naming the method, the 1-based argument
    // and the reason.
    EXPECT_EQ(cyclic.message(), "Probe.any: argument 1 cannot be read: the value is cyclic");
    // A 100000-level nesting is refused with the depth message instead of overflowing the stack.
    auto deep = await("let v = 1; for (let i = 0; i < 100000; i++) v = [v]; return await NativeModules.Probe.any(v);");
    EXPECT_EQ(deep.message(), "Probe.any: argument 1 cannot be read: the value is nested more than 256 levels deep");
    auto shared = await("const s = {n: 1}; return await NativeModules.Probe.any({a: s, b: [s, s]});");
    ASSERT_TRUE(shared.ok) << shared.message();
    // A non-cyclic object reached twice is not treated as a cycle. Each occurrence arrives as its
    // own copy.
    EXPECT_EQ(shared.value["b"], Value::list({ Value::map({ { "n", 1 } }), Value::map({ { "n", 1 } }) }));
    // 200 levels is under the 256 limit, so the value round-trips. The loop counts object layers
    // until it reaches the string at the core.
    auto allowed = await("let v = 'core'; for (let i = 0; i < 200; i++) v = {v}; const back = await NativeModules.Probe.any(v);"
                         " let depth = 0; for (let x = back; typeof x === 'object'; x = x.v) depth++; return depth;");
    EXPECT_EQ(allowed.value, Value(200));
}

TEST_F(RuntimeTest, AnAnswerTooDeepForTheScriptRejectsThePromise)
{
    auto probe = bridge->module<Probe>();
    eval("globalThis.answer = NativeModules.Probe.hold().then(() => 'resolved', e => e.name + ': ' + e.message);");
    // hold() runs on the module's side, so the test waits, under Probe::mutex, until the promise
    // has been stored.
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->heldPromises.size() == 1;
    }, test_support::kHangCap);
    Value deep = "core";
    for (int i = 0; i < 300; ++i)
        deep = Value::list({ std::move(deep) });
    {
        std::lock_guard lock(probe->mutex);
        // The 300-level answer goes past the 256 limit on its way back to script, so the script
        // sees a RangeError rejection instead of a value.
        probe->heldPromises[0].resolve(std::move(deep));
    }
    EXPECT_EQ(await("return await answer;").value, Value("RangeError: value nested more than 256 levels deep"));
}

}
}
