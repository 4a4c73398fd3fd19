#pragma once

// The values the runtime hands across its boundary: its error domains, the outcome of
// evaluating script text and the answer of a method called from C++. Kept apart from the
// bridge so that the executor, the value conversion and the replies need not see it.

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace platform::runtime {

inline constexpr std::string_view runtimeErrorDomain = "NVRuntimeErrorDomain";
inline constexpr std::string_view javaScriptErrorDomain = "NVJavaScriptErrorDomain";

// The outcome of evaluating script text: its value, or the exception as an error whose
// userInfo holds "stack", "line" and "sourceURL".
using ScriptResult = core::Result<core::Value>;

// One answer of a method called from C++ (Bridge::callMethod), on the thread that answered.
struct MethodReply {
    enum class Kind {
        Invalid,  // the call was not made: `error` says why
        Returned, // a method without promise or callbacks has run
        Resolved, // `value` is the promise's value
        Rejected, // `value` is {code, message, domain, userInfo}
        Called,   // callback number `callbackIndex` (from 0) was called with `arguments`
    };
    Kind kind { Kind::Returned };
    core::Value value;
    core::Value::List arguments;
    size_t callbackIndex { 0 };
    std::optional<core::Error> error;
};
using MethodCompletion = std::function<void(const MethodReply&)>;

}
