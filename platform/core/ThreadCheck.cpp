#include "platform/core/ThreadCheck.h"

#include "platform/core/Log.h"

#include <cstdlib>
#include <string>

namespace platform::core {

void assertMainThread(const char* function)
{
    if (isMainThread())
        return;
    writeLog(LogLevel::Error, std::string(function) + " called off the main thread");
    std::abort();
}

void assertOnQueue(const Queue& queue, const char* function)
{
    if (queue.isCurrent())
        return;
    writeLog(LogLevel::Error, std::string(function) + " called off the queue \"" + queue.label() + "\" (on \""
            + Queue::currentLabel() + "\")");
    std::abort();
}

}
