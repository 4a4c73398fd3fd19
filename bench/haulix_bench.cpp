// Haulix file work against the system's tools, in one run, page cache warm:
//   hash sha256 / md5 of a random file through the bridge   vs  sha256sum / md5sum
//   readFile base64 of a 100 MB file through the bridge      vs  base64 -w0 FILE > /dev/null
//     (until the native caller has the text; and, recorded, until the script's promise has it)
//   readStream "utf8" of an ASCII file, bufferSize 1 MiB,
//     to a native event sink                                 vs  cat FILE > /dev/null
//     to a JavaScript listener                               (recorded)
// and the growth of the resident set while hashing and while streaming to JavaScript.
//
// A plain timing program: each figure is the median of --runs samples, ours and the tool's
// taken alternately so that load from other processes falls on both.
//
// With --promise-mb N it only reads a random file of N MiB as base64 from the script, once,
// and prints the time until the promise settled and the process's peak resident set.
//
//   build/bin/haulix_bench [--size-mb N (1024)] [--readfile-mb N (100)] [--runs N (3)] [--dir D]
//                          [--promise-mb N]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include "filetransfer/Haulix.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/ModuleDefinition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bench;
using platform::core::Value;
using namespace platform::runtime;

// The script's listener reports the end of a stream here.
Signal& streamEnded()
{
    static Signal signal;
    return signal;
}

class BenchSink final : public Module {
public:
    static void define(ModuleDefinition<BenchSink>& d) { d.method("ended", &BenchSink::ended); }
    void ended(double bytes) { streamEnded().raise(bytes); }
};

class NoBundle final : public BridgeDelegate {
public:
    std::string sourceURLForBridge(Bridge&) override { return {}; }
};

// What callAndWait keeps of an answer: a resolved text only by its length, so that the
// timing holds no copy of a large reply that the caller would not make.
struct Answer {
    MethodReply::Kind kind { MethodReply::Kind::Invalid };
    size_t textLength { 0 };
    std::string json;
};

// Calls a method as the script would and waits for its answer.
Answer callAndWait(Bridge& bridge, const std::string& method, Value::List arguments)
{
    std::mutex mutex;
    std::condition_variable condition;
    std::optional<Answer> answer;
    bridge.callMethod("Haulix", method, std::move(arguments), [&](const MethodReply& reply) {
        std::lock_guard lock(mutex);
        if (!answer) {
            answer.emplace();
            answer->kind = reply.kind;
            if (reply.kind == MethodReply::Kind::Resolved && reply.value.asString())
                answer->textLength = reply.value.asString()->size();
            else
                answer->json = reply.value.toJSONString();
        }
        condition.notify_all();
    });
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return answer.has_value(); });
    return *answer;
}

// Writes `megabytes` MiB: random bytes, or random letters and line breaks when `ascii`.
void makeFile(const fs::path& path, size_t megabytes, bool ascii)
{
    std::mt19937_64 random(ascii ? 2 : 1);
    std::vector<uint64_t> words((1 << 20) / 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t mb = 0; mb < megabytes; ++mb) {
        for (auto& word : words)
            word = random();
        auto* bytes = reinterpret_cast<unsigned char*>(words.data());
        if (ascii) {
            for (size_t i = 0; i < (1 << 20); ++i)
                bytes[i] = (i % 80 == 79) ? '\n' : static_cast<unsigned char>('a' + bytes[i] % 26);
        }
        out.write(reinterpret_cast<const char*>(bytes), 1 << 20);
    }
}

struct Row {
    std::string measure;
    double ours { 0 };
    double tool { 0 };
    std::string target;
};

size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The largest resident set the process has had, in bytes.
long long peakResidentSet()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

std::string readFileScript(const std::string& path)
{
    return "NativeModules.Haulix.readFile(" + Value(path).toJSONString()
        + ", 'base64').then(text => NativeModules.BenchSink.ended(text.length), () => NativeModules.BenchSink.ended(-1));";
}

void print(const Row& row)
{
    if (row.tool > 0)
        std::printf("| %s | %.3f s | %.3f s | %.2fx | %s |\n", row.measure.c_str(), row.ours, row.tool, row.tool / row.ours, row.target.c_str());
    else
        std::printf("| %s | %.3f s | | | %s |\n", row.measure.c_str(), row.ours, row.target.c_str());
    std::fflush(stdout);
}

}

NV_EXPORT_MODULE(BenchSink);

int main(int argc, char** argv)
{
    size_t sizeMB = 1024, readFileMB = 100, promiseMB = 0;
    int runs = 3;
    std::string dir;
    CommandLine("haulix_bench", "The file-transfer module's hashing, base64 and streaming against the command-line tools.")
        .number("--size-mb", "MIB", sizeMB, "size of the large files (1024)", size_t(0), size_t(1) << 20)
        .number("--readfile-mb", "MIB", readFileMB, "size of the file read whole (100)", size_t(0), size_t(1) << 20)
        .number("--runs", "N", runs, "runs, reported as medians (3)", 1, 1000)
        .number("--promise-mb", "MIB", promiseMB, "only: read a file of this size to a script promise (0: off)", size_t(0), size_t(1) << 20)
        .text("--dir", "PATH", dir, "folder for the temporary folder (the system's)")
        .parse(argc, argv);
    cleanUpOnSignals();

    platform::core::MainRunLoop::bindToCurrentThread();
    fs::path root = makeTemporaryFolder("haulix-bench", dir);
    if (root.empty() || !setUpBenchHome(root))
        return 1;

    if (promiseMB > 0) {
        auto file = (root / "promise.bin").string();
        makeFile(file, promiseMB, false);
        runQuietly({ "cat", file });
        auto bridge = Bridge::create(std::make_shared<NoBundle>());
        bridge->flush();
        long long before = ResidentSetWatch::current();
        auto start = Clock::now();
        bridge->evaluateScript(readFileScript(file));
        double heard = streamEnded().wait();
        double seconds = secondsSince(start);
        long long peak = peakResidentSet();
        size_t expected = base64Length(promiseMB << 20);
        std::printf("readFile base64 of %zu MiB to a script promise: %.2f s, %.0f characters (expected %zu); resident set %.0f MiB before, peak %.0f MiB: %.2fx the text\n",
            promiseMB, seconds, heard, expected, before / 1048576.0, peak / 1048576.0, double(peak) / double(expected));
        bridge->invalidate();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        return heard == double(expected) ? 0 : 1;
    }

    auto randomFile = (root / "random.bin").string();
    auto smallFile = (root / "random-small.bin").string();
    auto asciiFile = (root / "ascii.txt").string();
    std::fprintf(stderr, "making %zu MiB random, %zu MiB random, %zu MiB ASCII in %s\n", sizeMB, readFileMB, sizeMB, root.c_str());
    makeFile(randomFile, sizeMB, false);
    makeFile(smallFile, readFileMB, false);
    makeFile(asciiFile, sizeMB, true);
    for (const auto& file : { randomFile, smallFile, asciiFile })
        runQuietly({ "cat", file });

    auto delegate = std::make_shared<NoBundle>();
    auto bridge = Bridge::create(delegate);
    bridge->flush();

    std::printf("| measure | Haulix | tool | tool / Haulix | target |\n|---|---|---|---|---|\n");

    // Hashes.
    long long hashGrowth = 0;
    for (const auto& [algorithm, tool] : { std::pair { "sha256", "sha256sum" }, std::pair { "md5", "md5sum" } }) {
        std::vector<double> ours, theirs;
        for (int run = 0; run < runs; ++run) {
            ResidentSetWatch watch;
            auto start = Clock::now();
            auto reply = callAndWait(*bridge, "hash", { randomFile, algorithm });
            ours.push_back(secondsSince(start));
            hashGrowth = std::max(hashGrowth, watch.stop());
            if (reply.kind != MethodReply::Kind::Resolved) {
                std::fprintf(stderr, "hash failed: %s\n", reply.json.c_str());
                return 1;
            }
            start = Clock::now();
            runQuietly({ tool, randomFile });
            theirs.push_back(secondsSince(start));
        }
        print({ std::string("hash ") + algorithm + " " + std::to_string(sizeMB) + " MiB", median(ours), median(theirs), ">= 0.95x" });
    }

    // readFile base64.
    double nativeReadFile = 0;
    {
        std::vector<double> ours, theirs;
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            auto reply = callAndWait(*bridge, "readFile", { smallFile, "base64" });
            ours.push_back(secondsSince(start));
            if (reply.kind != MethodReply::Kind::Resolved || reply.textLength != base64Length(readFileMB << 20)) {
                std::fprintf(stderr, "readFile failed: %s (%zu characters)\n", reply.json.c_str(), reply.textLength);
                return 1;
            }
            start = Clock::now();
            runQuietly({ "base64", "-w0", smallFile });
            theirs.push_back(secondsSince(start));
        }
        nativeReadFile = median(ours);
        print({ "readFile base64 " + std::to_string(readFileMB) + " MiB", median(ours), median(theirs), ">= 0.8x" });
    }

    // readStream to a native sink: every event is looked at and dropped.
    {
        std::vector<double> ours, theirs;
        for (int run = 0; run < runs; ++run) {
            Signal ended;
            std::atomic<size_t> bytes { 0 };
            nv::Haulix::setReadStreamEventSink([&](const std::string&, const Value& body) {
                if (const auto* detail = body["detail"].asString())
                    bytes += detail->size();
                if (body["event"] == Value("end"))
                    ended.raise(0);
            });
            auto start = Clock::now();
            bridge->callMethod("Haulix", "readStream", { asciiFile, "utf8", 1 << 20, 0, "native" });
            ended.wait();
            ours.push_back(secondsSince(start));
            nv::Haulix::setReadStreamEventSink({});
            if (bytes != sizeMB << 20) {
                std::fprintf(stderr, "native stream delivered %zu bytes\n", bytes.load());
                return 1;
            }
            start = Clock::now();
            runQuietly({ "cat", asciiFile });
            theirs.push_back(secondsSince(start));
        }
        print({ "readStream utf8 1 MiB chunks of " + std::to_string(sizeMB) + " MiB to a native sink", median(ours), median(theirs), ">= 0.5x" });
    }

    // readStream to a JavaScript listener.
    long long streamGrowth = 0;
    {
        auto installed = bridge->evaluateScriptAndWait(R"(
            globalThis.streamed = 0;
            DeviceEvents.addListener('script', body => {
                if (body.event === 'data') streamed += body.detail.length;
                else if (body.event === 'end') { NativeModules.BenchSink.ended(streamed); streamed = 0; }
            });)");
        if (!installed.ok()) {
            std::fprintf(stderr, "listener: %s\n", installed.error().description.c_str());
            return 1;
        }
        std::vector<double> ours;
        for (int run = 0; run < runs; ++run) {
            ResidentSetWatch watch;
            auto start = Clock::now();
            bridge->callMethod("Haulix", "readStream", { asciiFile, "utf8", 1 << 20, 0, "script" });
            double heard = streamEnded().wait();
            ours.push_back(secondsSince(start));
            streamGrowth = std::max(streamGrowth, watch.stop());
            if (heard != double(sizeMB << 20)) {
                std::fprintf(stderr, "the script heard %.0f bytes\n", heard);
                return 1;
            }
        }
        print({ "readStream utf8 1 MiB chunks of " + std::to_string(sizeMB) + " MiB to a JavaScript listener", median(ours), 0, "recorded" });
    }

    // readFile base64 from the script: until its promise has settled with the text. Last, so
    // that the engine's heap grown by the text does not change the figures above.
    {
        std::vector<double> ours;
        std::string script = readFileScript(smallFile);
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            bridge->evaluateScript(script);
            double heard = streamEnded().wait();
            ours.push_back(secondsSince(start));
            if (heard != double(base64Length(readFileMB << 20))) {
                std::fprintf(stderr, "the script's readFile gave %.0f characters\n", heard);
                return 1;
            }
        }
        std::printf("| readFile base64 %zu MiB to a script promise | %.3f s | native caller %.3f s | %.2fx the native caller's time | <= 3x |\n",
            readFileMB, median(ours), nativeReadFile, median(ours) / nativeReadFile);
    }

    std::printf("\n| resident set growth | MiB | target |\n|---|---|---|\n");
    std::printf("| while hashing | %.1f | < 32 |\n", hashGrowth / 1048576.0);
    std::printf("| while streaming to JavaScript | %.1f | < 32 |\n", streamGrowth / 1048576.0);

    bridge->invalidate();
    bridge.reset();
    platform::core::MainRunLoop::runUntilIdle();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
