#pragma once

// The app's command line: its options, the usage and the version. Parsing only reads the
// arguments, so that it is tested without starting the app.
//
// Every option that takes a value takes it as the next argument or after "=" in the same
// one ("--run-for 5", "--run-for=5"). A next argument that starts with "--" is an option,
// not a value: a value that starts so is given with "=".

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct AppOptions {
    std::string bundle;
    std::string home;
    bool pad { false };
    bool landscape { false };
    bool launchInBackground { false };
    std::string outputDirectory { "screenshots" };
    std::string timeline;
    double runFor { -1 };
    // The audience collector (http or https base URL); empty: none.
    std::string collector;
    std::string qoOrigin;
    std::string caFile;
};

// An option as the usage names it: "--bundle" and "FILE"; `needs` is what a missing value
// is called in the message that says so ("a file").
struct CommandLineOption {
    std::string_view name;
    std::string_view placeholder;
    std::string_view needs;
};

struct CommandLine {
    enum class Request { Run, Help, Version, Mistake };

    Request request { Request::Run };
    AppOptions options;
    // A mistake: what is wrong, in one line without the program's name ("--bundle needs a
    // file").
    std::string mistake;

    // The arguments after the program's name, read in order up to the first --help,
    // --version or mistake.
    static CommandLine parse(std::span<const std::string_view> arguments);
    static CommandLine parse(int argc, char** argv);

    // The options that take a value.
    static std::span<const CommandLineOption> valueOptions();
    // The whole usage, with every timeline step; ends in a newline.
    static std::string usage();
    // "nuvarel 1.0.0".
    static std::string version();
    // The line that follows a mistake.
    static constexpr std::string_view helpPointer = "Try 'nuvarel --help' for the options.";
};

}
