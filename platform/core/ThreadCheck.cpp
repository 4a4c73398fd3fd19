/*
 * Implements the thread checks. Each one logs the calling function and then aborts, so a misuse
 * stops where it happens. A SequenceChecker::Scope claims the checker for its thread on entry and
 * releases it when that thread's outermost scope ends.
 */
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

SequenceChecker::Scope::Scope(SequenceChecker& checker, const char* function) : m_checker(checker)
{
    auto self = std::this_thread::get_id();
    std::thread::id none;
    // On failure, compare_exchange_strong writes the current owner into none. So the owning thread
    // itself, in a nested call, passes and only deepens.
    if (!checker.m_owner.compare_exchange_strong(none, self, std::memory_order_acquire) && none != self) {
        writeLog(LogLevel::Error, std::string(function) + " entered while another thread's call is still inside");
        std::abort();
    }
    ++checker.m_depth;
}

SequenceChecker::Scope::~Scope()
{
    if (--m_checker.m_depth == 0)
        m_checker.m_owner.store(std::thread::id(), std::memory_order_release);
}

}
