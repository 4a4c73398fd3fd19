/*
 * Checks how events raised in native code reach listeners in the script. Each test gets an
 * EventSource module and an empty global `got` array that listeners push into, then sends events
 * and reads `got` back through received(). A LogCapture held for the whole test records the
 * warnings written when events are dropped.
 */
#include "RuntimeFixture.h"

namespace runtime_test {
namespace {

class EventTest : public RuntimeTest {
protected:
    // The base SetUp has to run first because it creates the bridge that module() and eval() use.
    // Resetting `got` gives each test an empty record.
    void SetUp() override
    {
        RuntimeTest::SetUp();
        source = bridge->module<EventSource>();
        eval("globalThis.got = [];");
    }
    Value received()
    {
        // Flushing first lets every event already sent from C++ be delivered on the JS thread
        // before `got` is read.
        bridge->flush();
        return eval("got");
    }

    std::shared_ptr<EventSource> source;
    platform::core::LogCapture log;
};

// A module's events are delivered only while the script has at least one listener on that module.
// With no listener they are dropped, and a message is logged.
TEST_F(EventTest, ModuleEventsReachTheScriptOnlyWhileItListens)
{
    source->sendEvent("tick", Value::map({ { "n", 1 } }));
    EXPECT_EQ(received(), Value(Value::List {}));
    EXPECT_TRUE(log.contains("EventSource sent \"tick\" with no listeners registered; dropped"));

    eval("globalThis.subscription = NativeModules.EventSource.addListener('tick', body => got.push(body));");
    EXPECT_EQ(source->listenerCount(), 1);
    log.clear();
    source->sendEvent("tick", Value::map({ { "n", 2 } }));
    // Listening counts per module: another declared event is sent, just to no one.
    source->sendEvent("tock", Value::map({ { "n", 3 } }));
    EXPECT_EQ(received(), Value::list({ Value::map({ { "n", 2 } }) }));
    EXPECT_TRUE(log.lines().empty());

    // Removing the same subscription twice leaves the count at 0, so a repeated remove() does not
    // take away another listener.
    eval("subscription.remove(); subscription.remove();");
    EXPECT_EQ(source->listenerCount(), 0);
    source->sendEvent("tick", Value::map({ { "n", 4 } }));
    EXPECT_EQ(received(), Value::list({ Value::map({ { "n", 2 } }) }));
    EXPECT_TRUE(log.contains("no listeners registered"));
}

TEST_F(EventTest, UndeclaredEventsAreDroppedWithAWarning)
{
    eval("NativeModules.EventSource.addListener('boom', body => got.push(body));");
    source->sendEvent("boom", "x");
    EXPECT_EQ(received(), Value(Value::List {}));
    // The warning names the event and lists the events the module declares.
    EXPECT_TRUE(log.contains("\"boom\" is not an event EventSource supports (supported: tick, tock); dropped"));
}

// Device events need no registration step and no declared list. An event sent with no listener is
// simply lost, with nothing logged. A listener receives only events with its own name, and sends
// from the bridge and from a module arrive in the order they were sent.
TEST_F(EventTest, DeviceEventsAlwaysGoToTheirListeners)
{
    bridge->sendDeviceEvent("orientation", "ignored");
    EXPECT_EQ(received(), Value(Value::List {}));
    eval("DeviceEvents.addListener('orientation', body => got.push(body)); DeviceEvents.addListener('other', body => got.push('other'));");
    bridge->sendDeviceEvent("orientation", Value::map({ { "landscape", true } }));
    source->sendDeviceEvent("orientation", "from a module");
    EXPECT_EQ(received(), Value::list({ Value::map({ { "landscape", true } }), "from a module" }));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventTest, AThrowingListenerIsLoggedAndTheOthersStillRun)
{
    eval(R"(
        DeviceEvents.addListener('ping', () => { throw new Error('listener broke'); });
        DeviceEvents.addListener('ping', body => got.push(body));)");
    // The first listener throws. The second listener still gets the body, and the thrown message
    // ends up in the log.
    bridge->sendDeviceEvent("ping", 1);
    EXPECT_EQ(received(), Value::list({ 1 }));
    EXPECT_TRUE(log.contains("listener broke"));
    // A listener that is not a function is refused with an error that names the type it received.
    EXPECT_EQ(eval("try { DeviceEvents.addListener('x', 5) } catch (e) { e.message }"),
        Value("DeviceEvents.addListener: the listener must be a function, got number"));
}

TEST_F(RuntimeTest, ConstantsAreModuleProperties)
{
    // Exported constants are read as plain properties, and nested maps such as `limits` come
    // through as objects.
    EXPECT_EQ(eval("[NativeModules.Probe.version, NativeModules.Probe.name, NativeModules.Probe.limits.max, NativeModules.Probe.limits.ratio]"),
        Value::list({ 3, "probe", 10, 0.5 }));
    EXPECT_EQ(eval("typeof NativeModules.EventSource.addListener"), Value("function"));
}

}
}
