/*
 * Each declaration is stored as an entry holding a name, a metavar, help text and a setter
 * callback that writes into a variable the caller owns. The builder methods return *this so that
 * declarations chain into one parse call. parse walks argv once. It matches options by exact name,
 * hands their values to the setters, and gives the other arguments to the positional entries in
 * the order they were declared. usage builds the help text from the same entries, so every
 * declared option appears in it.
 */
#pragma once

// The command line of the plain benchmark programs: "--name value", "--name=value", flags,
// positional arguments and what follows "--". --help prints the options and exits with 0;
// an unknown option, a missing or malformed value or an extra argument is one line on
// stderr and exit status 2, before the program does anything.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class CommandLine {
public:
    CommandLine(std::string program, std::string about) : m_program(std::move(program)), m_about(std::move(about)) { }

    CommandLine& flag(std::string name, bool& target, std::string help)
    {
        // A flag is an entry with an empty metavar, which parse uses to tell that it takes no
        // value; the setter ignores its argument and sets the target to true.
        m_entries.push_back({ std::move(name), {}, std::move(help), [&target](std::string_view) { return target = true; } });
        return *this;
    }

    CommandLine& text(std::string name, std::string metavar, std::string& target, std::string help)
    {
        m_entries.push_back({ std::move(name), std::move(metavar), std::move(help), [&target](std::string_view value) {
                                 target = value;
                                 return true;
                             } });
        return *this;
    }

    // A whole number from LOW to HIGH, or a decimal one for a floating-point target (never NaN).
    template<typename Number>
    CommandLine& number(std::string name, std::string metavar, Number& target, std::string help, Number low, Number high)
    {
        // The target is captured by reference, so it must outlive parse; low and high are copied
        // into the setter.
        m_entries.push_back({ std::move(name), std::move(metavar), std::move(help), [&target, low, high](std::string_view value) {
                                 return parseNumber(value, target, low, high);
                             } });
        return *this;
    }

    // Any value, checked by SET (false: malformed).
    CommandLine& value(std::string name, std::string metavar, std::function<bool(std::string_view)> set, std::string help)
    {
        m_entries.push_back({ std::move(name), std::move(metavar), std::move(help), std::move(set) });
        return *this;
    }

    // The next argument that is not an option, in the order declared; each one optional.
    CommandLine& positional(std::string metavar, std::function<bool(std::string_view)> set, std::string help)
    {
        m_positionals.push_back({ std::move(metavar), {}, std::move(help), std::move(set) });
        return *this;
    }

    // Everything after "--", as given.
    CommandLine& rest(std::string metavar, std::vector<std::string>& target, std::string help)
    {
        m_restMetavar = std::move(metavar);
        m_restHelp = std::move(help);
        m_rest = &target;
        return *this;
    }

    // --help is recognised only where an option may start: in "--rounds --help" it is consumed as
    // the value of --rounds.
    void parse(int argc, char** argv) const
    {
        size_t positionals = 0;
        for (int i = 1; i < argc; ++i) {
            std::string_view argument = argv[i];
            if (argument == "--help" || argument == "-h") {
                std::fputs(usage().c_str(), stdout);
                std::exit(0);
            }
            // Without a rest target, "--" reaches the option branch and fails as an unknown
            // option.
            if (argument == "--" && m_rest) {
                m_rest->assign(argv + i + 1, argv + argc);
                return;
            }
            // A lone "-" is one character long, so it counts as a positional argument. The name is
            // the text before the first '=': "--rounds=5" gives "--rounds" and "5", while
            // "--rounds 5" takes the next argument.
            if (argument.size() > 1 && argument[0] == '-') {
                auto equals = argument.find('=');
                std::string_view name = argument.substr(0, equals);
                const Entry* entry = find(name);
                if (!entry)
                    fail("unknown option " + std::string(name));
                // A flag written with "=", such as "--verbose=1", is rejected rather than ignoring
                // the value.
                if (entry->metavar.empty()) {
                    if (equals != std::string_view::npos)
                        fail(std::string(name) + " takes no value");
                    entry->set({});
                    continue;
                }
                std::string_view value;
                // "--rounds=" passes an empty value to the setter, and the next argument is taken
                // even when it begins with '-', so "--rounds -3" hands "-3" to the setter.
                if (equals != std::string_view::npos)
                    value = argument.substr(equals + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    fail(std::string(name) + " needs a value (" + entry->metavar + ")");
                if (!entry->set(value))
                    fail("bad value '" + std::string(value) + "' for " + std::string(name) + " (" + entry->metavar + ")");
                continue;
            }
            // Every positional is optional, so a missing one is fine, but one more than declared
            // ends the program.
            if (positionals == m_positionals.size())
                fail("unexpected argument " + std::string(argument));
            const Entry& entry = m_positionals[positionals++];
            if (!entry.set(argument))
                fail("bad value '" + std::string(argument) + "' for " + entry.name);
        }
    }

    std::string usage() const
    {
        std::string text = "usage: " + m_program + " [options]";
        for (auto& entry : m_positionals)
            text += " [" + entry.name + "]";
        if (m_rest)
            text += " [-- " + m_restMetavar + "]";
        text += "\n" + m_about + "\n\n";
        // Left columns are padded to 26 characters; "--rounds N" is 10 long and gets 16 spaces,
        // and anything 26 or longer gets a single space.
        auto line = [&](const std::string& left, const std::string& help) {
            text += "  " + left + std::string(left.size() < 26 ? 26 - left.size() : 1, ' ') + help + "\n";
        };
        for (auto& entry : m_positionals)
            line(entry.name, entry.help);
        for (auto& entry : m_entries)
            line(entry.metavar.empty() ? entry.name : entry.name + " " + entry.metavar, entry.help);
        if (m_rest)
            line("-- " + m_restMetavar, m_restHelp);
        line("--help", "this text");
        return text;
    }

    // The whole string must be consumed: "12x" stops at 'x' and fails. from_chars takes no leading
    // '+' or whitespace. The range test is negated so that NaN, which compares false both ways,
    // fails. On any failure the target keeps its old value.
    template<typename Number>
    static bool parseNumber(std::string_view value, Number& target, Number low, Number high)
    {
        Number parsed {};
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (error != std::errc() || end != value.data() + value.size() || value.empty() || !(parsed >= low && parsed <= high))
            return false;
        target = parsed;
        return true;
    }

private:
    struct Entry {
        std::string name;
        std::string metavar; // empty for a flag
        std::string help;
        std::function<bool(std::string_view)> set;
    };

    // This is a linear search, and with duplicate names the first one declared wins.
    const Entry* find(std::string_view name) const
    {
        for (auto& entry : m_entries) {
            if (entry.name == name)
                return &entry;
        }
        return nullptr;
    }

    [[noreturn]] void fail(const std::string& message) const
    {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", m_program.c_str(), message.c_str(), m_program.c_str());
        std::exit(2);
    }

    std::string m_program;
    std::string m_about;
    std::vector<Entry> m_entries;
    std::vector<Entry> m_positionals;
    std::string m_restMetavar;
    std::string m_restHelp;
    // Null means "--" has no special meaning and usage lists no rest.
    std::vector<std::string>* m_rest { nullptr };
};

}
