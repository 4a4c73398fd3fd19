/*
 * Logs the calling function's name at error level, then aborts the process, whenever a UI entry
 * point runs off the main thread.
 */
#include "platform/ui/MainThread.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"

#include <cstdlib>
#include <string>

namespace platform::ui {

void assertMainThread(const char* function)
{
    if (core::isMainThread())
        return;
    core::writeLog(core::LogLevel::Error, std::string("ui: ") + function + " called off the main thread");
    std::abort();
}

}
