#pragma once

// The engagement SDK's diagnostics: lines reach the system log only while debug mode is on.
// Every line is "%s %@": the logging operation's full name as the platform writes it
// ("-[QoSDK reloadSDK]"), a space, then the message. The flag is written under a lock and
// read without one (an atomic load), so a log call costs one load while debug mode is off.

#include "platform/core/Log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace nv {

class QoLogger {
public:
    static bool debugEnabled();
    static void setDebugEnabled(bool);

    // Writes the formatted line as it is, while debug mode is on.
    template<typename... Args>
    static void log(std::string_view format, const Args&... args)
    {
        if (!s_enabled.load(std::memory_order_relaxed))
            return;
        platform::core::systemLog(format, args...);
    }

    // "%s %@" with `operation` (for example "-[QoSDK reloadSDK]") and the formatted message.
    template<typename... Args>
    static void logFrom(const char* operation, std::string_view format, const Args&... args)
    {
        if (!s_enabled.load(std::memory_order_relaxed))
            return;
        const platform::core::LogArgument list[] = { platform::core::LogArgument(args)..., platform::core::LogArgument(nullptr) };
        std::string message = platform::core::formatLog(format, std::span(list, sizeof...(Args)));
        platform::core::systemLog("%s %@", operation, message);
    }

private:
    static std::mutex s_mutex;
    static std::atomic<bool> s_enabled;
};

}
