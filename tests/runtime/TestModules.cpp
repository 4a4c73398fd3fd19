/*
 * Implements the native side of the test modules. TestHarness stores await() outcomes by id.
 * Probe's methods echo or convert their arguments back through promises and callbacks.
 * MadeQueueModule measures overlapping calls, and BadgeManager applies view properties. Each
 * define() binds script-visible names to member functions or view accessors. The export lines at
 * the end register every class, with BadgeManager under the name Badge. Probe's hold, holdCallback
 * and record keep what they receive under Probe::mutex, so the test thread can inspect or answer
 * it later.
 */
#include "TestModules.h"

#include "platform/core/Queue.h"

#include <chrono>
#include <stdexcept>

namespace runtime_test {

// A second finish for the same id replaces the earlier outcome.
void TestHarness::finish(int64_t id, bool ok, Value value)
{
    std::lock_guard lock(m_mutex);
    m_results[id] = { ok, std::move(value) };
}

std::optional<std::pair<bool, Value>> TestHarness::result(int64_t id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_results.find(id);
    if (found == m_results.end())
        return std::nullopt;
    return found->second;
}

void Probe::define(ModuleDefinition<Probe>& d)
{
    d.method("string", &Probe::string);
    d.method("requiredString", &Probe::requiredString);
    d.method("list", &Probe::list);
    d.method("map", &Probe::map);
    d.method("real", &Probe::real);
    d.method("single", &Probe::single);
    d.method("int32", &Probe::int32);
    d.method("int64", &Probe::int64);
    d.method("uint32", &Probe::uint32);
    d.method("int16", &Probe::int16);
    d.method("boolean", &Probe::boolean);
    d.method("flag", &Probe::flag);
    d.method("date", &Probe::date);
    d.method("data", &Probe::data);
    d.method("color", &Probe::color);
    d.method("any", &Probe::any);
    d.method("three:second:third:resolver:rejecter:", &Probe::three).alias("trio");
    d.method("reply", &Probe::reply);
    d.method("reject", &Probe::reject);
    d.method("twice", &Probe::twice);
    d.method("hold", &Probe::hold);
    d.method("forget", &Probe::forget);
    d.method("holdCallback", &Probe::holdCallback);
    d.method("waiveCallback", &Probe::waiveCallback);
    d.method("record", &Probe::record);
    d.method("explode", &Probe::explode);
}

Value::Map Probe::constantsToExport()
{
    return { { "version", 3 }, { "name", "probe" }, { "limits", Value::map({ { "max", 10 }, { "ratio", 0.5 } }) } };
}

void Probe::int64(int64_t value, Promise promise)
{
    // As text: a double would round the extremes.
    promise.resolve(std::to_string(value));
}

// duration_cast truncates toward zero, so fractions of a millisecond are dropped. An absent date
// resolves with no value.
void Probe::date(std::optional<platform::core::WallTime> value, Promise promise)
{
    if (!value)
        return promise.resolve();
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(value->time_since_epoch()).count();
    promise.resolve(int64_t(milliseconds));
}

void Probe::data(std::optional<Data> value, Promise promise)
{
    if (!value)
        return promise.resolve();
    // Each byte goes through unsigned char, so a byte with the high bit set reads as 128–255
    // instead of a negative number.
    Value::List bytes(value->bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = Value(int(static_cast<unsigned char>(value->bytes[i])));
    promise.resolve(bytes);
}

void Probe::color(std::optional<platform::graphics::Color> value, Promise promise)
{
    if (!value)
        return promise.resolve();
    // Maps a component in 0..1 to 0..255 by rounding half up. For example, 0.5 gives 127.5 + 0.5 =
    // 128.
    auto byte = [](double component) { return int(component * 255 + 0.5); };
    promise.resolve(Value::list({ byte(value->r), byte(value->g), byte(value->b), byte(value->a) }));
}

void Probe::three(double a, std::optional<std::string> b, bool c, Promise promise)
{
    promise.resolve(Value::list({ a, b, c }));
}

// "both" calls success and then failure on the same invocation. Any other unknown mode calls
// neither.
void Probe::reply(std::string mode, Callback success, Callback failure)
{
    if (mode == "success")
        success({ "done", 1 });
    else if (mode == "failure")
        failure({ "failed" });
    else if (mode == "none")
        success();
    else if (mode == "both") {
        success({ "first" });
        failure({ "second" });
    }
}

void Probe::reject(std::optional<std::string> code, std::optional<std::string> message, std::optional<Value::Map> error, Promise promise)
{
    std::optional<platform::core::Error> nativeError;
    // Missing or mistyped fields in the map fall back to an empty string, code 0 or an empty
    // userInfo. A missing code or message becomes an empty string.
    if (error) {
        const Value& fields = Value(*error);
        nativeError = platform::core::Error(fields["domain"].asString() ? *fields["domain"].asString() : "", fields["code"].asInteger().value_or(0),
            fields["description"].asString() ? *fields["description"].asString() : "", fields["userInfo"].asMap() ? *fields["userInfo"].asMap() : Value::Map {});
    }
    promise.reject(code.value_or(""), message.value_or(""), nativeError);
}

void Probe::twice(Callback callback)
{
    // Calls the same callback a second time, letting tests observe how a repeated answer is
    // handled.
    callback({ "first" });
    callback({ "second" });
}

void Probe::hold(Promise promise)
{
    std::lock_guard lock(mutex);
    heldPromises.push_back(std::move(promise));
}

void Probe::holdCallback(Callback callback)
{
    std::lock_guard lock(mutex);
    heldCallbacks.push_back(std::move(callback));
}

void Probe::record(std::optional<std::string> text)
{
    std::lock_guard lock(mutex);
    recorded.push_back(text.value_or("(absent)"));
}

void Probe::explode()
{
    // An exception escaping a module method, for tests of how the runtime reports it.
    throw std::runtime_error("kaboom");
}

void MadeQueueModule::work(int64_t index)
{
    // running counts the calls in flight. The compare-exchange loop raises maxRunning to the
    // highest value seen. On failure it reloads seen and stops once maxRunning is already at least
    // now.
    int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) { }
    // Give an overlapping call the chance to show itself.
    for (int i = 0; i < 20; ++i)
        std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        // Records completion order under the lock, since calls may overlap.
        order.push_back(index);
    }
    --running;
}

MainSetupModule::MainSetupModule()
    : madeOnMain(platform::core::isMainThread())
{
}

void BadgeManager::define(ModuleDefinition<BadgeManager>& d)
{
    // title and count go straight to the view's setter and getter. accent goes through the
    // manager's setAccent, and onTap installs an event handler on the view.
    d.property("title", &BadgeView::setTitle, &BadgeView::title);
    d.property("count", &BadgeView::setCount, &BadgeView::count);
    d.property("accent", &BadgeManager::setAccent);
    d.eventProperty("onTap", &BadgeView::setOnTap);
}

std::shared_ptr<platform::ui::View> BadgeManager::view()
{
    // Counts the views made and keeps the most recent one alive for inspection.
    ++viewsMade;
    lastView = std::make_shared<BadgeView>();
    return lastView;
}

std::shared_ptr<platform::ui::View> BadgeManager::makeDefaultView()
{
    ++defaultViewsMade;
    auto view = std::make_shared<BadgeView>();
    // The default view's accent has r and g at 0 and b and a at 1. setAccent falls back to this
    // value.
    view->accent = platform::graphics::Color { 0, 0, 1, 1 };
    return view;
}

void BadgeManager::setAccent(std::optional<platform::graphics::Color> value, BadgeView& view, const BadgeView& defaultView)
{
    accentCalls.push_back({ value, &view, &defaultView });
    // A null accent restores the default view's accent instead of clearing the property.
    view.accent = value ? value : defaultView.accent;
}

NV_EXPORT_MODULE(TestHarness);
NV_EXPORT_MODULE(Probe);
NV_EXPORT_MODULE(EventSource);
NV_EXPORT_MODULE(OwnQueueModule);
NV_EXPORT_MODULE(MadeQueueModule);
NV_EXPORT_MODULE(MainSetupModule);
NV_EXPORT_MODULE_AS(BadgeManager, "Badge");

}
