/*
 * Turns timeline text into steps, and steps back into text for the log. parse splits the text into
 * lines, cuts each line's keyword from the rest, and gives both with a fresh step to LineParser,
 * which either fills the step or returns a message. The first message becomes an Error naming the
 * file and line, and `out` is replaced only after every line has passed. load reads the file under
 * a size cap and then calls parse. describe writes each step in the keyword-and-arguments form its
 * line uses.
 */
#include "app/Timeline.h"

#include "platform/core/Strings.h"
#include "platform/files/FileManager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nv {

using platform::core::Error;

namespace {

// '\n' is left out because parse splits the lines on it before any word is looked for.
constexpr std::string_view whitespace = " \t\r\f\v";

// Returns views into `text`, so `text` must outlive the result. For example "  10\t20 " gives "10"
// and "20"; empty or all-blank text gives no words.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> result;
    size_t position = 0;
    while (true) {
        auto start = text.find_first_not_of(whitespace, position);
        if (start == std::string_view::npos)
            break;
        auto end = text.find_first_of(whitespace, start);
        if (end == std::string_view::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        position = end;
    }
    return result;
}

std::optional<double> number(std::string_view word)
{
    double value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars takes no leading '+' or blanks, and the end check rejects trailing junk: "1e3"
    // gives 1000, but "12px" and "+5" fail. isfinite turns away "inf" and "nan", which from_chars
    // would accept.
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The shortest form that reads back as the same number, so the log shows what was parsed.
std::string formatNumber(double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // "?" is returned only when to_chars reports that the buffer is too small.
    return error == std::errc() ? std::string(buffer, end) : "?";
}

std::string quoted(std::string_view word)
{
    return platform::core::quotedForMessage(word, 40);
}

bool hasControlCharacters(std::string_view text)
{
    // Taking unsigned char keeps UTF-8 bytes of 0x80 and above from counting as control
    // characters; DEL (0x7f) does count.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Parses one step from its words; returns what is wrong, or nothing when the step is good.
class LineParser {
public:
    // `keyword` and `rest` are views into the caller's line, which must outlive the parser. The
    // step is filled in place and is kept by the caller only when parse returns nothing.
    LineParser(std::string_view keyword, std::string_view rest, TimelineStep& step)
        : m_keyword(keyword), m_rest(rest), m_arguments(words(rest)), m_step(step) { }

    std::optional<std::string> parse();

private:
    std::optional<std::string> numbers(size_t count, std::string_view names, std::vector<double>& out) const;
    std::optional<std::string> noArguments() const;
    std::optional<std::string> oneWord(std::string_view what) const;
    // Every message names its step first, such as "pinch: scale must be more than 0 and at most
    // 100".
    std::string problem(std::string_view text) const { return std::string(m_keyword) + ": " + std::string(text); }

    std::string_view m_keyword;
    std::string_view m_rest;
    std::vector<std::string_view> m_arguments;
    TimelineStep& m_step;
};

std::optional<std::string> LineParser::numbers(size_t count, std::string_view names, std::vector<double>& out) const
{
    // The count must match exactly. "tap 10" gives "tap: expected 2 numbers (X Y), got 1", and
    // "tap 1 2 3" is also refused.
    if (m_arguments.size() != count) {
        return problem("expected " + std::to_string(count) + (count == 1 ? " number" : " numbers") + " (" + std::string(names) + "), got "
            + std::to_string(m_arguments.size()));
    }
    // `out` is cleared first, so values from an earlier call never mix in.
    out.clear();
    for (auto word : m_arguments) {
        auto value = number(word);
        if (!value)
            return problem(quoted(word) + " is not a number");
        out.push_back(*value);
    }
    return std::nullopt;
}

std::optional<std::string> LineParser::noArguments() const
{
    if (!m_arguments.empty())
        return problem("takes no arguments");
    return std::nullopt;
}

std::optional<std::string> LineParser::oneWord(std::string_view what) const
{
    if (m_arguments.size() != 1)
        return problem("expected " + std::string(what));
    return std::nullopt;
}

std::optional<std::string> LineParser::parse()
{
    using Action = TimelineAction;
    auto forms = Timeline::stepForms();
    // The step table is the gate for known keywords, so a keyword must be both listed there and
    // handled by a branch below to parse.
    if (std::none_of(forms.begin(), forms.end(), [&](const TimelineStepForm& form) { return form.keyword == m_keyword; }))
        return "unknown step " + quoted(m_keyword);
    std::vector<double> values;
    auto seconds = [&](double value) -> std::optional<std::string> {
        // The range is inclusive, and the value is stored only when it passes. "wait 86400" is
        // accepted; "wait 86401" gives "wait: seconds must be between 0 and 86400".
        if (value < 0 || value > Timeline::maximumSeconds)
            return problem("seconds must be between 0 and " + formatNumber(Timeline::maximumSeconds));
        m_step.seconds = value;
        return std::nullopt;
    };

    if (m_keyword == "wait") {
        m_step.action = Action::Wait;
        if (auto error = numbers(1, "SECONDS", values))
            return error;
        return seconds(values[0]);
    }
    if (m_keyword == "tap" || m_keyword == "double-tap") {
        m_step.action = m_keyword == "tap" ? Action::Tap : Action::DoubleTap;
        if (auto error = numbers(2, "X Y", values))
            return error;
        m_step.point = { values[0], values[1] };
        return std::nullopt;
    }
    if (m_keyword == "swipe") {
        m_step.action = Action::Swipe;
        static const std::pair<std::string_view, SwipeDirection> directions[] = {
            { "left", SwipeDirection::Left }, { "right", SwipeDirection::Right }, { "up", SwipeDirection::Up }, { "down", SwipeDirection::Down }
        };
        // Direction names are matched exactly and case-sensitively, so "Left" or two words both
        // give the same message.
        if (m_arguments.size() == 1) {
            for (auto& [name, direction] : directions) {
                if (m_arguments[0] == name) {
                    m_step.direction = direction;
                    return std::nullopt;
                }
            }
        }
        return problem("expected left, right, up or down");
    }
    if (m_keyword == "pan") {
        m_step.action = Action::Pan;
        if (auto error = numbers(5, "X1 Y1 X2 Y2 SECONDS", values))
            return error;
        m_step.point = { values[0], values[1] };
        m_step.endPoint = { values[2], values[3] };
        // Zero is refused here, before the shared range check, so a pan takes more than 0 and at
        // most 86400 seconds.
        if (values[4] <= 0)
            return problem("seconds must be more than 0");
        return seconds(values[4]);
    }
    if (m_keyword == "pinch") {
        m_step.action = Action::Pinch;
        if (auto error = numbers(3, "X Y SCALE", values))
            return error;
        m_step.point = { values[0], values[1] };
        // The scale must lie in (0, 100]. For example 2 moves the fingers apart to twice their
        // first distance, and 0.5 brings them to half.
        if (values[2] <= 0 || values[2] > 100)
            return problem("scale must be more than 0 and at most 100");
        m_step.scale = values[2];
        return std::nullopt;
    }
    if (m_keyword == "rotate") {
        m_step.action = Action::Rotate;
        if (m_arguments.size() == 1 && (m_arguments[0] == "portrait" || m_arguments[0] == "landscape")) {
            m_step.landscape = m_arguments[0] == "landscape";
            return std::nullopt;
        }
        return problem("expected portrait or landscape");
    }
    if (m_keyword == "background" || m_keyword == "foreground" || m_keyword == "launch-task" || m_keyword == "expire-task" || m_keyword == "quit") {
        m_step.action = m_keyword == "background" ? Action::Background
            : m_keyword == "foreground"          ? Action::Foreground
            : m_keyword == "launch-task"         ? Action::LaunchTask
            : m_keyword == "expire-task"         ? Action::ExpireTask
                                                 : Action::Quit;
        // The action is set before the argument check, but a failed line's step is thrown away by
        // the caller.
        return noArguments();
    }
    if (m_keyword == "notify") {
        m_step.action = Action::Notify;
        // Value's parser bounds the nesting, which would otherwise recurse without limit.
        auto value = platform::core::Value::parseJSON(m_rest);
        if (!value || !value->asMap())
            return problem("expected a JSON object");
        m_step.notification = std::move(*value->asMap());
        return std::nullopt;
    }
    if (m_keyword == "open-url") {
        m_step.action = Action::OpenURL;
        // A URL holding a blank splits into two words and fails here, so blanks must be
        // percent-encoded too.
        if (auto error = oneWord("one URL"))
            return error;
        if (hasControlCharacters(m_arguments[0]))
            return problem("the URL has control characters (percent-encode them)");
        m_step.text = std::string(m_arguments[0]);
        return std::nullopt;
    }
    if (m_keyword == "screenshot") {
        m_step.action = Action::Screenshot;
        if (auto error = oneWord("one file name"))
            return error;
        auto name = m_arguments[0];
        if (!Timeline::isPlainFileName(name))
            return problem(quoted(name) + " is not a plain file name (no '/', '..' or control characters)");
        m_step.text = std::string(name);
        // The check is case-sensitive: "home" becomes "home.png", "home.png" stays as it is, and
        // "home.PNG" becomes "home.PNG.png".
        if (!name.ends_with(".png"))
            m_step.text += ".png";
        return std::nullopt;
    }
    if (m_keyword == "consent-service") {
        m_step.action = Action::ConsentService;
        if (auto error = numbers(2, "A S", values))
            return error;
        // Both delays are range-checked. The screen delay S is checked first, and then the answer
        // delay A is stored in `seconds` last, which overwrites the S that the first check wrote
        // there.
        if (auto error = seconds(values[1]))
            return error;
        m_step.screenSeconds = values[1];
        return seconds(values[0]);
    }
    if (m_keyword == "network" || m_keyword == "mail") {
        bool network = m_keyword == "network";
        m_step.action = network ? Action::Network : Action::Mail;
        // This local list hides the file's words() function for the rest of this block.
        auto words = network ? std::vector<std::string_view> { "none", "wifi", "cellular" } : std::vector<std::string_view> { "send", "cancel" };
        if (m_arguments.size() == 1 && std::find(words.begin(), words.end(), m_arguments[0]) != words.end()) {
            m_step.text = std::string(m_arguments[0]);
            return std::nullopt;
        }
        return problem(network ? "expected none, wifi or cellular" : "expected send or cancel");
    }
    if (m_keyword == "advance-wall-clock") {
        m_step.action = Action::AdvanceWallClock;
        if (auto error = numbers(1, "SECONDS", values))
            return error;
        // The bound here is the 400-day wall-clock limit, not the seconds lambda's one-day limit.
        if (values[0] < 0 || values[0] > Timeline::maximumWallClockSeconds)
            return problem("seconds must be between 0 and " + formatNumber(Timeline::maximumWallClockSeconds));
        m_step.seconds = values[0];
        return std::nullopt;
    }
    // Reached only by a keyword that is in stepForms but has no branch above.
    return "unknown step " + quoted(m_keyword);
}

}

std::span<const TimelineStepForm> Timeline::stepForms()
{
    // Being static, the array outlives every caller, so the returned span stays valid for the
    // whole program.
    static constexpr TimelineStepForm forms[] = {
        { "wait", "SECONDS" },
        { "tap", "X Y" },
        { "double-tap", "X Y" },
        { "swipe", "left|right|up|down" },
        { "pan", "X1 Y1 X2 Y2 SECONDS" },
        { "pinch", "X Y SCALE" },
        { "rotate", "portrait|landscape" },
        { "background", "" },
        { "foreground", "" },
        { "notify", "JSON" },
        { "open-url", "URL" },
        { "launch-task", "" },
        { "expire-task", "" },
        { "screenshot", "NAME" },
        { "quit", "" },
        { "network", "none|wifi|cellular" },
        { "mail", "send|cancel" },
        { "advance-wall-clock", "SECONDS" },
        { "consent-service", "A S" },
    };
    return forms;
}

bool Timeline::isPlainFileName(std::string_view name)
{
    // Any ".." is refused, even inside a name such as "a..b". A leading dot, as in ".hidden", is
    // allowed.
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : name) {
        // '\\' is refused as well, not only '/'.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::optional<Error> Timeline::parse(std::string_view text, std::string_view fileName, Timeline& out)
{
    // Steps collect here and reach `out` only after the last line, so a failing file leaves `out`
    // as it was.
    std::vector<TimelineStep> steps;
    int lineNumber = 0;
    // Editors that write CRLF often start the file with a byte order mark.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for (const auto& rawLine : platform::core::split(text, '\n')) {
        // Blank and comment lines are counted too, so the number matches the line an editor shows.
        ++lineNumber;
        auto line = platform::core::trimWhitespace(rawLine);
        if (line.empty() || line.front() == '#')
            continue;

        auto keywordEnd = line.find_first_of(whitespace);
        auto keyword = line.substr(0, keywordEnd);
        // "tap  10 20" gives the keyword "tap" and the rest "10 20". A line that is only a keyword
        // gets an empty rest, and therefore no arguments.
        auto rest = keywordEnd == std::string_view::npos ? std::string_view {} : platform::core::trimWhitespace(line.substr(keywordEnd));
        TimelineStep step;
        step.line = lineNumber;
        if (auto problem = LineParser(keyword, rest, step).parse()) {
            // The line number serves as the error code and as the "line" entry, and the message
            // reads like "plan.txt:3: tap: expected 2 numbers (X Y), got 1".
            return Error(std::string(timelineErrorDomain), lineNumber, std::string(fileName) + ":" + std::to_string(lineNumber) + ": " + *problem,
                { { "line", platform::core::Value(int64_t(lineNumber)) } });
        }
        steps.push_back(std::move(step));
    }
    out.m_steps = std::move(steps);
    return std::nullopt;
}

std::optional<Error> Timeline::load(const std::string& path, Timeline& out)
{
    auto unreadable = [&](const std::string& why) {
        return Error(std::string(timelineErrorDomain), 0, "cannot read the timeline " + path + why);
    };
    auto contents = platform::files::FileManager::readContents(path, maximumFileSize);
    if (!contents) {
        if (platform::files::isTooLarge(contents.error()))
            return unreadable(": it is larger than " + std::to_string(maximumFileSize >> 20) + " MiB");
        // Any other read failure gives only "cannot read the timeline PATH", with no reason added.
        return unreadable("");
    }
    return parse(*contents, path, out);
}

std::string describe(const TimelineStep& step)
{
    auto point = [](platform::ui::Point p) { return formatNumber(p.x) + " " + formatNumber(p.y); };
    switch (step.action) {
    case TimelineAction::Wait:
        return "wait " + formatNumber(step.seconds);
    case TimelineAction::Tap:
        return "tap " + point(step.point);
    case TimelineAction::DoubleTap:
        return "double-tap " + point(step.point);
    case TimelineAction::Swipe: {
        static const char* const names[] = { "left", "right", "up", "down" };
        // The names are indexed by the enum value, so they must stay in SwipeDirection's declared
        // order: Left, Right, Up, Down.
        return std::string("swipe ") + names[static_cast<int>(step.direction)];
    }
    case TimelineAction::Pan:
        return "pan " + point(step.point) + " " + point(step.endPoint) + " " + formatNumber(step.seconds);
    case TimelineAction::Pinch:
        return "pinch " + point(step.point) + " " + formatNumber(step.scale);
    case TimelineAction::Rotate:
        return step.landscape ? "rotate landscape" : "rotate portrait";
    case TimelineAction::Background:
        return "background";
    case TimelineAction::Foreground:
        return "foreground";
    case TimelineAction::Notify:
        return "notify " + platform::core::Value(step.notification).toJSONString();
    case TimelineAction::OpenURL:
        return "open-url " + step.text;
    case TimelineAction::LaunchTask:
        return "launch-task";
    case TimelineAction::ExpireTask:
        return "expire-task";
    case TimelineAction::Screenshot:
        return "screenshot " + step.text;
    case TimelineAction::Quit:
        return "quit";
    case TimelineAction::ConsentService:
        // A (`seconds`) comes before S (`screenSeconds`), the same order that parse reads them in.
        return "consent-service " + formatNumber(step.seconds) + " " + formatNumber(step.screenSeconds);
    case TimelineAction::Network:
        return "network " + step.text;
    case TimelineAction::Mail:
        return "mail " + step.text;
    case TimelineAction::AdvanceWallClock:
        return "advance-wall-clock " + formatNumber(step.seconds);
    }
    // Reached only by a value outside TimelineAction's enumerators.
    return "?";
}

}
