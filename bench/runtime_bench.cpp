// The script runtime's hand-offs against their floors, measured in one run:
//   PromiseRoundTrip   the script awaits a native method that resolves on its own queue
//   BareRoundTrip      the same two hops with the queue primitives and nothing else
//   PromiseRoundTripWithoutHandOff
//                      the runtime's own work: the method runs at once on the JS thread
//   EventDelivery      native events to a script listener
//   BareOneWay         the same posting with the queue primitives alone
//   DirectJSCCall      a script function called from C++ on its own thread
//   RoundTripRatio     the first two alternated, with their ratio (goal: at most 1.5)
// Each iteration is a batch; items per second count round trips, events or calls.

#include "bench/BenchmarkMain.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/JSValueConversion.h"
#include "platform/runtime/ModuleDefinition.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <mutex>

namespace {

using platform::core::Value;
using namespace bench;
using namespace platform::runtime;

constexpr int batch = 1000;

// Raised once a batch has finished.
Signal& doneSignal()
{
    static Signal signal;
    return signal;
}

class BenchModule final : public Module {
public:
    static void define(ModuleDefinition<BenchModule>& d)
    {
        d.method("echo", &BenchModule::echo);
        d.method("done", &BenchModule::done);
    }
    std::vector<std::string> supportedEvents() const override { return { "tick" }; }
    void echo(int64_t value, Promise promise) { promise.resolve(value); }
    void done() { doneSignal().raise(); }
};

// Runs each task at once on the posting thread: a method queue without a hand-off, to
// measure the runtime's own work per round trip.
class InlineQueue final : public platform::core::Queue {
public:
    InlineQueue() : Queue("bench.inline") { }
    void async(platform::core::Task task) override { task(); }
    bool isCurrent() const override { return false; }
};

class InlineModule final : public Module {
public:
    InlineModule() { setMethodQueue(std::make_shared<InlineQueue>()); }
    static void define(ModuleDefinition<InlineModule>& d) { d.method("echo", &InlineModule::echo); }
    void echo(int64_t value, Promise promise) { promise.resolve(value); }
};

class Runtime {
public:
    Runtime()
    {
        platform::core::MainRunLoop::bindToCurrentThread();
        bridge = Bridge::create(std::weak_ptr<BridgeDelegate>());
        (void)bridge->evaluateScriptAndWait(R"(
            async function roundTrips(n) {
                for (let i = 0; i < n; i++) await NativeModules.BenchModule.echo(i);
                NativeModules.BenchModule.done();
            }
            async function inlineRoundTrips(n) {
                for (let i = 0; i < n; i++) await NativeModules.InlineModule.echo(i);
                NativeModules.BenchModule.done();
            }
            let received = 0;
            let expected = 0;
            NativeModules.BenchModule.addListener('tick', () => {
                if (++received === expected) { received = 0; NativeModules.BenchModule.done(); }
            });
            function expectEvents(n) { expected = n; }
            function noop(x) { return x; }
        )");
        module = bridge->module<BenchModule>();
    }
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<BenchModule> module;
};

Runtime& runtime()
{
    static Runtime instance;
    return instance;
}

void PromiseRoundTripWithoutHandOff(benchmark::State& state)
{
    auto& r = runtime();
    for (auto _ : state) {
        r.bridge->evaluateScript("inlineRoundTrips(" + std::to_string(batch) + ")");
        doneSignal().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(PromiseRoundTripWithoutHandOff)->UseRealTime();

double threadCPUSeconds(platform::core::Queue& queue)
{
    double seconds = 0;
    queue.sync([&] {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        seconds = double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    });
    return seconds;
}

void PromiseRoundTrip(benchmark::State& state)
{
    auto& r = runtime();
    double jsStart = threadCPUSeconds(*r.bridge->jsQueue());
    double methodStart = threadCPUSeconds(*r.module->methodQueue());
    for (auto _ : state) {
        r.bridge->evaluateScript("roundTrips(" + std::to_string(batch) + ")");
        doneSignal().wait();
    }
    double trips = double(state.iterations()) * batch;
    // CPU time each thread spends per round trip, waiting included.
    state.counters["js_cpu_us"] = (threadCPUSeconds(*r.bridge->jsQueue()) - jsStart) / trips * 1e6;
    state.counters["method_cpu_us"] = (threadCPUSeconds(*r.module->methodQueue()) - methodStart) / trips * 1e6;
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(PromiseRoundTrip)->UseRealTime();

void BareRoundTrip(benchmark::State& state)
{
    auto home = platform::core::makeSerialQueue("bench.home");
    auto away = platform::core::makeSerialQueue("bench.away");
    Signal signal;
    std::function<void(int)> hop = [&](int left) {
        if (left == 0)
            return signal.raise();
        away->async([&, left] { home->async([&, left] { hop(left - 1); }); });
    };
    double homeStart = threadCPUSeconds(*home), awayStart = threadCPUSeconds(*away);
    for (auto _ : state) {
        home->async([&] { hop(batch); });
        signal.wait();
    }
    double trips = double(state.iterations()) * batch;
    state.counters["home_cpu_us"] = (threadCPUSeconds(*home) - homeStart) / trips * 1e6;
    state.counters["away_cpu_us"] = (threadCPUSeconds(*away) - awayStart) / trips * 1e6;
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BareRoundTrip)->UseRealTime();

// Round trips of both kinds in alternating batches, so that the machine's load weighs on
// both alike. Counters are medians over the batches; "ratio" is the promise round trip's
// time over the bare one's.
void RoundTripRatio(benchmark::State& state)
{
    auto& r = runtime();
    auto home = platform::core::makeSerialQueue("bench.home");
    auto away = platform::core::makeSerialQueue("bench.away");
    Signal bareSignal;
    constexpr int small = 200;
    std::function<void(int)> hop = [&](int left) {
        if (left == 0)
            return bareSignal.raise();
        away->async([&, left] { home->async([&, left] { hop(left - 1); }); });
    };
    std::vector<double> promiseTimes, bareTimes;
    for (auto _ : state) {
        auto start = Clock::now();
        r.bridge->evaluateScript("roundTrips(" + std::to_string(small) + ")");
        doneSignal().wait();
        auto middle = Clock::now();
        home->async([&] { hop(small); });
        bareSignal.wait();
        auto end = Clock::now();
        promiseTimes.push_back(std::chrono::duration<double>(middle - start).count() / small);
        bareTimes.push_back(std::chrono::duration<double>(end - middle).count() / small);
    }
    double promise = median(promiseTimes), bare = median(bareTimes);
    state.counters["promise_per_s"] = 1 / promise;
    state.counters["bare_per_s"] = 1 / bare;
    state.counters["ratio"] = promise / bare;
}
BENCHMARK(RoundTripRatio)->UseRealTime()->MinTime(2);

void EventDelivery(benchmark::State& state)
{
    auto& r = runtime();
    (void)r.bridge->evaluateScriptAndWait("expectEvents(" + std::to_string(batch) + ")");
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            r.module->sendEvent("tick", i);
        doneSignal().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(EventDelivery)->UseRealTime();

void BareOneWay(benchmark::State& state)
{
    auto queue = platform::core::makeSerialQueue("bench.oneWay");
    Signal signal;
    int received = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            queue->async([&, i] {
                benchmark::DoNotOptimize(i);
                if (++received == batch) {
                    received = 0;
                    signal.raise();
                }
            });
        }
        signal.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BareOneWay)->UseRealTime();

void DirectJSCCall(benchmark::State& state)
{
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSValueRef function = JSEvaluateScript(ctx, JSString("(function noop(x) { return x; })"), nullptr, nullptr, 1, nullptr);
    JSObjectRef callee = JSValueToObject(ctx, function, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            JSValueRef argument = JSValueMakeNumber(ctx, i);
            benchmark::DoNotOptimize(JSObjectCallAsFunction(ctx, callee, nullptr, 1, &argument, nullptr));
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    JSGlobalContextRelease(ctx);
}
BENCHMARK(DirectJSCCall);

}

NV_EXPORT_MODULE(BenchModule);
NV_EXPORT_MODULE(InlineModule);

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
