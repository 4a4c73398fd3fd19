#pragma once

// What happens to a reply a method lets go of without answering. A promise is rejected
// with code "E_DROPPED", so the script's await ends; for callbacks nothing is called, and
// one warning names the method when none of the call's callbacks was called or waived.

#include "platform/runtime/Promise.h"

#include <atomic>
#include <string>

namespace platform::runtime {

inline constexpr std::string_view droppedReplyCode = "E_DROPPED";

// The method a reply belongs to.
struct ReplyOrigin {
    std::string module;
    std::string method;
    std::string caller() const { return module + "." + method; }
};

// The rejection of a promise that `origin` dropped unanswered.
PromiseRejection droppedPromiseRejection(const ReplyOrigin&);

// Shared by the callbacks of one method call.
class CallbackGroup {
public:
    CallbackGroup(ReplyOrigin origin, size_t callbacks) : m_origin(std::move(origin)), m_callbacks(callbacks) { }
    // Warns when no callback of the call was called.
    ~CallbackGroup();
    CallbackGroup(const CallbackGroup&) = delete;
    CallbackGroup& operator=(const CallbackGroup&) = delete;

    // A callback of the call was called, or waived (Callback::waive).
    void markCalled() { m_called.store(true); }

private:
    ReplyOrigin m_origin;
    size_t m_callbacks;
    std::atomic<bool> m_called { false };
};

}
