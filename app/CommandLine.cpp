/*
 * Turns the program's arguments into AppOptions or into a help, version or mistake request, and
 * produces the help and version texts. parse walks the arguments once and looks each name up in
 * optionTable. It takes the value from an attached '=' part or the next argument and hands both to
 * apply, which checks and stores it. The first problem ends parsing with a one-line message. usage
 * appends the timeline's step forms to a fixed text, wrapped to a width, so the help lists the
 * steps the timeline accepts.
 */
#include "app/CommandLine.h"

#include "app/Timeline.h"
#include "platform/core/Strings.h"
#include "platform/services/AudienceTracker.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#ifndef NV_APP_VERSION
#error "NV_APP_VERSION is set by app/CMakeLists.txt from the project's version"
#endif

namespace nv {

namespace {

// Every option here takes a value. The placeholder of a two-way option doubles as its word list
// for choice, and needs completes error messages.
constexpr CommandLineOption optionTable[] = {
    { "--bundle", "FILE", "a file" },
    { "--home", "DIR", "a folder" },
    { "--device", "iphone|ipad", "iphone or ipad" },
    { "--orientation", "portrait|landscape", "portrait or landscape" },
    { "--launch", "foreground|background", "foreground or background" },
    { "--timeline", "FILE", "a file" },
    { "--out", "DIR", "a folder" },
    { "--run-for", "SECONDS", "a number of seconds" },
    { "--collector", "URL", "a URL" },
    { "--qo-origin", "ORIGIN", "an origin" },
    { "--ca-file", "FILE", "a file" },
};

// Every value echoed in a message goes through the platform's quoting with a limit of 60.
std::string quoted(std::string_view text)
{
    return platform::core::quotedForMessage(text, 60);
}

// "https://host", "http://127.0.0.1:8443": a scheme, a host and maybe a port, nothing more.
bool isOrigin(std::string_view rest)
{
    if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else
        return false;
    if (rest.ends_with("/"))
        rest.remove_suffix(1);
    if (rest.empty() || rest.front() == ':')
        return false;
    for (char c : rest) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return false;
    }
    return true;
}

// As the timeline reads numbers: no empty text, blanks, hex, "inf" or "nan".
std::optional<double> seconds(std::string_view text)
{
    double value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and takes no "0x" prefix, so " 5" and "0x10" stop short of the
    // end. NaN and "-1" fail !(value >= 0), and infinity exceeds 1e9; "5" and "2.5" pass.
    if (error != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1e9)
        return std::nullopt;
    return value;
}

// The second of the two words of "first|second", or the first; nothing for another value.
std::optional<bool> choice(std::string_view placeholder, std::string_view value)
{
    // With "iphone|ipad", "iphone" gives false and "ipad" gives true; "iPad" matches neither and
    // comes back empty.
    auto bar = placeholder.find('|');
    if (value == placeholder.substr(0, bar))
        return false;
    if (value == placeholder.substr(bar + 1))
        return true;
    return std::nullopt;
}

// Takes a value the option has; what is wrong with it otherwise.
std::optional<std::string> apply(const CommandLineOption& option, std::string_view value, AppOptions& out)
{
    auto bad = [&](std::string_view needs) { return std::string(option.name) + " needs " + std::string(needs) + ", not " + quoted(value); };
    auto name = option.name;
    // A repeated option overwrites the earlier value, so the last one counts.
    if (name == "--bundle")
        out.bundle = value;
    else if (name == "--home")
        out.home = value;
    else if (name == "--timeline")
        out.timeline = value;
    else if (name == "--out")
        out.outputDirectory = value;
    else if (name == "--ca-file")
        out.caFile = value;
    else if (name == "--device" || name == "--orientation" || name == "--launch") {
        auto second = choice(option.placeholder, value);
        if (!second)
            return bad(option.needs);
        (name == "--device" ? out.pad : name == "--orientation" ? out.landscape : out.launchInBackground) = *second;
    } else if (name == "--run-for") {
        auto given = seconds(value);
        if (!given)
            return bad(option.needs);
        out.runFor = *given;
    } else if (name == "--collector") {
        // The collector is checked by the audience tracker's own function, so the option and the
        // tracker use one rule.
        if (!platform::services::AudienceTracker::isValidCollectorURL(std::string(value)))
            return bad("an http or https URL");
        out.collector = value;
    } else if (name == "--qo-origin") {
        if (!isOrigin(value))
            return bad("http(s)://HOST[:PORT] without a path");
        out.qoOrigin = value;
    }
    return std::nullopt;
}

}

CommandLine CommandLine::parse(std::span<const std::string_view> arguments)
{
    CommandLine result;
    auto fail = [&](std::string what) {
        result.request = Request::Mistake;
        result.mistake = std::move(what);
        return result;
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> attached;
        // Only names starting with "--" split at '=': "--run-for=5" gives name --run-for and value
        // 5, while "-h=1" stays whole and is an unknown option.
        if (auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
            attached = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Help and version end parsing at once, so later arguments are never checked; earlier ones
        // may already have failed.
        if (name == "--help" || name == "-h" || name == "--version") {
            if (attached)
                return fail(std::string(name) + " takes no value");
            result.request = name == "--version" ? Request::Version : Request::Help;
            return result;
        }
        auto option = std::find_if(std::begin(optionTable), std::end(optionTable), [&](const CommandLineOption& o) { return o.name == name; });
        if (option == std::end(optionTable))
            return fail("unknown option " + quoted(name));
        std::string_view value;
        if (attached)
            value = *attached;
        else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--"))
            value = arguments[++i];
        // An empty value, attached as in "--out=" or missing, fails with the option's needs text
        // before reaching apply.
        if (value.empty())
            return fail(std::string(name) + " needs " + std::string(option->needs));
        if (auto wrong = apply(*option, value, result.options))
            return fail(std::move(*wrong));
    }
    return result;
}

CommandLine CommandLine::parse(int argc, char** argv)
{
    // Skips argv[0]; min keeps the range empty when argc is 0.
    std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    return parse(arguments);
}

std::span<const CommandLineOption> CommandLine::valueOptions()
{
    return optionTable;
}

std::string CommandLine::usage()
{
    std::string text =
        "usage: nuvarel [--bundle FILE] [--home DIR] [--device iphone|ipad] [--orientation portrait|landscape]\n"
        "               [--launch foreground|background] [--timeline FILE] [--out DIR] [--run-for SECONDS]\n"
        "               [--collector URL] [--qo-origin ORIGIN] [--ca-file FILE]\n"
        "       nuvarel --help | --version\n"
        "  --bundle FILE          the script bundle (default: main.jsbundle next to the app)\n"
        "  --home DIR             the app's home: Documents, Library, tmp (default:\n"
        "                         $XDG_DATA_HOME/nuvarel, else ~/.local/share/nuvarel)\n"
        "  --device iphone|ipad   iphone: 390 x 844 points at scale 3 (default);\n"
        "                         ipad: 768 x 1024 points at scale 2\n"
        "  --orientation portrait|landscape\n"
        "                         the interface orientation at launch (default: portrait)\n"
        "  --launch foreground|background\n"
        "                         background launches the app into the background, as the system\n"
        "                         does to run its background task (default: foreground)\n"
        "  --timeline FILE        play a scripted session, one step a line, then exit\n"
        "  --out DIR              where screenshots go (default: ./screenshots)\n"
        "  --run-for SECONDS      end the run after that long (default: until the timeline ends,\n"
        "                         or until stopped; Ctrl-C ends it cleanly)\n"
        "  --collector URL        the audience collector's base URL, http or https (default: none;\n"
        "                         hits wait in the offline store)\n"
        "  --qo-origin ORIGIN     scheme, host and port of the engagement bundle's address\n"
        "                         (default: https://qo.nuvarel.example)\n"
        "  --ca-file FILE         PEM CA certificates trusted for HTTPS besides the system's\n"
        "  --help                 this text\n"
        "  --version              the app's name and version\n"
        "An option's value may also follow it after '=', as in --run-for=5.\n"
        "timeline steps, one a line (X Y: points of the screen in its current orientation):\n";
    // The steps come from the timeline's own list, so that the two cannot differ.
    constexpr size_t width = 92;
    std::string line = " ";
    for (auto& form : Timeline::stepForms()) {
        std::string step = std::string(form.keyword) + (form.arguments.empty() ? "" : " ") + std::string(form.arguments);
        // The 3 is the " | " joiner. line.size() > 1 keeps the first step of a line even when it
        // alone is wider than 92, so no empty line is flushed.
        if (line.size() > 1 && line.size() + step.size() + 3 > width) {
            // A full line ends with " |", marking that the alternatives continue on the next line.
            text += line + " |\n";
            line = " ";
        }
        line += (line.size() > 1 ? " | " : " ") + step;
    }
    return text + line + "\n";
}

std::string CommandLine::version()
{
    // NV_APP_VERSION is appended as given; the #error above stops a build without it from
    // compiling.
    return std::string("nuvarel ") + NV_APP_VERSION;
}

}
