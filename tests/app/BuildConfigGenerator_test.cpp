// The build step that turns app/build-config.txt into C++, run with the build's own CMake
// on key files written here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// The eleven keys in the order the generator demands. keyFile writes them in this order, and the
// refusal cases build duplicates, gaps and extra keys from it.
const char* const tableKeys[] = { "UAT", "APP_NAME", "CLIENT", "BRAND", "API_ENDPOINT", "WEBREADER", "ADOBE_ID",
    "ADOBE_ENV", "LOAD_ADOBE_SDK", "FORCE_IS_DEVELOPER", "BRANCH_NAME" };

std::string readFile(const fs::path& path)
{
    // Read in binary mode so carriage returns and bytes above 127 come back exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// CMake wraps its messages; compare them with every run of white space as one space.
std::string collapseSpaces(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Only space, newline and tab count as white space; a carriage return is kept as an
        // ordinary character.
        bool space = c == ' ' || c == '\n' || c == '\t';
        // Leading white space is dropped and each later run keeps only its first space, so "a \n
        // b" becomes "a b".
        if (space && (out.empty() || out.back() == ' '))
            continue;
        out += space ? ' ' : c;
    }
    return out;
}

// Every key with the value "v", one per line; `firstValue` replaces the first line's value.
std::string keyFile(const std::string& firstValue = "v")
{
    std::string text;
    for (const char* key : tableKeys)
        text += std::string(key) + "=" + (text.empty() ? firstValue : "v") + "\n";
    return text;
}

// The bytes a C++ string literal stands for, for the escapes the generator writes.
std::string decodeLiteral(std::string_view literal)
{
    std::string out;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\') {
            out += literal[i];
            continue;
        }
        // at() throws on a lone trailing backslash or a short octal escape, so a malformed literal
        // fails the test instead of reading past the end.
        char next = literal.at(++i);
        if (next == '"' || next == '\\') {
            out += next;
        } else {
            // Any other escape is read as three octal digits, e.g. "\101" gives 1*64 + 0*8 + 1 =
            // 65. i += 2 plus the loop's ++i then steps past the last digit.
            int code = (literal.at(i) - '0') * 64 + (literal.at(i + 1) - '0') * 8 + (literal.at(i + 2) - '0');
            i += 2;
            out += static_cast<char>(code);
        }
    }
    return out;
}

class BuildConfigGenerator : public ::testing::Test {
protected:
    BuildConfigGenerator()
    {
        // mkdtemp fills in the trailing XXXXXX in place, so each test gets its own directory,
        // which the destructor removes with everything in it.
        std::string pattern = (fs::temp_directory_path() / "nv-build-config-XXXXXX").string();
        m_directory = mkdtemp(pattern.data());
    }
    ~BuildConfigGenerator() override { fs::remove_all(m_directory); }

    // exitCode is -1 when CMake did not exit normally, errors holds its stderr with white space
    // collapsed, and output stays empty when no generated file exists.
    struct Run {
        int exitCode;
        std::string errors;
        std::optional<std::string> output;
    };

    Run generate(const std::string& keyFileText)
    {
        fs::path input = m_directory / "build-config.txt";
        fs::path output = m_directory / "BuildConfig.generated.cpp";
        fs::path errors = m_directory / "errors.txt";
        // One test can call generate several times, so the previous output is removed first;
        // otherwise a refused run could appear to have produced a file.
        fs::remove(output);
        // The temporary stream is flushed and closed at the end of this statement, before CMake
        // reads the file.
        std::ofstream(input, std::ios::binary) << keyFileText;
        // Each path is wrapped in single quotes for the shell. The NV_SOURCE_DIR part is joined by
        // string-literal concatenation at compile time.
        std::string command = std::string("'") + NV_CMAKE_COMMAND + "' -DINPUT='" + input.string() + "' -DOUTPUT='" + output.string()
            + "' -P '" NV_SOURCE_DIR "/app/GenerateBuildConfig.cmake' 2>'" + errors.string() + "'";
        int status = std::system(command.c_str());
        // WIFEXITED and WEXITSTATUS take apart the POSIX wait status that std::system returns.
        Run run { WIFEXITED(status) ? WEXITSTATUS(status) : -1, collapseSpaces(readFile(errors)), std::nullopt };
        if (fs::exists(output))
            run.output = readFile(output);
        return run;
    }

    fs::path m_directory;
};

}

TEST_F(BuildConfigGenerator, WritesEveryByteOfAValueBack)
{
    // The value starts with characters the generator must escape, then gets every byte except
    // newline, which would end the line in the key file.
    std::string value = "a\"b\\c;d?e\xc3\xa9 \t=x";
    for (int byte = 1; byte < 256; ++byte) {
        if (byte != '\n')
            value += static_cast<char>(byte);
    }
    value += "end";
    auto run = generate(keyFile(value));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_TRUE(run.output);

    std::string marker = "{ std::string_view(\"UAT\", 3), std::string_view(\"";
    size_t start = run.output->find(marker);
    ASSERT_NE(start, std::string::npos) << *run.output;
    // start now indexes the opening quote of UAT's value literal, the last character of the
    // marker.
    start += marker.size() - 1;
    size_t end = run.output->find("\", ", start + 1);
    // Skip escaped quotes: the literal ends at a quote not preceded by an escaping backslash.
    while (end != std::string::npos) {
        size_t backslashes = 0;
        // Counting the backslashes right before a quote tells the cases apart. An odd count means
        // the quote itself is escaped; an even count, as in an escaped backslash followed by the
        // real closing quote, means the literal ends here.
        for (size_t i = end; i > start && (*run.output)[i - 1] == '\\'; --i)
            ++backslashes;
        if (backslashes % 2 == 0)
            break;
        end = run.output->find("\", ", end + 1);
    }
    ASSERT_NE(end, std::string::npos);
    std::string literal = run.output->substr(start + 1, end - start - 1);
    EXPECT_EQ(decodeLiteral(literal), value);
    // The explicit string_view length must be the byte count of the decoded value, not the length
    // of its escaped form.
    EXPECT_TRUE(run.output->find("\", " + std::to_string(value.size()) + ") },", end) == end);
    // Plain printable text stays readable; what could be misread is escaped.
    EXPECT_NE(literal.find("a\\\"b\\\\c\\073d\\077e\\303\\251 \\011=x"), std::string::npos) << literal;
}

TEST_F(BuildConfigGenerator, AcceptsWindowsLineEndingsAndEmptyValues)
{
    std::string text;
    for (const char* key : tableKeys)
        text += std::string(key) + "=" + (std::string_view(key) == "CLIENT" ? "" : "x") + "\r\n";
    auto run = generate(text);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.output->find("std::string_view(\"CLIENT\", 6), std::string_view(\"\", 0)"), std::string::npos);
    EXPECT_NE(run.output->find("std::string_view(\"UAT\", 3), std::string_view(\"x\", 1)"), std::string::npos);
    // The carriage returns must be stripped from the values, not kept and written out as escapes.
    EXPECT_EQ(run.output->find("\\015"), std::string::npos);
}

TEST_F(BuildConfigGenerator, RefusesKeyFilesThatAreNotTheTable)
{
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        { "duplicate", keyFile() + "UAT=again\n", "line 12: duplicate key UAT" },
        { "missing last", keyFile().substr(0, keyFile().find("BRANCH_NAME")), "missing keys: BRANCH_NAME" },
        { "empty file", "", "missing keys: UAT, APP_NAME, CLIENT" },
        { "unknown key", "UAT=true\nDEBUG=1\n", "line 2: unknown key DEBUG" },
        { "other letter case", "uat=true\n", "line 1: unknown key uat" },
        { "twelfth key", keyFile() + "EXTRA=1\n", "line 12: unknown key EXTRA" },
        { "out of order", "UAT=true\nAPP_NAME=x\nBRAND=kelt\nCLIENT=kelt\n", "line 3: expected CLIENT here, found BRAND" },
        { "no separator", "UAT true\n", "line 1: expected KEY=VALUE" },
        { "empty key", "=true\n", "line 1: expected KEY=VALUE" },
        { "blank line", "UAT=true\n\nAPP_NAME=x\n", "line 2: expected KEY=VALUE" },
        { "bad key character", "UAT=true\nAPP-NAME=x\n", "line 2: a key is made of letters" },
        { "space before separator", "UAT =true\n", "line 1: a key is made of letters" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = generate(c.text);
        // Each refusal must exit non-zero, name the input file and leave no generated file behind.
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("build-config.txt"), std::string::npos) << "names the file";
        EXPECT_FALSE(run.output) << "no partial output";
    }
}
