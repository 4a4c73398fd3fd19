/*
 * Formats log lines printf-style from a list of typed LogArgument values and sends each line to
 * stderr and to every registered sink. formatLog walks the format once and takes arguments in
 * order. It rebuilds each directive without length modifiers and lets snprintf render the 64-bit
 * value; text, null and missing arguments print as text instead. Sinks live in one process-wide
 * state that is never freed, keyed by increasing tokens and called in token order. LogCapture
 * registers a sink that appends to its own locked list and removes that sink when destroyed.
 */
#include "platform/core/Log.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>

namespace platform::core {

LogArgument::LogArgument(const Value& v)
{
    switch (v.type()) {
    case Value::Type::Null:
        break;
    // Bool and Integer both become Signed.
    case Value::Type::Bool:
    case Value::Type::Integer:
        m_kind = Kind::Signed;
        m_signed = *v.asInteger();
        // Keep the text too, so "%@" of a number prints it.
        m_text = v.description();
        break;
    case Value::Type::Double:
        m_kind = Kind::Double;
        m_double = *v.asDouble();
        m_text = v.description();
        break;
    // Any other Value type becomes Text holding its description, so even a numeric conversion
    // prints that text.
    default:
        m_kind = Kind::Text;
        m_text = v.description();
        break;
    }
}

int64_t LogArgument::signedValue() const
{
    switch (m_kind) {
    case Kind::Signed:
        return m_signed;
    case Kind::Unsigned:
        return static_cast<int64_t>(m_unsigned);
    case Kind::Double:
        // Truncates toward zero: 2.9 gives 2. Null and Text give 0.
        return static_cast<int64_t>(m_double);
    default:
        return 0;
    }
}

uint64_t LogArgument::unsignedValue() const
{
    // A signed value converts modulo 2^64: -1 gives 18446744073709551615.
    return m_kind == Kind::Unsigned ? m_unsigned : static_cast<uint64_t>(signedValue());
}

double LogArgument::doubleValue() const
{
    switch (m_kind) {
    case Kind::Double:
        return m_double;
    case Kind::Signed:
        return static_cast<double>(m_signed);
    case Kind::Unsigned:
        return static_cast<double>(m_unsigned);
    default:
        return 0;
    }
}

namespace {

// A missing argument (null pointer) and a Null one both print "(null)". A number built from a
// Value prints its stored description; a number built directly has no text and is formatted here,
// so true prints 1.
std::string textOf(const LogArgument* argument)
{
    if (!argument || argument->kind() == LogArgument::Kind::Null)
        return "(null)";
    if (argument->kind() == LogArgument::Kind::Text || !argument->text().empty())
        return argument->text();
    char buffer[64];
    switch (argument->kind()) {
    case LogArgument::Kind::Signed:
        std::snprintf(buffer, sizeof buffer, "%" PRId64, argument->signedValue());
        break;
    case LogArgument::Kind::Unsigned:
        std::snprintf(buffer, sizeof buffer, "%" PRIu64, argument->unsignedValue());
        break;
    default:
        std::snprintf(buffer, sizeof buffer, "%g", argument->doubleValue());
        break;
    }
    return buffer;
}

}

std::string formatLog(std::string_view format, std::span<const LogArgument> arguments)
{
    std::string out;
    out.reserve(format.size() + 32);
    // `take` returns null past the end, so surplus directives print "(null)" and extra arguments
    // are never read.
    size_t next = 0;
    auto take = [&]() -> const LogArgument* { return next < arguments.size() ? &arguments[next++] : nullptr; };

    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // `start` marks the '%' so that an unknown or cut-off directive can be copied as written.
        size_t start = i++;
        // A lone '%' at the end prints as itself.
        if (i >= format.size()) {
            out += '%';
            break;
        }
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        // Flags, width and precision are kept for snprintf; length modifiers are dropped
        // because we pass 64-bit values ourselves.
        std::string directive = "%";
        // "%-08.3lld" yields directive "%-08.3": the flags loop takes "-0", the width loop takes
        // "8.3", and "ll" is skipped below before the 64-bit macro is appended.
        while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
            directive += format[i++];
        while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '.'))
            directive += format[i++];
        while (i < format.size() && std::string_view("hlqLjzt").find(format[i]) != std::string_view::npos)
            ++i;
        // A directive cut off by the end of the format is copied as written.
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        char conversion = format[i];
        const LogArgument* argument = nullptr;
        char buffer[512];
        switch (conversion) {
        case '@':
        case 's':
            argument = take();
            // A bare %@ or %s appends the text directly, without passing through the fixed buffer.
            if (directive == "%") {
                out += textOf(argument);
            } else {
                std::snprintf(buffer, sizeof buffer, (directive + "s").c_str(), textOf(argument).c_str());
                out += buffer;
            }
            break;
        case 'd':
        case 'i':
            argument = take();
            // A text, null or missing argument prints as text rather than a number, so "%d" with
            // "abc" prints abc.
            if (!argument || argument->kind() == LogArgument::Kind::Null || argument->kind() == LogArgument::Kind::Text) {
                out += textOf(argument);
                break;
            }
            std::snprintf(buffer, sizeof buffer, (directive + PRId64).c_str(), argument->signedValue());
            out += buffer;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            argument = take();
            if (!argument || argument->kind() == LogArgument::Kind::Null || argument->kind() == LogArgument::Kind::Text) {
                out += textOf(argument);
                break;
            }
            // Picks the 64-bit macro for the conversion, so "%04x" is rendered with "%04" followed
            // by PRIx64.
            const char* length = conversion == 'u' ? PRIu64 : conversion == 'x' ? PRIx64 : conversion == 'X' ? PRIX64 : PRIo64;
            std::snprintf(buffer, sizeof buffer, (directive + length).c_str(), argument->unsignedValue());
            out += buffer;
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            argument = take();
            if (!argument || argument->kind() == LogArgument::Kind::Null || argument->kind() == LogArgument::Kind::Text) {
                out += textOf(argument);
                break;
            }
            // Doubles need no length modifier, so the conversion character itself completes the
            // directive.
            std::snprintf(buffer, sizeof buffer, (directive + conversion).c_str(), argument->doubleValue());
            out += buffer;
            break;
        case 'c':
            argument = take();
            // A missing argument prints '?'; otherwise the signed value is narrowed to a char.
            out += static_cast<char>(argument ? argument->signedValue() : '?');
            break;
        case 'p':
            argument = take();
            // Flags and width are ignored here; a missing argument prints 0x0.
            std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, argument ? argument->unsignedValue() : 0);
            out += buffer;
            break;
        default:
            // Unknown conversion: print it as written.
            out.append(format.substr(start, i - start + 1));
            break;
        }
    }
    return out;
}

namespace {

struct LogState {
    // Sinks are called under this lock so that removing one (a LogCapture going away)
    // waits for calls in flight; recursive so that a sink may log.
    std::recursive_mutex mutex;
    // Ordered by token, so sinks are called in the order they were added.
    std::map<uint64_t, LogSink> sinks;
    uint64_t nextToken { 1 };
    // Atomic so that writeLog can read it without the lock.
    std::atomic<bool> toStderr { true };
};

LogState& state()
{
    // Never destroyed: threads may log during static destruction.
    static auto* s = new LogState;
    return *s;
}

}

void writeLog(LogLevel level, const std::string& line)
{
    auto& s = state();
    if (s.toStderr.load(std::memory_order_relaxed)) {
        // The newline is appended first so that line and newline go out in a single fwrite,
        // outside the sink lock.
        std::string text = line;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    std::lock_guard lock(s.mutex);
    for (auto& [token, sink] : s.sinks)
        sink(level, line);
}

uint64_t addLogSink(LogSink sink)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Tokens start at 1 and only grow, so no two sinks share one.
    uint64_t token = s.nextToken++;
    s.sinks.emplace(token, std::move(sink));
    return token;
}

void removeLogSink(uint64_t token)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Erasing an unknown or already-removed token does nothing.
    s.sinks.erase(token);
}

void setLogToStderr(bool on)
{
    // Affects only later writes; sinks receive lines either way.
    state().toStderr.store(on);
}

LogCapture::LogCapture()
{
    // Runs on whichever thread logs; m_mutex orders appends from several threads, and the level is
    // kept for entries().
    m_token = addLogSink([this](LogLevel level, const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_entries.emplace_back(level, line);
    });
}

LogCapture::~LogCapture()
{
    removeLogSink(m_token);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    // Returns the lines in capture order, without their levels.
    for (auto& [level, line] : m_entries)
        out.push_back(line);
    return out;
}

std::vector<std::pair<LogLevel, std::string>> LogCapture::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

bool LogCapture::contains(std::string_view fragment) const
{
    std::lock_guard lock(m_mutex);
    // A plain substring match: "timeout" matches "request timeout after 5s".
    for (auto& [level, line] : m_entries)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}
