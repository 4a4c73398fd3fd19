#pragma once

// Thread affinity checks and releases on an owning queue.
//
// NV_ASSERT_MAIN_THREAD() and NV_ASSERT_ON_QUEUE(queue) stand at the entry of code that
// must run on one thread. In debug and sanitizer builds a call from elsewhere logs the
// function and aborts at once, where it would otherwise show up later as a rare crash;
// release builds compile them away.
//
// NV_ASSERT_SEQUENCE(checker) stands at the entry of code whose calls must come one after
// another, from whatever thread (a transfer's callbacks, say): a call that enters while
// another thread's call is still inside logs the function and aborts, in the same builds.
// A call made from inside a call on the same thread (a nested callback) is allowed.
//
// releaseOn(queue, object) hands the last reference of an object to the queue that owns
// it, for objects a worker may hold last (views, documents, script values).

#include "platform/core/Queue.h"

#include <atomic>
#include <memory>
#include <thread>

namespace platform::core {

// Abort (after logging `function`) when not called on the main thread / on `queue`.
void assertMainThread(const char* function);
void assertOnQueue(const Queue& queue, const char* function);

// The state behind NV_ASSERT_SEQUENCE: which thread is inside, and how deep. A copy starts
// empty, so that an object holding one stays copyable.
class SequenceChecker {
public:
    SequenceChecker() = default;
    SequenceChecker(const SequenceChecker&) { }
    SequenceChecker& operator=(const SequenceChecker&) { return *this; }

    // Holds the checker from its construction to the end of the enclosing scope.
    class Scope {
    public:
        Scope(SequenceChecker&, const char* function);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SequenceChecker& m_checker;
    };

private:
    std::atomic<std::thread::id> m_owner {};
    // Touched only by the owning thread.
    int m_depth { 0 };
};

// Drops `object` on `queue`: right here when already running on it, else in a task posted
// there. The caller's reference is gone when this returns either way.
template<typename T>
void releaseOn(const std::shared_ptr<Queue>& queue, std::shared_ptr<T>&& object)
{
    if (!object)
        return;
    if (queue->isCurrent()) {
        object.reset();
        return;
    }
    queue->async([object = std::move(object)]() mutable { object.reset(); });
}

template<typename T>
void releaseOnMainQueue(std::shared_ptr<T>&& object) { releaseOn(mainQueue(), std::move(object)); }

}

#define NV_SEQUENCE_SCOPE_NAME_JOIN(a, b) a##b
#define NV_SEQUENCE_SCOPE_NAME(line) NV_SEQUENCE_SCOPE_NAME_JOIN(nvSequenceScope, line)

#ifdef NDEBUG
#define NV_ASSERT_MAIN_THREAD() ((void)0)
#define NV_ASSERT_ON_QUEUE(queue) ((void)0)
#define NV_ASSERT_SEQUENCE(checker) ((void)0)
#else
#define NV_ASSERT_MAIN_THREAD() ::platform::core::assertMainThread(__func__)
#define NV_ASSERT_ON_QUEUE(queue) ::platform::core::assertOnQueue((queue), __func__)
#define NV_ASSERT_SEQUENCE(checker) \
    ::platform::core::SequenceChecker::Scope NV_SEQUENCE_SCOPE_NAME(__LINE__)((checker), __func__)
#endif
