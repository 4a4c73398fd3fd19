/*
 * Helpers for tests that compare our results with an outside program. runTool runs a shell command
 * and returns everything it printed, throwing if it cannot start or exits non-zero. shellQuote
 * makes a string one shell word, and writeFile and randomBytes prepare input files.
 */
#pragma once

// Runs an outside tool through the shell and reads what it prints, for comparing our
// results with the system's.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string runTool(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose returns the wait status, so a non-zero exit code or a death by signal both count as
    // failure, checked only after all output has been read.
    int status = ::pclose(pipe);
    if (status != 0)
        throw std::runtime_error("tool failed: " + command);
    return out;
}

inline std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        // An embedded quote closes the quoted run, adds an escaped quote and reopens it: it's
        // becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The check follows the write, so a failure to open and a failure to write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string randomBytes(std::mt19937_64& random, size_t length)
{
    std::string bytes(length, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

}
