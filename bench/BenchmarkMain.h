#pragma once

// main() of the Google Benchmark programs: their --benchmark_* flags as ever, --help with
// those flags and the program's own notes, exit status 2 for any other argument before a
// benchmark runs, and the clean-up of temporary folders and children on a signal.

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace bench {

// NOTES, printed after Google Benchmark's flags by --help (empty: none).
inline int runBenchmarks(int argc, char** argv, const char* notes = "")
{
    cleanUpOnSignals();
    static const char* programNotes = notes;
    std::string program = std::filesystem::path(argv[0]).filename().string();
    benchmark::Initialize(&argc, argv, [] {
        benchmark::PrintDefaultHelp();
        std::printf("\n");
        if (*programNotes)
            std::printf("\n%s", programNotes);
    });
    if (argc > 1) {
        std::fprintf(stderr, "%s: unknown option %s (see %s --help)\n", program.c_str(), argv[1], program.c_str());
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}
