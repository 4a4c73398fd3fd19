/*
 * Declares the modules the runtime tests load into the bridge. The modules collect await()
 * results, echo arguments of many native types, and record which queue or thread they run on. One
 * view manager exposes properties and a tap event. Each class's static define() lists what script
 * may call or set. Results and counters stay in public fields so tests can inspect them after
 * script calls return, with a mutex where calls may arrive from another thread.
 */
#pragma once

// Modules made for the runtime tests; registered only in the test binary.

#include "platform/runtime/ModuleDefinition.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime_test {

using platform::core::Value;
using namespace platform::runtime;

// Receives the outcome of the fixture's await(): finish(id, ok, value).
class TestHarness final : public Module {
public:
    // finish is the only method script can call on this module.
    static void define(ModuleDefinition<TestHarness>& d) { d.method("finish", &TestHarness::finish); }

    void finish(int64_t id, bool ok, Value value);
    // Absent until finish(id, ...) arrived.
    std::optional<std::pair<bool, Value>> result(int64_t id);

private:
    std::mutex m_mutex;
    // Outcomes keyed by await id, guarded by m_mutex.
    std::map<int64_t, std::pair<bool, Value>> m_results;
};

// Each method resolves with what its parameter received (null for an absent value).
class Probe final : public Module {
public:
    static void define(ModuleDefinition<Probe>& d);

    Value::Map constantsToExport() override;

    void string(std::optional<std::string> value, Promise promise) { promise.resolve(value); }
    void requiredString(std::string value, Promise promise) { promise.resolve(value); }
    // An absent list or map resolves with a default Value.
    void list(std::optional<Value::List> value, Promise promise) { promise.resolve(value ? Value(*value) : Value()); }
    void map(std::optional<Value::Map> value, Promise promise) { promise.resolve(value ? Value(*value) : Value()); }
    void real(double value, Promise promise) { promise.resolve(value); }
    // The float parameter is widened back to double, so a number that float cannot hold comes back
    // rounded.
    void single(float value, Promise promise) { promise.resolve(double(value)); }
    void int32(int value, Promise promise) { promise.resolve(value); }
    void int64(int64_t value, Promise promise);
    // Widened to int64_t, so values above the int range stay positive.
    void uint32(unsigned value, Promise promise) { promise.resolve(int64_t(value)); }
    void int16(int16_t value, Promise promise) { promise.resolve(int(value)); }
    void boolean(bool value, Promise promise) { promise.resolve(value); }
    // Resolves with the flag's value field.
    void flag(BoolPointer value, Promise promise) { promise.resolve(value.value); }
    void date(std::optional<platform::core::WallTime>, Promise);
    void data(std::optional<Data>, Promise);
    void color(std::optional<platform::graphics::Color>, Promise);
    // Takes any value, which makes it the probe for conversion limits such as cycles and depth.
    void any(Value value, Promise promise) { promise.resolve(std::move(value)); }
    void three(double a, std::optional<std::string> b, bool c, Promise promise);
    void reply(std::string mode, Callback success, Callback failure);
    void reject(std::optional<std::string> code, std::optional<std::string> message, std::optional<Value::Map> error, Promise);
    void twice(Callback callback);
    void hold(Promise promise);
    // Ends without answering.
    void forget(Promise) { }
    void holdCallback(Callback callback);
    // Never calls its callback, by design.
    void waiveCallback(Callback callback) { callback.waive(); }
    void record(std::optional<std::string> text);
    void explode();

    // What hold(), holdCallback() and record() kept.
    std::mutex mutex;
    // Answered later by tests, under mutex, in arrival order.
    std::vector<Promise> heldPromises;
    std::vector<Callback> heldCallbacks;
    std::vector<std::string> recorded;
};

class EventSource final : public Module {
public:
    std::vector<std::string> supportedEvents() const override { return { "tick", "tock" }; }
};

class OwnQueueModule final : public Module {
public:
    // Methods run on a serial queue created here. label reports that queue's label.
    OwnQueueModule() { setMethodQueue(platform::core::makeSerialQueue("Test.ownQueue")); }
    static void define(ModuleDefinition<OwnQueueModule>& d) { d.method("label", &OwnQueueModule::label); }
    void label(Promise promise) { promise.resolve(platform::core::Queue::currentLabel()); }
};

class MadeQueueModule final : public Module {
public:
    static void define(ModuleDefinition<MadeQueueModule>& d)
    {
        d.method("label", &MadeQueueModule::label);
        d.method("work", &MadeQueueModule::work);
    }
    void label(Promise promise) { promise.resolve(platform::core::Queue::currentLabel()); }
    void work(int64_t index);

    // Current and peak numbers of work calls running at once.
    std::atomic<int> running { 0 };
    std::atomic<int> maxRunning { 0 };
    std::mutex mutex;
    // Indexes in the order the work calls appended them.
    std::vector<int64_t> order;
};

class MainSetupModule final : public Module {
public:
    MainSetupModule();
    // Asks for setup on the main queue. The constructor records isMainThread so the constant
    // reveals where that happened.
    static void define(ModuleDefinition<MainSetupModule>& d) { d.requiresMainQueueSetup(); }
    Value::Map constantsToExport() override { return { { "madeOnMain", madeOnMain } }; }
    bool madeOnMain { false };
};

class BadgeView : public platform::ui::View {
public:
    const std::optional<std::string>& title() const { return m_title; }
    void setTitle(std::optional<std::string> title) { m_title = std::move(title); }
    int64_t count() const { return m_count; }
    void setCount(int64_t count) { m_count = count; }
    void setOnTap(ViewEventHandler handler) { m_onTap = std::move(handler); }
    bool hasTapHandler() const { return bool(m_onTap); }
    // Does nothing when no handler has been set.
    void tap(const Value::Map& body)
    {
        if (m_onTap)
            m_onTap(body);
    }

    std::optional<platform::graphics::Color> accent;

private:
    // Initial values, visible through the getters before script sets anything.
    std::optional<std::string> m_title { "untitled" };
    int64_t m_count { 7 };
    ViewEventHandler m_onTap;
};

class BadgeManager final : public ViewManager {
public:
    static void define(ModuleDefinition<BadgeManager>& d);

    std::shared_ptr<platform::ui::View> view() override;
    std::shared_ptr<platform::ui::View> makeDefaultView() override;
    void setAccent(std::optional<platform::graphics::Color> value, BadgeView& view, const BadgeView& defaultView);

    // Main thread.
    struct AccentCall {
        std::optional<platform::graphics::Color> value;
        // Pointers used only to identify the views passed in. They are neither owned nor kept
        // valid.
        const BadgeView* view;
        const BadgeView* defaultView;
    };
    std::shared_ptr<BadgeView> lastView;
    int viewsMade { 0 };
    int defaultViewsMade { 0 };
    // One entry per setAccent call, in call order.
    std::vector<AccentCall> accentCalls;
};

}
