#pragma once

// Thread affinity checks and releases on an owning queue.
//
// NV_ASSERT_MAIN_THREAD() and NV_ASSERT_ON_QUEUE(queue) stand at the entry of code that
// must run on one thread. In debug and sanitizer builds a call from elsewhere logs the
// function and aborts at once, where it would otherwise show up later as a rare crash;
// release builds compile them away.
//
// releaseOn(queue, object) hands the last reference of an object to the queue that owns
// it, for objects a worker may hold last (views, documents, script values).

#include "platform/core/Queue.h"

#include <memory>

namespace platform::core {

// Abort (after logging `function`) when not called on the main thread / on `queue`.
void assertMainThread(const char* function);
void assertOnQueue(const Queue& queue, const char* function);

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

#ifdef NDEBUG
#define NV_ASSERT_MAIN_THREAD() ((void)0)
#define NV_ASSERT_ON_QUEUE(queue) ((void)0)
#else
#define NV_ASSERT_MAIN_THREAD() ::platform::core::assertMainThread(__func__)
#define NV_ASSERT_ON_QUEUE(queue) ::platform::core::assertOnQueue((queue), __func__)
#endif
