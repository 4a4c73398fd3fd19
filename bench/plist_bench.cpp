// The Plist module on a generated property list of about 1 MB (every kind of value,
// nested), in XML and in binary, against the system's tools in the same run:
//   read one key (getDataFromPlistPath)          vs  plistutil -i FILE -o OUT -f xml
//   update one key (updatePlistWithString: read,  vs  the same plistutil run
//     set, write XML atomically)
// and Python's plistlib loading and dumping the same files, timed inside Python.
//
// A plain timing program: each figure is the median of --runs samples, ours and the tool's
// taken alternately so that load from other processes falls on both. The module's methods
// are called directly (no bridge, no script), as its queue calls them.
//
//   build/bin/plist_bench [--runs N (15)] [--dir D]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include "modules/plist/Plist.h"
#include "platform/files/Container.h"
#include "platform/files/PropertyList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::core::Value;
using platform::files::PropertyList;
using platform::files::PropertyValue;
using namespace bench;

namespace {

// About 1 MB of XML: articles, each a dictionary holding every kind of value, some nested.
PropertyValue::Map generatedDictionary()
{
    PropertyValue::Map root;
    for (int i = 0; i < 1300; ++i) {
        std::string id = std::to_string(i);
        PropertyValue::Map article {
            { "title", PropertyValue("Article " + id + ": Zeitung — ümlaut <&>") },
            { "page", PropertyValue(int64_t(i % 64)) },
            { "score", PropertyValue(i * 0.125) },
            { "read", PropertyValue(i % 3 == 0) },
            { "published", PropertyValue(PropertyValue::Date { 1715754601.0 + i * 3600 }) },
            { "thumbnail", PropertyValue(PropertyValue::Data { std::string(96, static_cast<char>(i & 0xFF)) }) },
            { "tags", PropertyValue(PropertyValue::List { PropertyValue("news"), PropertyValue("page-" + id), PropertyValue(int64_t(i)) }) },
            { "layout", PropertyValue(PropertyValue::Map {
                            { "frame", PropertyValue(PropertyValue::List { PropertyValue(0.5), PropertyValue(12.25), PropertyValue(300.0), PropertyValue(200.0) }) },
                            { "overlay", PropertyValue(PropertyValue::Map { { "kind", PropertyValue("badge") }, { "visible", PropertyValue(true) } }) },
                        }) },
        };
        root.emplace("article-" + id, PropertyValue(std::move(article)));
    }
    root.emplace("bench", PropertyValue("initial"));
    return root;
}

// Answers of a call made directly on the module.
struct Answer {
    bool resolved { false };
    Value value;
};

Answer callRead(nv::Plist& module, const std::string& path, const std::string& key)
{
    Answer answer;
    platform::runtime::Promise promise([&](Value v) { answer.resolved = true; answer.value = std::move(v); }, [&](platform::runtime::PromiseRejection) { answer = { false, {} }; });
    module.getDataFromPlistPath(path, key, promise);
    return answer;
}

Answer callUpdate(nv::Plist& module, const std::string& name, const std::string& value)
{
    Answer answer;
    platform::runtime::Promise promise([&](Value v) { answer.resolved = true; answer.value = std::move(v); }, [&](platform::runtime::PromiseRejection) { answer = { false, {} }; });
    module.updatePlistWithString(name, std::string("bench"), value, promise);
    return answer;
}

// plistlib's median load and dump times of FILE, in ms, measured inside Python.
std::pair<double, double> plistlibTimes(const fs::path& dir, const fs::path& file, int runs)
{
    std::string script = (dir / "plistlib_times.py").string();
    if (FILE* out = std::fopen(script.c_str(), "w")) {
        std::fputs("import plistlib, sys, time, statistics\n"
                   "data = open(sys.argv[1], 'rb').read()\n"
                   "fmt = plistlib.FMT_BINARY if data.startswith(b'bplist') else plistlib.FMT_XML\n"
                   "loads, dumps = [], []\n"
                   "for _ in range(int(sys.argv[2])):\n"
                   "    t = time.perf_counter(); d = plistlib.loads(data); loads.append(time.perf_counter() - t)\n"
                   "    t = time.perf_counter(); plistlib.dumps(d, fmt=plistlib.FMT_XML); dumps.append(time.perf_counter() - t)\n"
                   "print(statistics.median(loads) * 1000, statistics.median(dumps) * 1000)\n",
            out);
        std::fclose(out);
    }
    std::string answer = (dir / "plistlib_times.txt").string();
    double load = 0;
    double dump = 0;
    pid_t pid = startProgram({ "python3", script, file.string(), std::to_string(runs) }, answer);
    if (pid > 0)
        waitForProgram(pid);
    if (FILE* in = std::fopen(answer.c_str(), "r")) {
        if (std::fscanf(in, "%lf %lf", &load, &dump) != 2)
            load = dump = 0;
        std::fclose(in);
    }
    return { load, dump };
}

}

int main(int argc, char** argv)
{
    int runs = 15;
    std::string given;
    CommandLine("plist_bench", "The Plist module reading and updating a generated property list, against plistutil and plistlib.")
        .number("--runs", "N", runs, "runs, reported as medians (15)", 1, 100000)
        .text("--dir", "PATH", given, "folder to work in, made if missing and removed at the end (a fresh temporary one)")
        .parse(argc, argv);
    cleanUpOnSignals();
    fs::path dir = given;
    if (dir.empty()) {
        dir = makeTemporaryFolder("plist-bench");
        if (dir.empty())
            return 1;
    }
    if (!setUpBenchHome(dir))
        return 1;

    PropertyValue generated(generatedDictionary());
    const struct {
        const char* label;
        PropertyList::Format format;
        const char* name;
    } forms[] = { { "XML", PropertyList::Format::XML, "bench.plist" }, { "binary", PropertyList::Format::Binary, "bench-binary.plist" } };

    auto module = std::make_shared<nv::Plist>();
    std::printf("Plist module on a generated property list, median of %d runs (ms)\n\n", runs);
    std::printf("| form | size | read one key | update one key | plistutil to XML | read / plistutil | update / plistutil | plistlib load | plistlib dump |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& form : forms) {
        auto original = PropertyList::encode(generated, form.format);
        if (!original.ok())
            return 1;
        fs::path file = dir / "resources" / form.name;
        fs::path out = dir / "plistutil-out.plist";
        auto restore = [&] { return PropertyList::writeFileAtomically(file.string(), *original, 0644).ok(); };
        if (!restore())
            return 1;
        std::vector<double> reads, updates, tool;
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            auto read = callRead(*module, file.string(), "article-1299");
            reads.push_back(millisecondsSince(start));
            if (!read.resolved || !read.value["Value"]["title"].asString()) {
                std::fprintf(stderr, "the read failed\n");
                return 1;
            }

            start = Clock::now();
            bool ran = runQuietly({ "plistutil", "-i", file.string(), "-o", out.string(), "-f", "xml" });
            tool.push_back(millisecondsSince(start));
            if (!ran) {
                std::fprintf(stderr, "plistutil did not run\n");
                return 1;
            }

            start = Clock::now();
            auto updated = callUpdate(*module, form.name, "run " + std::to_string(run));
            updates.push_back(millisecondsSince(start));
            if (!updated.resolved) {
                std::fprintf(stderr, "the update failed\n");
                return 1;
            }
            // The update wrote XML; the next read starts from the original form again.
            if (!restore())
                return 1;
        }
        auto [load, dump] = plistlibTimes(dir, file, runs);
        double toolMs = median(tool);
        std::printf("| %s | %zu KB | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", form.label, original->size() / 1024, median(reads), median(updates), toolMs,
            median(reads) / toolMs, median(updates) / toolMs, load, dump);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
