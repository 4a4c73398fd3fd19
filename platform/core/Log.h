#pragma once

// The system log. Formats follow printf with the platform's extra "%@" for an inserted
// text; an absent text prints "(null)". Lines go to stderr and to every installed sink,
// so tests can read what was logged.

#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::core {

enum class LogLevel { Info, Warning, Error };

// One argument of a log format: a number, a text, or nothing ("(null)").
class LogArgument {
public:
    LogArgument(std::nullptr_t) { }
    LogArgument(const char* s) : m_kind(s ? Kind::Text : Kind::Null), m_text(s ? s : "") { }
    LogArgument(std::string_view s) : m_kind(Kind::Text), m_text(s) { }
    LogArgument(const std::string& s) : m_kind(Kind::Text), m_text(s) { }
    LogArgument(const std::optional<std::string>& s) : m_kind(s ? Kind::Text : Kind::Null), m_text(s ? *s : "") { }
    LogArgument(const Value& v);
    LogArgument(bool b) : m_kind(Kind::Signed), m_signed(b) { }
    template<typename T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    LogArgument(T i) : m_kind(Kind::Signed), m_signed(i) { }
    template<typename T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    LogArgument(T u) : m_kind(Kind::Unsigned), m_unsigned(u) { }
    LogArgument(double d) : m_kind(Kind::Double), m_double(d) { }

    enum class Kind { Null, Text, Signed, Unsigned, Double };
    Kind kind() const { return m_kind; }
    const std::string& text() const { return m_text; }
    int64_t signedValue() const;
    uint64_t unsignedValue() const;
    double doubleValue() const;

private:
    Kind m_kind { Kind::Null };
    std::string m_text;
    int64_t m_signed { 0 };
    uint64_t m_unsigned { 0 };
    double m_double { 0 };
};

// Formats like printf: flags, width, precision and length modifiers of %d %i %u %x %X %o
// %f %e %g %s %c %p %%, plus %@. A missing argument prints "(null)"; extra ones are ignored.
std::string formatLog(std::string_view format, std::span<const LogArgument> arguments);

void writeLog(LogLevel, const std::string& line);

template<typename... Args>
void systemLog(std::string_view format, const Args&... args)
{
    const LogArgument list[] = { LogArgument(args)..., LogArgument(nullptr) };
    writeLog(LogLevel::Info, formatLog(format, std::span(list, sizeof...(Args))));
}

using LogSink = std::function<void(LogLevel, const std::string&)>;
// Returns a token for removeLogSink. Sinks are called on the logging thread.
uint64_t addLogSink(LogSink);
void removeLogSink(uint64_t token);
// Whether lines also go to stderr (on by default; tests that expect noise may turn it off).
void setLogToStderr(bool);

// Collects every line logged while it exists. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    std::vector<std::pair<LogLevel, std::string>> entries() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<LogLevel, std::string>> m_entries;
    uint64_t m_token { 0 };
};

}
