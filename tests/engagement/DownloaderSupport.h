/*
 * Shared helpers for the downloader tests. zipBatch builds real zip archives through a single
 * python3 run. defaultsFileBytes reads the user defaults file as raw bytes, and
 * savedValuesReadByPython reads it as plistlib does, so saved values are checked by a separate
 * parser. RecordingDelegate appends one Outcome per completion or failure callback, in call order.
 */
#pragma once

// Helpers of the bundle download tests: a home of their own, zips written by Python, a
// recording outcome receiver and the saved values read back with plistlib.

#include "engagement/QoLogger.h"
#include "engagement/QoSDKDownloader.h"
#include "platform/core/Queue.h"
#include "platform/files/UserDefaults.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"
#include "tests/support/TestProcess.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace downloader_test {

namespace fs = std::filesystem;

// Zip bytes for each list of entries name -> content, made by one Python run.
inline std::vector<std::string> zipBatch(const std::vector<std::map<std::string, std::string>>& archives)
{
    // argv[1] is the output folder and argv[2] is the JSON list. Archive i is written as i.zip
    // with deflate. Each entry arrives as a [name, hex] pair, so arbitrary bytes survive the JSON
    // step.
    static const char* script = R"PY(
import json, sys, zipfile
out, archives = sys.argv[1], json.load(open(sys.argv[2]))
for i, entries in enumerate(archives):
    with zipfile.ZipFile('%s/%d.zip' % (out, i), 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, bytes.fromhex(data))
)PY";
    // All archives are written into one temporary folder, which is removed once every archive has
    // been read back.
    const fs::path folder = test_support::makeTempFolder("zip");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entries : archives) {
        nlohmann::json one = nlohmann::json::array();
        for (const auto& [name, bytes] : entries) {
            std::string hex;
            static const char digits[] = "0123456789abcdef";
            // Hex-encodes each byte, high nibble first. For example, 0xC3 becomes "c3", which
            // Python's bytes.fromhex turns back into the same byte.
            for (unsigned char c : bytes) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            // A two-element array, which Python unpacks as name, data. std::map iteration puts the
            // entries in name order.
            one.push_back({ name, hex });
        }
        list.push_back(one);
    }
    test_support::writeFile(folder / "list.json", list.dump());
    // Every argument is shell-quoted, so the script text and paths with spaces reach Python
    // intact.
    test_support::runTool("python3 -c " + test_support::shellQuote(script) + " " + test_support::shellQuote(folder.string())
        + " " + test_support::shellQuote((folder / "list.json").string()));
    std::vector<std::string> result;
    // Archive i is read from i.zip, so the result lines up with the input order.
    for (size_t i = 0; i < archives.size(); ++i)
        result.push_back(test_support::readFile(folder / (std::to_string(i) + ".zip")));
    fs::remove_all(folder);
    return result;
}

inline std::string zipBytes(const std::map<std::string, std::string>& entries) { return zipBatch({ entries }).front(); }

// The defaults file's bytes ("" when there is none).
inline std::string defaultsFileBytes()
{
    const std::string path = platform::files::UserDefaults::standard().path();
    // A missing file and an empty file both read as "".
    return fs::exists(path) ? test_support::readFile(path) : std::string();
}

// completed is true only on success. On failure, error holds whatever the delegate was given,
// which may itself be nullopt.
struct Outcome {
    bool completed { false };
    std::optional<platform::core::Error> error;
};

class RecordingDelegate : public nv::QoSDKDownloaderDelegate {
public:
    void onDownloadCompleted() override { outcomes.push_back({ true, std::nullopt }); }
    void onDownloadFailed(const std::optional<platform::core::Error>& error) override { outcomes.push_back({ false, error }); }
    // Tests note the size before a check and wait until it grows, so several outcomes can
    // accumulate in one test.
    std::vector<Outcome> outcomes;
};

// The saved values as python3's plistlib reads the defaults file.
inline nlohmann::json savedValuesReadByPython()
{
    const std::string path = platform::files::UserDefaults::standard().path();
    // A missing defaults file reads as an empty JSON object.
    if (!fs::exists(path))
        return nlohmann::json::object();
    // plistlib loads the file opened in binary mode. Python dumps the result as JSON, which
    // nlohmann parses for comparison.
    return nlohmann::json::parse(test_support::runTool(
        "python3 -c 'import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\"))))' "
        + test_support::shellQuote(path)));
}

}
