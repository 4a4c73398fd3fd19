#pragma once

// Shared between the queue, run loop and clock sources; not for use outside platform/core.

#include "platform/core/Queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::core::detail {

// Every queue gets an id that is never reused, so a thread that outlives its queue can
// never be mistaken for running a task of a newer queue at the same address.
uint64_t nextQueueId();
uint64_t currentQueueId();

// Marks the calling thread as running a task of `queue` while it exists; nests.
class CurrentQueueScope {
public:
    CurrentQueueScope(uint64_t id, std::weak_ptr<Queue> queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    uint64_t m_previousId { 0 };
    std::weak_ptr<Queue> m_previousQueue;
};

const Queue* mainQueueIdentity();
// Runs a main-queue task right here on the main thread, marked as a main-queue task.
void runMainTaskInline(Task&);

// The global pool's threads, and how many of them wait for work (for tests).
size_t poolThreadCount();
size_t idlePoolThreadCount();

}
