// The ```js blocks of docs/*.md, each run as a bundle in the built app on a fresh home.
//
// The convention (docs/script-api.md, "Examples on this page"): a block opened with ```js
// runs; ```js norun does not. Inside a block, a comment line `// prints: TEXT` asks for
// TEXT as a whole line of the app's stdout, `// logs: TEXT` for a line of its stderr that
// contains TEXT, and `// may log: TEXT` lets such a line pass without asking for it (a line
// that depends on timing). Every other stderr line (a script error, an unhandled rejection,
// a warning) fails the block, but for those the app writes at every start and the one
// about no root component. The run ends once every expected line has come.

#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const appPath = NV_BINARY_DIR "/bin/nuvarel";

struct DocBlock {
    std::string file;
    int line { 0 };  // of the opening fence
    bool run { true };
    std::string source;
    std::vector<std::string> prints;
    std::vector<std::string> logs;
    std::vector<std::string> mayLog;
};

std::string trimmed(std::string text)
{
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
    return text;
}

// The js blocks of one Markdown text. A fence line is "```" followed by the language and
// words; only "js" blocks are taken, "norun" among the words keeps one from running.
std::vector<DocBlock> jsBlocks(const std::string& text, const std::string& file)
{
    std::vector<DocBlock> blocks;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    DocBlock* open = nullptr;
    bool inOther = false;
    while (std::getline(in, line)) {
        ++number;
        std::string bare = trimmed(line);
        if (bare.rfind("```", 0) == 0) {
            if (open || inOther) {
                if (bare == "```") {
                    open = nullptr;
                    inOther = false;
                }
                continue;
            }
            std::istringstream words(bare.substr(3));
            std::string language, word;
            words >> language;
            if (language != "js") {
                inOther = true;
                continue;
            }
            blocks.emplace_back();
            open = &blocks.back();
            open->file = file;
            open->line = number;
            while (words >> word) {
                if (word == "norun")
                    open->run = false;
            }
            continue;
        }
        if (!open)
            continue;
        open->source += line + "\n";
        for (auto [marker, list] : { std::pair { "// prints: ", &open->prints }, std::pair { "// logs: ", &open->logs },
                 std::pair { "// may log: ", &open->mayLog } }) {
            if (bare.rfind(marker, 0) == 0)
                list->push_back(trimmed(bare.substr(std::string_view(marker).size())));
        }
    }
    return blocks;
}

std::vector<DocBlock> docBlocks()
{
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(fs::path(NV_SOURCE_DIR) / "docs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<DocBlock> blocks;
    for (auto& path : files) {
        auto found = jsBlocks(test_support::readFile(path), "docs/" + path.filename().string());
        blocks.insert(blocks.end(), found.begin(), found.end());
    }
    return blocks;
}

std::vector<std::string> completeLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The stderr lines the app writes at every start, whatever the bundle.
std::vector<std::string>& startLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// A block that only shows a module need not register the root component.
const std::string noRootComponent = "AppRegistry: no component is registered as \"nuvarelAppV4\" (registered: none)";

bool expectedOnStderr(const DocBlock& block, const std::string& line)
{
    if (line == noRootComponent || std::find(startLines().begin(), startLines().end(), line) != startLines().end())
        return true;
    auto within = [&](auto& text) { return line.find(text) != std::string::npos; };
    return std::any_of(block.logs.begin(), block.logs.end(), within) || std::any_of(block.mayLog.begin(), block.mayLog.end(), within);
}

// What is still missing or wrong in the outputs so far: the expected lines not seen yet
// and the stderr lines that no `// logs:` of the block expects.
struct Verdict {
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    bool done() const { return missing.empty(); }
};

Verdict judge(const DocBlock& block, const std::string& out, const std::string& err)
{
    Verdict verdict;
    auto outLines = completeLines(out);
    auto errLines = completeLines(err);
    for (auto& text : block.prints) {
        if (std::find(outLines.begin(), outLines.end(), text) == outLines.end())
            verdict.missing.push_back("stdout line: " + text);
    }
    for (auto& text : block.logs) {
        if (std::none_of(errLines.begin(), errLines.end(), [&](auto& line) { return line.find(text) != std::string::npos; }))
            verdict.missing.push_back("stderr line with: " + text);
    }
    for (auto& line : errLines) {
        if (!expectedOnStderr(block, line))
            verdict.unexpected.push_back(line);
    }
    return verdict;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (auto& line : lines)
        text += "  " + line + "\n";
    return text;
}

TEST(ScriptApiDocBlocks, TheConventionIsReadFromTheFences)
{
    auto blocks = jsBlocks("text\n"
                           "```js\n"
                           "console.log('a');\n"
                           "  // prints: a  \n"
                           "// logs: careful\n"
                           "// may log: perhaps\n"
                           "```\n"
                           "```sh\n"
                           "```js inside another block is not a block\n"
                           "```\n"
                           "```js norun\n"
                           "fragment();\n"
                           "```\n"
                           "```json\n{}\n```\n",
        "x.md");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].line, 2);
    EXPECT_TRUE(blocks[0].run);
    EXPECT_EQ(blocks[0].source, "console.log('a');\n  // prints: a  \n// logs: careful\n// may log: perhaps\n");
    EXPECT_EQ(blocks[0].prints, std::vector<std::string> { "a" });
    EXPECT_EQ(blocks[0].logs, std::vector<std::string> { "careful" });
    EXPECT_EQ(blocks[0].mayLog, std::vector<std::string> { "perhaps" });
    EXPECT_EQ(blocks[1].line, 11);
    EXPECT_FALSE(blocks[1].run);

    Verdict partial = judge(blocks[0], "b\na", "careful: x\n");
    EXPECT_EQ(partial.missing, std::vector<std::string> { "stdout line: a" }) << "a line counts once it is complete";
    Verdict complete = judge(blocks[0], "b\na\n", "careful: x\nperhaps so\n" + noRootComponent + "\nJavaScript error in a timer: boom\n");
    EXPECT_TRUE(complete.done());
    EXPECT_EQ(complete.unexpected, std::vector<std::string> { "JavaScript error in a timer: boom" });
}

// Every runnable block runs in the app, without a timeline, on a home of its own; the run
// is ended (SIGTERM) once every expected line came, or at once on an unexpected stderr line.
TEST(ScriptApiDocRun, EveryJsBlockOfTheDocsRunsAsABundle)
{
    auto blocks = docBlocks();
    auto runnable = std::count_if(blocks.begin(), blocks.end(), [](auto& block) { return block.run; });
    ASSERT_GE(runnable, 10) << "docs/script-api.md has its examples as ```js blocks";
    auto work = test_support::makeTempFolder("script-api-doc");
    ASSERT_FALSE(work.empty());
    auto app = [&](const fs::path& folder, std::function<bool(pid_t, const std::string&)> poke) {
        return test_support::runWatched({ appPath, "--bundle", (folder / "main.jsbundle").string(), "--home", (folder / "home").string(),
                                            "--out", (folder / "shots").string() },
            folder / "stdout.txt", folder / "stderr.txt", std::move(poke));
    };

    // What the app writes on stderr at start with a bundle that shows a view and says so.
    auto baseline = work / "baseline";
    fs::create_directories(baseline);
    std::ofstream(baseline / "main.jsbundle") << "AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {\n"
                                                 "    UIManager.setChildren(rootTag, [UIManager.createView('View', { backgroundColor: '#ffffff' })]);\n"
                                                 "    console.log('shown');\n"
                                                 "});\n";
    auto started = app(baseline, [](pid_t child, const std::string& out) {
        if (completeLines(out) != std::vector<std::string> { "shown" })
            return false;
        ::kill(child, SIGTERM);
        return true;
    });
    ASSERT_EQ(started.exitCode, 128 + SIGTERM) << started.out << started.err;
    startLines() = completeLines(started.err);

    int index = 0;
    for (auto& block : blocks) {
        if (!block.run)
            continue;
        SCOPED_TRACE(block.file + ":" + std::to_string(block.line) + " (line 1 of the bundle is line " + std::to_string(block.line + 1) + ")");
        ASSERT_FALSE(block.prints.empty()) << "a runnable block says what it prints (// prints: TEXT), or is marked norun";
        auto folder = work / ("block-" + std::to_string(++index));
        fs::create_directories(folder);
        std::ofstream(folder / "main.jsbundle") << block.source;
        auto errPath = folder / "stderr.txt";
        auto run = app(folder, [&](pid_t child, const std::string& out) {
            Verdict sofar = judge(block, out, test_support::readFile(errPath));
            if (!sofar.done() && sofar.unexpected.empty())
                return false;
            ::kill(child, SIGTERM);
            return true;
        });
        Verdict verdict = judge(block, run.out, run.err);
        if (!run.ended) {
            // Each further hang would take the whole cap again, past ctest's timeout.
            ADD_FAILURE() << "an expected line did not come before the cap for a hung run; the blocks after it were not run\n"
                          << "missing:\n" << joined(verdict.missing) << "stdout:\n" << run.out << "stderr:\n" << run.err;
            break;
        }
        EXPECT_EQ(run.exitCode, 128 + SIGTERM) << "stdout:\n" << run.out << "stderr:\n" << run.err;
        EXPECT_TRUE(verdict.missing.empty()) << "missing:\n" << joined(verdict.missing) << "stdout:\n" << run.out << "stderr:\n" << run.err;
        EXPECT_TRUE(verdict.unexpected.empty()) << "stderr lines the block does not expect (// logs: TEXT):\n" << joined(verdict.unexpected);
    }
    if (!HasFailure())
        fs::remove_all(work);
}

}
