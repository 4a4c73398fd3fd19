// Transfers over loopback against the curl command line, in one run:
//   a large file from nginx into a file: by a URLSession download task, and by Haulix `haul`
//     with "path" through a real bridge                      vs  curl -s -o FILE URL
//   many small files at once into memory: URLSession data tasks (as many connections per
//     host as transfers)                                      vs  curl -Z --parallel-max N
//   a multipart file part (Haulix `haulForm`, the part read from a file) to an in-process
//     server that counts the body and drops it               vs  curl -F name=@FILE
//   the large file as a `haul` PUT body from the file, with and without chunked encoding, to
//     that server                                             vs  curl -T FILE
// with the growth of the resident set during ours.
//
// A plain timing program: each figure is the median of --runs samples, ours and curl's taken
// alternately so that load from other processes falls on both. Throughput ratios are ours
// divided by curl's (1.0 = as fast as curl).
//
//   build/bin/net_bench [--size-mb N (1024)] [--count N (200)] [--small-kb N (16)]
//                       [--form-mb N (64)] [--runs N (3)] [--dir D]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include "filetransfer/Haulix.h"
#include "filetransfer/HaulixReqBuilder.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/net/URLSession.h"
#include "platform/runtime/Bridge.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/RecordingServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
using namespace platform::net;

// Gives the bridge an empty source URL. The benchmark uses the bridge only to call Haulix methods
// directly through callAndWait.
class NoBundle final : public BridgeDelegate {
public:
    std::string sourceURLForBridge(Bridge&) override { return {}; }
};

// Reads the first three whitespace-separated fields of /proc/loadavg, the 1, 5 and 15 minute load
// averages, and joins them with spaces. If the file cannot be read, the three strings stay empty
// and the result is just the two spaces.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Writes exactly `bytes` pseudo-random bytes in blocks of up to 1 MiB, so the content does not
// compress. The same seed always gives the same file, and zero bytes leaves an empty, truncated
// file.
void makeFile(const fs::path& path, size_t bytes, uint64_t seed)
{
    std::mt19937_64 random(seed);
    // 131072 words of 8 bytes each make one 1 MiB buffer, which is refilled for every block.
    std::vector<uint64_t> words((1 << 20) / 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    while (bytes > 0) {
        for (auto& word : words)
            word = random();
        // The last block may be partial and takes only the front of the buffer. For a 16 KiB file,
        // the single block writes 16384 of the 1048576 bytes just generated.
        size_t n = std::min<size_t>(bytes, 1 << 20);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

// Counts what the session delivers and wakes the waiter when `expected` tasks completed.
class CountingDelegate final : public URLSessionDelegate {
public:
    // Starts a new batch by resetting every count. It must run before the batch's tasks are
    // resumed, or callbacks that arrive first would be counted and then wiped. Data tasks leave
    // moveTo empty; download tasks pass the file each download is renamed to.
    void expect(size_t tasks, std::string moveTo = {})
    {
        std::lock_guard lock(m_mutex);
        m_expected = tasks;
        m_completed = 0;
        m_failed = 0;
        m_bytes = 0;
        m_moveTo = std::move(moveTo);
    }
    // False when a task failed.
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        // There is no timeout. The wait ends only when as many completions as expected have
        // arrived, and failed tasks count as completed too.
        m_condition.wait(lock, [&] { return m_completed >= m_expected; });
        return m_failed == 0;
    }
    // m_bytes is atomic because didReceiveData adds to it without taking the mutex.
    uint64_t bytes() const { return m_bytes.load(); }

    // Adds up each chunk of the data tasks; the total is compared with count times the file size
    // after the batch.
    void didReceiveData(URLSession&, URLSessionTask&, const std::string& data) override { m_bytes += data.size(); }
    void didFinishDownloadingToURL(URLSession&, URLSessionTask&, const std::string& location) override
    {
        // The target is copied under the lock because expect may replace m_moveTo from another
        // thread.
        std::string target;
        {
            std::lock_guard lock(m_mutex);
            target = m_moveTo;
        }
        // One error_code serves both calls, and rename clears it on success. So only a failed
        // rename marks the task as failed here.
        std::error_code error;
        m_bytes += fs::file_size(location, error);
        fs::rename(location, target, error);
        if (error)
            ++m_failed;
    }
    // Counts every task, with or without an error, and wakes the waiter, so wait() returns even
    // when transfers fail.
    void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<platform::core::Error>& error) override
    {
        std::lock_guard lock(m_mutex);
        if (error) {
            ++m_failed;
            std::fprintf(stderr, "task failed: %s\n", error->description.c_str());
        }
        ++m_completed;
        m_condition.notify_all();
    }

private:
    // The mutex guards the counts and m_moveTo; the condition variable is signalled at every
    // completion.
    std::mutex m_mutex;
    std::condition_variable m_condition;
    size_t m_expected { 0 };
    size_t m_completed { 0 };
    size_t m_failed { 0 };
    std::string m_moveTo;
    std::atomic<uint64_t> m_bytes { 0 };
};

// Calls a Haulix method as the script would and runs the main loop until its callback.
std::optional<Value::List> callAndWait(Bridge& bridge, const std::string& method, Value::List arguments)
{
    // The answer and its mutex live in shared pointers so that a reply arriving after the
    // 30-minute wait has given up still writes into storage that exists. Only the first reply is
    // kept.
    auto answer = std::make_shared<std::optional<Value::List>>();
    auto mutex = std::make_shared<std::mutex>();
    bridge.callMethod("Haulix", method, std::move(arguments), [answer, mutex](const MethodReply& reply) {
        std::lock_guard lock(*mutex);
        if (!*answer)
            *answer = reply.arguments;
    });
    // Waits by running the main run loop, which main binds to this thread, until a reply is stored
    // or 30 minutes pass. After a timeout, the function returns nullopt.
    platform::core::MainRunLoop::runUntil([&] {
        std::lock_guard lock(*mutex);
        return answer->has_value();
    }, std::chrono::minutes(30));
    std::lock_guard lock(*mutex);
    return *answer;
}

// Formats each sample with three decimals, separated by single spaces. For example, {1.5, 2} gives
// "1.500 2.000", and no samples give an empty string.
std::string joined(const std::vector<double>& samples)
{
    std::string out;
    char buffer[32];
    for (double sample : samples) {
        std::snprintf(buffer, sizeof buffer, "%s%.3f", out.empty() ? "" : " ", sample);
        out += buffer;
    }
    return out;
}

// The medians in the table; every sample, in the order taken, on stderr.
void printRate(const std::string& measure, double bytes, const std::vector<double>& oursSamples, const std::vector<double>& curlSamples,
    const std::string& target)
{
    std::fprintf(stderr, "%s: ours %s s; curl %s s\n", measure.c_str(), joined(oursSamples).c_str(), joined(curlSamples).c_str());
    // Rates are in MiB/s, computed as bytes / seconds / 1048576. For example, 1073741824 bytes in
    // a median of 2 s gives 512 MiB/s.
    double ours = median(oursSamples), curl = median(curlSamples);
    double oursRate = bytes / ours / 1048576.0, curlRate = bytes / curl / 1048576.0;
    // curl / ours equals oursRate / curlRate because both moved the same bytes. Ours at 2.0 s and
    // curl at 1.8 s prints 0.90x.
    std::printf("| %s | %.3f s (%.0f MiB/s) | %.3f s (%.0f MiB/s) | %.2fx | %s |\n", measure.c_str(), ours, oursRate, curl, curlRate,
        curl / ours, target.c_str());
    std::fflush(stdout);
}

}

int main(int argc, char** argv)
{
    // Defaults for the options parsed below; each option's bounds are the last two arguments of
    // its number() call.
    size_t sizeMB = 1024, count = 200, smallKB = 16, formMB = 64;
    int runs = 3;
    std::string dir;
    CommandLine("net_bench", "The network stack's downloads, data tasks and uploads against curl, on a loopback nginx.")
        .number("--size-mb", "MIB", sizeMB, "size of the large download (1024)", size_t(0), size_t(1) << 20)
        .number("--count", "N", count, "number of small files fetched at once (200)", size_t(1), size_t(1000000))
        .number("--small-kb", "KIB", smallKB, "size of each small file (16)", size_t(0), size_t(1) << 20)
        .number("--form-mb", "MIB", formMB, "size of the multipart file part (64)", size_t(0), size_t(1) << 20)
        .number("--runs", "N", runs, "runs, reported as medians (3)", 1, 1000)
        .text("--dir", "PATH", dir, "folder for the temporary folder (the system's)")
        .parse(argc, argv);
    cleanUpOnSignals();

    // Binds the main run loop to this thread before anything runs it: callAndWait, the request
    // build and the final runUntilIdle.
    platform::core::MainRunLoop::bindToCurrentThread();
    fs::path root = makeTemporaryFolder("net-bench", dir);
    if (root.empty() || !setUpBenchHome(root))
        return 1;
    fs::create_directories(root / "out");

    auto started = test_support::NginxFixture::start();
    if (!started) {
        std::fprintf(stderr, "nginx: %s\n", started.error().description.c_str());
        return 1;
    }
    auto nginx = std::move(*started);
    // The nginx process and its folder are registered so that an interrupting signal stops and
    // removes them.
    stopOnSignal(nginx->pid());
    removeOnSignal(nginx->folder());
    std::fprintf(stderr, "making %zu MiB, %zu x %zu KiB, %zu MiB; load average %s\n", sizeMB, count, smallKB, formMB, loadAverage().c_str());
    // The size is widened to 64 bits before the shift. The default 1024 gives 1073741824 bytes,
    // and the 1 << 20 MiB maximum gives 2^40 bytes.
    const uint64_t bigBytes = uint64_t(sizeMB) << 20;
    // Distinct seeds give distinct contents: 1 for the large file, 100 + i for the small ones and
    // 2 for the form file.
    makeFile(nginx->pathFor("/big.bin"), bigBytes, 1);
    std::vector<std::string> smallUrls;
    for (size_t i = 0; i < count; ++i) {
        std::string name = "/small/" + std::to_string(i) + ".bin";
        // The folder is made once, before the first small file. count is at least 1, so this
        // always runs.
        if (i == 0)
            fs::create_directories(nginx->pathFor("/small"));
        // smallKB << 10 gives bytes per file, 16384 for the default. A zero size makes empty
        // files, and the byte check then expects 0.
        makeFile(nginx->pathFor(name), smallKB << 10, 100 + i);
        smallUrls.push_back(nginx->url(name));
    }
    const auto formFile = (root / "form.bin").string();
    makeFile(formFile, formMB << 20, 2);
    // Reads both source files once before any sample is taken.
    runQuietly({ "cat", nginx->pathFor("/big.bin").string(), formFile });

    auto delegate = std::make_shared<NoBundle>();
    auto bridge = Bridge::create(delegate);
    bridge->flush();

    std::printf("load average at start: %s\n\n", loadAverage().c_str());
    // A table with five columns; printRate adds one row per measure.
    std::printf("| measure | ours | curl | ours / curl (throughput) | target |\n|---|---|---|---|---|\n");

    const auto bigUrl = nginx->url("/big.bin");
    const auto curlTarget = (root / "out" / "curl.bin").string();
    // Compares a file's size with the expected count and prints both on a mismatch or a stat
    // error. On success the file is removed, so the next run's check cannot pass on a stale copy.
    auto checkSize = [&](const std::string& path, uint64_t expected, const char* who) {
        std::error_code error;
        auto size = fs::file_size(path, error);
        if (error || size != expected) {
            std::fprintf(stderr, "%s: %s holds %llu bytes, not %llu\n", who, path.c_str(), (unsigned long long)size, (unsigned long long)expected);
            return false;
        }
        fs::remove(path, error);
        return true;
    };

    // The large file by a download task.
    long long downloadGrowth = 0, haulGrowth = 0, formPeak = 0, formGrowth = 0;
    {
        // The session and its delegate are kept for the warm-up and all runs, and invalidated
        // after the last one.
        auto counter = std::make_shared<CountingDelegate>();
        auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), counter);
        const auto target = (root / "out" / "task.bin").string();
        // One untimed transfer of each first: the new file's write-back and the page cache
        // settle before the samples.
        {
            counter->expect(1, target);
            URLRequest request;
            request.url = bigUrl;
            session->downloadTaskWithRequest(request)->resume();
            // The warm-up runs our download first and curl's second, each with its size check. Any
            // failure ends the program with status 1.
            if (!counter->wait() || !checkSize(target, bigBytes, "warm-up") || !runQuietly({ "curl", "-s", "-o", curlTarget, bigUrl })
                || !checkSize(curlTarget, bigBytes, "curl warm-up"))
                return 1;
        }
        std::vector<double> ours, curl;
        for (int run = 0; run < runs; ++run) {
            // expect is reset before each resume, and the file is renamed to the same target every
            // run, since checkSize removes it after each check.
            counter->expect(1, target);
            ResidentSetWatch watch;
            auto start = Clock::now();
            URLRequest request;
            request.url = bigUrl;
            session->downloadTaskWithRequest(request)->resume();
            bool ok = counter->wait();
            ours.push_back(secondsSince(start));
            // Only the largest resident-set growth over the runs is kept, for the closing table.
            downloadGrowth = std::max(downloadGrowth, watch.stop());
            if (!ok || !checkSize(target, bigBytes, "download task"))
                return 1;
            start = Clock::now();
            // curl's time includes starting the process, and its output file is size-checked like
            // ours.
            if (!runQuietly({ "curl", "-s", "-o", curlTarget, bigUrl })) {
                std::fprintf(stderr, "curl failed\n");
                return 1;
            }
            curl.push_back(secondsSince(start));
            if (!checkSize(curlTarget, bigBytes, "curl"))
                return 1;
        }
        session->finishTasksAndInvalidate();
        printRate(std::to_string(sizeMB) + " MiB into a file, download task", double(bigBytes), ours, curl, ">= 0.9x");
    }

    // The large file by haul with "path".
    {
        const auto target = (root / "out" / "haul.bin").string();
        std::vector<double> ours, curl;
        for (int run = 0; run < runs; ++run) {
            ResidentSetWatch watch;
            auto start = Clock::now();
            // The arguments are an options map holding "path", an id unique per run ("big0",
            // "big1", ...), the method, the URL, an empty header map and a null value.
            auto reply = callAndWait(*bridge, "haul",
                { Value(Value::Map { { "path", target } }), "big" + std::to_string(run), "GET", bigUrl, Value(Value::Map()), Value() });
            ours.push_back(secondsSince(start));
            haulGrowth = std::max(haulGrowth, watch.stop());
            // Success is a reply whose first element is null; anything else is printed as JSON
            // before exiting.
            if (!reply || reply->empty() || !(*reply)[0].isNull()) {
                std::fprintf(stderr, "haul failed: %s\n", reply ? Value(*reply).toJSONString().c_str() : "no answer");
                return 1;
            }
            if (!checkSize(target, bigBytes, "haul"))
                return 1;
            start = Clock::now();
            // curl's exit status is not checked here, but the size check after it stops the run on
            // a failed transfer.
            runQuietly({ "curl", "-s", "-o", curlTarget, bigUrl });
            curl.push_back(secondsSince(start));
            if (!checkSize(curlTarget, bigBytes, "curl"))
                return 1;
        }
        printRate(std::to_string(sizeMB) + " MiB into a file, haul with \"path\"", double(bigBytes), ours, curl, ">= 0.9x");
    }

    // Many small files at once into memory.
    {
        auto counter = std::make_shared<CountingDelegate>();
        auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
        // One connection per transfer lets all count requests run at once, matching curl's
        // --parallel-max count.
        configuration.HTTPMaximumConnectionsPerHost = static_cast<int>(count);
        auto session = URLSession::make(configuration, counter);
        // -Z runs curl's transfers in parallel; each URL gets its own -o /dev/null.
        std::vector<std::string> curlArguments { "curl", "-s", "-Z", "--parallel-max", std::to_string(count) };
        for (const auto& url : smallUrls) {
            curlArguments.push_back("-o");
            curlArguments.push_back("/dev/null");
            curlArguments.push_back(url);
        }
        std::vector<double> ours, curl;
        // At least five samples are taken for this short measure: runs 3 still gives 5.
        for (int run = 0; run < std::max(runs, 5); ++run) {
            counter->expect(count);
            auto start = Clock::now();
            // All tasks are created before any is resumed, so the batch starts together inside the
            // timed span.
            std::vector<std::shared_ptr<URLSessionTask>> tasks;
            for (const auto& url : smallUrls) {
                URLRequest request;
                request.url = url;
                tasks.push_back(session->dataTaskWithRequest(request));
            }
            for (auto& task : tasks)
                task->resume();
            bool ok = counter->wait();
            ours.push_back(secondsSince(start));
            // The expected total is count * (smallKB << 10); with the defaults that is 200 * 16384
            // = 3276800 bytes.
            if (!ok || counter->bytes() != count * (smallKB << 10)) {
                std::fprintf(stderr, "small transfers: %llu bytes\n", (unsigned long long)counter->bytes());
                return 1;
            }
            start = Clock::now();
            if (!runQuietly(curlArguments)) {
                std::fprintf(stderr, "curl -Z failed\n");
                return 1;
            }
            curl.push_back(secondsSince(start));
        }
        session->finishTasksAndInvalidate();
        printRate(std::to_string(count) + " x " + std::to_string(smallKB) + " KiB at once into memory, data tasks", double(count * (smallKB << 10)),
            ours, curl, ">= 0.5x");
    }

    // A multipart file part to a counting server.
    {
        test_support::RecordingServer server;
        // The server counts body bytes without keeping them; a port of 0 means it failed to
        // listen.
        server.setKeepBodies(false);
        if (server.port() == 0) {
            std::fprintf(stderr, "the recording server could not listen\n");
            return 1;
        }
        const auto url = server.url("/form");
        const uint64_t formBytes = uint64_t(formMB) << 20;
        std::vector<double> ours, curl;
        // This is the running total of requests the server should have recorded. Ours and curl's
        // each add one, so run r expects 2r+1 and then 2r+2.
        size_t expectedRequests = 0;
        for (int run = 0; run < runs; ++run) {
            ResidentSetWatch watch;
            auto start = Clock::now();
            Value::List form { Value(Value::Map { { "name", "file" }, { "filename", "form.bin" }, { "data", "Haulix-file://" + formFile } }) };
            auto reply = callAndWait(*bridge, "haulForm",
                { Value(Value::Map()), "form" + std::to_string(run), "POST", url, Value(Value::Map()), Value(std::move(form)) });
            ours.push_back(secondsSince(start));
            formGrowth = std::max(formGrowth, watch.stop());
            // Besides the growth, the peak for the whole process is kept across runs.
            formPeak = std::max(formPeak, watch.peak());
            if (!reply || reply->empty() || !(*reply)[0].isNull()) {
                std::fprintf(stderr, "haulForm failed: %s\n", reply ? Value(*reply).toJSONString().c_str() : "no answer");
                return 1;
            }
            // The check uses at least formBytes, because multipart framing adds boundary and
            // header bytes around the file.
            auto recorded = server.waitForRequests(++expectedRequests);
            if (recorded.size() < expectedRequests || recorded.back().bodyLength < formBytes) {
                std::fprintf(stderr, "the server counted %llu body bytes\n", recorded.empty() ? 0ULL : (unsigned long long)recorded.back().bodyLength);
                return 1;
            }
            start = Clock::now();
            if (!runQuietly({ "curl", "-s", "-o", "/dev/null", "-F", "file=@" + formFile, url })) {
                std::fprintf(stderr, "curl -F failed\n");
                return 1;
            }
            curl.push_back(secondsSince(start));
            auto afterCurl = server.waitForRequests(++expectedRequests);
            if (afterCurl.size() < expectedRequests || afterCurl.back().bodyLength < formBytes) {
                std::fprintf(stderr, "curl's body was cut\n");
                return 1;
            }
        }
        printRate(std::to_string(formMB) + " MiB multipart file part, haulForm", double(formBytes), ours, curl, ">= 0.8x");

        // Of which the build of the request alone (the form body made from the file).
        std::vector<double> builds;
        // Times only the multipart request build, without sending it. The callback ignores its
        // arguments and just sets the flag.
        for (int run = 0; run < runs; ++run) {
            Value::List form { Value(Value::Map { { "name", "file" }, { "filename", "form.bin" }, { "data", "Haulix-file://" + formFile } }) };
            auto built = std::make_shared<std::atomic<bool>>(false);
            auto start = Clock::now();
            nv::HaulixReqBuilder::buildMultipartRequest(std::nullopt, std::string("build"), std::string("POST"), url, Value::Map(), form,
                [built](std::optional<URLRequest>, int64_t) { *built = true; });
            // Runs the main loop until the build's callback sets the flag, or 5 minutes pass.
            platform::core::MainRunLoop::runUntil([&] { return built->load(); }, std::chrono::minutes(5));
            builds.push_back(secondsSince(start));
        }
        std::fprintf(stderr, "building the multipart request: %s s\n", joined(builds).c_str());
        // Prints a row with only our time; the curl and ratio columns stay empty.
        std::printf("| of which building the multipart request (haulForm's own step) | %.3f s | | | recorded |\n", median(builds));
    }

    // The large file as a body, from the file: haul PUT with and without chunked encoding.
    long long uploadGrowth = 0, chunkedGrowth = 0;
    {
        test_support::RecordingServer server;
        server.setKeepBodies(false);
        if (server.port() == 0) {
            std::fprintf(stderr, "the recording server could not listen\n");
            return 1;
        }
        const auto url = server.url("/upload");
        const auto bigFile = nginx->pathFor("/big.bin").string();
        size_t expectedRequests = 0;
        // Waits up to 5 minutes for one more request, then requires its body to hold exactly
        // bigBytes, for both variants and both clients.
        auto counted = [&](const char* what) {
            auto recorded = server.waitForRequests(++expectedRequests, std::chrono::minutes(5));
            if (recorded.size() < expectedRequests || recorded.back().bodyLength != bigBytes) {
                std::fprintf(stderr, "%s: the server counted %llu body bytes\n", what,
                    recorded.empty() ? 0ULL : (unsigned long long)recorded.back().bodyLength);
                return false;
            }
            return true;
        };
        // label names the variant, headers are passed to haul, and growth points at the counter
        // that variant updates.
        struct Variant {
            const char* label;
            Value::Map headers;
            long long* growth;
        };
        const Variant variants[] = {
            { "without chunked encoding", { { "Content-Type", "application/octet-stream" } }, &uploadGrowth },
            { "chunked", { { "Transfer-Encoding", "chunked" } }, &chunkedGrowth },
        };
        for (const auto& variant : variants) {
            std::vector<double> ours, curl;
            for (int run = 0; run < runs; ++run) {
                ResidentSetWatch watch;
                auto start = Clock::now();
                auto reply = callAndWait(*bridge, "haul",
                    { Value(Value::Map()), "up" + std::to_string(run), "PUT", url, Value(variant.headers), Value("Haulix-file://" + bigFile) });
                ours.push_back(secondsSince(start));
                *variant.growth = std::max(*variant.growth, watch.stop());
                if (!reply || reply->empty() || !(*reply)[0].isNull()) {
                    std::fprintf(stderr, "haul PUT failed: %s\n", reply ? Value(*reply).toJSONString().c_str() : "no answer");
                    return 1;
                }
                if (!counted("haul"))
                    return 1;
                start = Clock::now();
                std::vector<std::string> command { "curl", "-s", "-o", "/dev/null", "-T", bigFile };
                // The label decides whether curl is sent the same Transfer-Encoding header as
                // haul.
                if (std::string(variant.label) == "chunked")
                    command.insert(command.end(), { "-H", "Transfer-Encoding: chunked" });
                command.push_back(url);
                if (!runQuietly(command)) {
                    std::fprintf(stderr, "curl -T failed\n");
                    return 1;
                }
                curl.push_back(secondsSince(start));
                if (!counted("curl"))
                    return 1;
            }
            printRate(std::to_string(sizeMB) + " MiB file body, haul PUT " + variant.label, double(bigBytes), ours, curl, ">= 0.8x");
        }
    }

    // Each figure is the maximum growth over that measure's runs, in MiB. The targets are printed
    // labels only and are not checked.
    std::printf("\n| resident set | MiB | target |\n|---|---|---|\n");
    std::printf("| growth during the download task | %.1f | < 32 |\n", downloadGrowth / 1048576.0);
    std::printf("| growth during haul with \"path\" | %.1f | < 32 |\n", haulGrowth / 1048576.0);
    std::printf("| growth during haulForm | %.1f | noted |\n", formGrowth / 1048576.0);
    std::printf("| peak during haulForm (whole process) | %.1f | noted |\n", formPeak / 1048576.0);
    std::printf("| growth during haul PUT of the file, without chunked encoding | %.1f | < 32 |\n", uploadGrowth / 1048576.0);
    std::printf("| growth during haul PUT of the file, chunked | %.1f | < 32 |\n", chunkedGrowth / 1048576.0);
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());

    // Teardown order: invalidate and release the bridge, then run the loop until idle, then
    // release the nginx child, then remove the folder.
    bridge->invalidate();
    bridge.reset();
    platform::core::MainRunLoop::runUntilIdle();
    forgetChild(nginx->pid());
    nginx.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
