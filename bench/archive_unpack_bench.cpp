// Unpacking a realistic engagement bundle (a 2 MB one-line script, a survey page and 200
// assets) with our extractor (staging folder, checks, swap) against `unzip -o -q` into an
// empty folder, alternated 20 times. Prints each sample and the medians' ratio.
//   archive_unpack_bench [--rounds N] [ROUNDS]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"
#include "platform/archive/ZipArchive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

// The stream is a temporary, so the file is closed at the end of the statement; parent folders are
// created first.
void write(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}

int main(int argc, char** argv)
{
    int rounds = 20;
    // --rounds and the positional ROUNDS share this setter, so whichever appears last wins; a
    // value outside 1 to 1000000 makes parse exit with status 2.
    auto setRounds = [&](std::string_view value) { return CommandLine::parseNumber(value, rounds, 1, 1000000); };
    CommandLine("archive_unpack_bench", "Unpacks an engagement bundle with our extractor and with unzip, alternated.")
        .value("--rounds", "N", setRounds, "rounds (20)")
        .positional("ROUNDS", setRounds, "the same as --rounds")
        .parse(argc, argv);
    // This is set up before the folder is made, so the folder registered by makeTemporaryFolder is
    // removed if a signal arrives.
    cleanUpOnSignals();
    const fs::path root = makeTemporaryFolder("nv-unpack-bench");
    if (root.empty())
        return 1;
    const fs::path content = root / "content";
    // The fixed seed makes every run build the same bundle and therefore the same archive.
    std::mt19937_64 random(42);
    // The script: one line of identifiers and literals, as a minifier writes it.
    std::string script = "var NuvarelQO=(function(){var INFO={SDK_VERSION:\"1.0.0\"};";
    // Functions are appended until the script reaches at least 2 MiB, and then the closing "})();"
    // is added.
    while (script.size() < 2 * 1024 * 1024)
        script += "function f" + std::to_string(random() % 100000) + "(a,b){return a+b*" + std::to_string(random() % 997) + "};";
    write(content / "nuvarel-qo-sdk.min.js", script + "})();");
    write(content / "survey" / "index.html", std::string(4000, 'h'));
    write(content / "survey" / "survey.css", std::string(1500, 'c'));
    write(content / "survey" / "survey.js", std::string(3000, 'j'));
    for (int i = 0; i < 200; ++i) {
        // Each asset is 2000 to 31999 bytes; even indices get random bytes, odd ones a repeating
        // pattern.
        std::string bytes(2000 + random() % 30000, '\0');
        if (i % 2 == 0) {
            for (auto& b : bytes) // images: incompressible
                b = static_cast<char>(random());
        } else {
            for (size_t k = 0; k < bytes.size(); ++k) // styles and fonts: compressible
                bytes[k] = "abcdefgh {};:\n"[(k * 7 + i) % 14];
        }
        write(content / "assets" / ("asset-" + std::to_string(i) + (i % 2 ? ".css" : ".png")), bytes);
    }
    const fs::path archive = root / "sdk.zip";
    // zip runs inside content and archives ".", so the entries are stored relative to content, and
    // -X leaves out extra file attributes.
    if (!runQuietly({ "zip", "-q", "-r", "-X", archive.string(), "." }, content)) {
        std::fprintf(stderr, "zip failed\n");
        return 1;
    }

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        const fs::path oursDestination = root / ("ours-" + std::to_string(round)) / "sdk";
        const fs::path theirsDestination = root / ("unzip-" + std::to_string(round));
        fs::create_directories(oursDestination.parent_path());
        fs::create_directories(theirsDestination);
        auto measureOurs = [&] {
            auto start = Clock::now();
            auto status = platform::archive::ZipArchive::unzipFileAtPath(archive, oursDestination, true, std::nullopt);
            ours.push_back(millisecondsSince(start));
            if (!status.ok()) {
                std::fprintf(stderr, "unpack failed: %s\n", status.error().description.c_str());
                std::exit(1);
            }
        };
        auto measureUnzip = [&] {
            auto start = Clock::now();
            bool unzipped = runQuietly({ "unzip", "-o", "-q", archive.string(), "-d", theirsDestination.string() });
            theirs.push_back(millisecondsSince(start));
            if (!unzipped) {
                std::fprintf(stderr, "unzip failed\n");
                std::exit(1);
            }
        };
        // Even rounds run ours first and odd rounds run unzip first, so the tool running second,
        // with the archive already read once, is not always the same one.
        if (round % 2 == 0) {
            measureOurs();
            measureUnzip();
        } else {
            measureUnzip();
            measureOurs();
        }
        std::fprintf(stderr, "round %2d: ours %.2f ms, unzip %.2f ms\n", round, ours.back(), theirs.back());
        // Both destinations are removed each round, so every round unpacks into folders that do
        // not yet exist.
        fs::remove_all(oursDestination.parent_path());
        fs::remove_all(theirsDestination);
    }
    // A ratio below 1 means ours was faster: medians of 45 ms and 50 ms give 0.900.
    const double ratio = median(ours) / median(theirs);
    std::printf("archive %ju bytes; median ours %.2f ms, unzip -o -q %.2f ms; ratio %.3f (goal <= 1.1)\n",
        static_cast<uintmax_t>(fs::file_size(archive)), median(ours), median(theirs), ratio);
    fs::remove_all(root);
    return 0;
}
