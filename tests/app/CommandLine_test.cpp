/*
 * Drives CommandLine::parse through a vector-of-strings helper and checks the request it settles
 * on and the one-line mistake it reports. Two tables here must match CommandLine::valueOptions()
 * in size, so a new option with a value fails these tests until it is listed with its wording and
 * a sample value. A value may follow as the next argument or after "=". --help and --version stop
 * reading, but only when no mistake came before them. The usage text is checked for each option
 * and each Timeline step form.
 */
#include "app/CommandLine.h"
#include "app/Timeline.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

namespace {

using nv::AppOptions;
using nv::CommandLine;
using Request = nv::CommandLine::Request;

CommandLine parse(const std::vector<std::string>& arguments)
{
    // parse takes string_views, like an argv list; these point into arguments, which stays alive
    // for the whole call.
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    return CommandLine::parse(views);
}

std::string join(const std::vector<std::string>& arguments)
{
    std::string text;
    for (auto& argument : arguments)
        text += (text.empty() ? "'" : " '") + argument + "'";
    return text;
}

TEST(CommandLine, AnOptionWithoutItsValueSaysWhatItNeeds)
{
    const std::pair<const char*, const char*> needs[] = {
        { "--bundle", "a file" },
        { "--home", "a folder" },
        { "--device", "iphone or ipad" },
        { "--orientation", "portrait or landscape" },
        { "--launch", "foreground or background" },
        { "--timeline", "a file" },
        { "--out", "a folder" },
        { "--run-for", "a number of seconds" },
        { "--collector", "a URL" },
        { "--qo-origin", "an origin" },
        { "--ca-file", "a file" },
    };
    // Guards the table: an option added to valueOptions() without a row here fails this check
    // instead of going untested.
    ASSERT_EQ(CommandLine::valueOptions().size(), std::size(needs)) << "an option with a value is missing here";
    for (auto [name, what] : needs) {
        std::string expected = std::string(name) + " needs " + what;
        // Last, empty, given as "=" with nothing after it, or followed by another option.
        for (auto arguments : std::vector<std::vector<std::string>> {
                 { name }, { name, "" }, { std::string(name) + "=" }, { name, "--home", "h" }, { "--home", "h", name } }) {
            SCOPED_TRACE(join(arguments));
            auto commandLine = parse(arguments);
            EXPECT_EQ(commandLine.request, Request::Mistake);
            EXPECT_EQ(commandLine.mistake, expected);
        }
    }
}

TEST(CommandLine, ABadOptionIsOneLineSayingWhatIsWrong)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        { { "--bogus" }, "unknown option '--bogus'" },
        { { "--bogus=1" }, "unknown option '--bogus'" },
        { { "-x" }, "unknown option '-x'" },
        { { "main.jsbundle" }, "unknown option 'main.jsbundle'" },
        { { "--a\nb\x1b[2J" }, "unknown option '--a\\x0ab\\x1b[2J'" },
        { { std::string(100, 'o') }, "unknown option '" + std::string(60, 'o') + "...'" },
        { { "--device", "ipod" }, "--device needs iphone or ipad, not 'ipod'" },
        { { "--device=iPad" }, "--device needs iphone or ipad, not 'iPad'" },
        { { "--orientation", "up" }, "--orientation needs portrait or landscape, not 'up'" },
        { { "--launch=later" }, "--launch needs foreground or background, not 'later'" },
        { { "--run-for", "1s" }, "--run-for needs a number of seconds, not '1s'" },
        { { "--run-for=-1" }, "--run-for needs a number of seconds, not '-1'" },
        { { "--run-for", " 1" }, "--run-for needs a number of seconds, not ' 1'" },
        { { "--run-for", "nan" }, "--run-for needs a number of seconds, not 'nan'" },
        { { "--run-for", "0x10" }, "--run-for needs a number of seconds, not '0x10'" },
        { { "--run-for", "1e10" }, "--run-for needs a number of seconds, not '1e10'" },
        { { "--collector", "ftp://x" }, "--collector needs an http or https URL, not 'ftp://x'" },
        { { "--qo-origin=https://h/path" }, "--qo-origin needs http(s)://HOST[:PORT] without a path, not 'https://h/path'" },
        { { "--help=yes" }, "--help takes no value" },
        { { "--version=1" }, "--version takes no value" },
        // The first mistake is the one told.
        { { "--device", "ipod", "--bogus" }, "--device needs iphone or ipad, not 'ipod'" },
    };
    for (auto& [arguments, expected] : cases) {
        SCOPED_TRACE(join(arguments));
        auto commandLine = parse(arguments);
        EXPECT_EQ(commandLine.request, Request::Mistake);
        EXPECT_EQ(commandLine.mistake, expected);
    }
}

TEST(CommandLine, AValueFollowsItsOptionOrAnEqualsSign)
{
    const std::vector<std::pair<std::string, std::string>> given = {
        { "--bundle", "b.js" }, { "--home", "h" }, { "--device", "ipad" }, { "--orientation", "landscape" }, { "--launch", "background" },
        { "--timeline", "t.txt" }, { "--out", "shots" }, { "--run-for", "2.5" }, { "--collector", "http://127.0.0.1:9/c" },
        { "--qo-origin", "https://127.0.0.1:8443" }, { "--ca-file", "ca.pem" },
    };
    ASSERT_EQ(given.size(), CommandLine::valueOptions().size());
    std::vector<std::string> apart, joined;
    for (auto& [name, value] : given) {
        // apart passes name and value as two arguments and joined passes name=value as one; both
        // must yield identical options.
        apart.insert(apart.end(), { name, value });
        joined.push_back(name + "=" + value);
    }
    for (auto& arguments : { apart, joined }) {
        SCOPED_TRACE(join(arguments));
        auto commandLine = parse(arguments);
        ASSERT_EQ(commandLine.request, Request::Run) << commandLine.mistake;
        auto& options = commandLine.options;
        EXPECT_EQ(options.bundle, "b.js");
        EXPECT_EQ(options.home, "h");
        EXPECT_TRUE(options.pad);
        EXPECT_TRUE(options.landscape);
        EXPECT_TRUE(options.launchInBackground);
        EXPECT_EQ(options.timeline, "t.txt");
        EXPECT_EQ(options.outputDirectory, "shots");
        EXPECT_DOUBLE_EQ(options.runFor, 2.5);
        EXPECT_EQ(options.collector, "http://127.0.0.1:9/c");
        EXPECT_EQ(options.qoOrigin, "https://127.0.0.1:8443");
        EXPECT_EQ(options.caFile, "ca.pem");
    }

    // Only the first "=" splits; a value starting with "--" is given after one.
    auto commandLine = parse({ "--bundle=a=b.js", "--out=--odd", "--device", "iphone", "--device=ipad", "--device=iphone" });
    ASSERT_EQ(commandLine.request, Request::Run) << commandLine.mistake;
    EXPECT_EQ(commandLine.options.bundle, "a=b.js");
    EXPECT_EQ(commandLine.options.outputDirectory, "--odd");
    EXPECT_FALSE(commandLine.options.pad) << "the last one counts";

    // With no arguments the request is Run and the options keep their defaults.
    auto defaults = parse({});
    EXPECT_EQ(defaults.request, Request::Run);
    EXPECT_EQ(defaults.options.outputDirectory, "screenshots");
    EXPECT_EQ(defaults.options.runFor, -1);
    EXPECT_FALSE(defaults.options.pad);
}

TEST(CommandLine, HelpAndVersionEndTheReading)
{
    const std::pair<std::vector<std::string>, Request> cases[] = {
        { { "--help" }, Request::Help },
        { { "-h" }, Request::Help },
        { { "--version" }, Request::Version },
        { { "--run-for", "1", "--version", "--bogus" }, Request::Version },
        { { "--help", "--device", "ipod" }, Request::Help },
        { { "--bogus", "--help" }, Request::Mistake },
    };
    for (auto& [arguments, request] : cases) {
        SCOPED_TRACE(join(arguments));
        EXPECT_EQ(parse(arguments).request, request);
    }
    // The version string is the program name followed by three dot-separated numbers.
    EXPECT_TRUE(std::regex_match(CommandLine::version(), std::regex("nuvarel [0-9]+\\.[0-9]+\\.[0-9]+"))) << CommandLine::version();
}

TEST(CommandLine, UsageShowsEveryOptionAndEveryTimelineStep)
{
    auto usage = CommandLine::usage();
    ASSERT_TRUE(usage.ends_with("\n"));
    for (auto& option : CommandLine::valueOptions()) {
        std::string form = std::string(option.name) + " " + std::string(option.placeholder);
        SCOPED_TRACE(form);
        EXPECT_NE(usage.find("[" + form + "]"), std::string::npos) << "in the synopsis:\n" << usage;
        // A description line starts with a newline and two spaces, hence the offset of 3. The byte
        // right after the form must be white space, which rules out a longer option that merely
        // shares the prefix.
        auto described = usage.find("\n  " + form);
        ASSERT_NE(described, std::string::npos) << "described:\n" << usage;
        EXPECT_TRUE(std::isspace(static_cast<unsigned char>(usage[described + 3 + form.size()]))) << usage;
    }
    EXPECT_NE(usage.find("nuvarel --help | --version\n"), std::string::npos) << usage;
    for (auto* name : { "--help", "--version" })
        EXPECT_NE(usage.find(std::string("\n  ") + name + " "), std::string::npos) << name << " described:\n" << usage;
    EXPECT_NE(usage.find("--run-for=5"), std::string::npos) << "the '=' form:\n" << usage;

    auto stepsStart = usage.find("timeline steps");
    ASSERT_NE(stepsStart, std::string::npos) << usage;
    // steps is the text from the line break after the "timeline steps" heading onward.
    auto steps = usage.substr(usage.find('\n', stepsStart));
    for (auto& form : nv::Timeline::stepForms()) {
        std::string step = std::string(form.keyword) + (form.arguments.empty() ? "" : " " + std::string(form.arguments));
        SCOPED_TRACE(step);
        bool found = false;
        // A step may open an indented line or follow " | ", and may be followed by " |" at the end
        // of a line, " | " or a plain line end.
        for (auto* before : { "\n  ", " | " }) {
            for (auto* after : { " |\n", " | ", "\n" })
                found = found || steps.find(before + step + after) != std::string::npos;
        }
        EXPECT_TRUE(found) << steps;
    }
    // Lines that fit a terminal.
    for (size_t start = 1, end; start < steps.size(); start = end + 1) {
        end = steps.find('\n', start);
        EXPECT_LE(end - start, 100u) << steps;
    }
}

}
