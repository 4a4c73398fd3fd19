/*
 * Implements the answer paths of Callback and Promise, the responders that wrap plain C++
 * functions, and the values a rejected or dropped reply carries. An answer first wins an atomic
 * exchange on the responder's flag, so only one caller ever reaches called(), resolved() or
 * rejected(). The function-backed responders move their functions out before running them, which
 * frees what those functions capture right after the one answer. When such a responder is
 * destroyed unanswered, it runs its onDrop function instead.
 */
#include "platform/core/Log.h"
#include "platform/runtime/ScriptValues.h"
#include "platform/runtime/Callback.h"
#include "platform/runtime/DroppedReplies.h"
#include "platform/runtime/Promise.h"

namespace platform::runtime {

using core::Value;

namespace {

// Runs its receiver once and runs onDrop from its destructor when it was never called.
class FunctionCallbackResponder final : public CallbackResponder {
public:
    FunctionCallbackResponder(Callback::Receiver receiver, std::function<void()> onDrop)
        : m_receiver(std::move(receiver)), m_onDrop(std::move(onDrop))
    {
    }
    ~FunctionCallbackResponder() override
    {
        if (!wasCalled() && m_onDrop)
            m_onDrop();
    }
    void called(Value::List arguments) override
    {
        // Let go of what the receiver holds as soon as it has run.
        auto receiver = std::move(m_receiver);
        if (receiver)
            receiver(std::move(arguments));
    }

private:
    Callback::Receiver m_receiver;
    std::function<void()> m_onDrop;
};

class FunctionPromiseResponder final : public PromiseResponder {
public:
    FunctionPromiseResponder(Promise::Resolver resolver, Promise::Rejecter rejecter, std::function<void()> onDrop)
        : m_resolver(std::move(resolver)), m_rejecter(std::move(rejecter)), m_onDrop(std::move(onDrop))
    {
    }
    ~FunctionPromiseResponder() override
    {
        if (!isAnswered() && m_onDrop)
            m_onDrop();
    }
    // Both functions are emptied, not only the one that runs, so whatever the rejecter captured is
    // freed as soon as the promise resolves.
    void resolved(Value value) override
    {
        auto resolver = std::move(m_resolver);
        m_rejecter = nullptr;
        if (resolver)
            resolver(std::move(value));
    }
    void rejected(PromiseRejection rejection) override
    {
        // This mirrors resolved(): the resolver is dropped as well, so no captured state outlives
        // the answer.
        auto rejecter = std::move(m_rejecter);
        m_resolver = nullptr;
        if (rejecter)
            rejecter(std::move(rejection));
    }

private:
    Promise::Resolver m_resolver;
    Promise::Rejecter m_rejecter;
    std::function<void()> m_onDrop;
};

}

Callback::Callback(Receiver receiver, std::function<void()> onDrop)
    : m_responder(std::make_shared<FunctionCallbackResponder>(std::move(receiver), std::move(onDrop)))
{
}

void Callback::operator()(Value::List arguments) const
{
    // Only the winner of the exchange touches the responder's delivery state.
    if (m_responder && !m_responder->m_called.exchange(true))
        m_responder->called(std::move(arguments));
}

void Callback::waive() const
{
    if (m_responder)
        m_responder->waived();
}

// Example: make("", "", error with description "timed out") gives code "EUNSPECIFIED" and message
// "timed out". With no message and no error it gives message "Error not specified". A message that
// is passed in wins over the error's description.
PromiseRejection PromiseRejection::make(std::string_view code, std::string_view message, std::optional<core::Error> error)
{
    PromiseRejection rejection;
    rejection.code = code.empty() ? "EUNSPECIFIED" : std::string(code);
    if (!message.empty())
        rejection.message = std::string(message);
    else if (error && !error->description.empty())
        rejection.message = error->description;
    else
        rejection.message = "Error not specified";
    rejection.error = std::move(error);
    return rejection;
}

Value PromiseRejection::toValue() const
{
    Value::Map map;
    map["code"] = code;
    map["message"] = message;
    // Without an error, domain and userInfo are null Values. The keys are still present, so the
    // script always sees all four.
    map["domain"] = error ? Value(error->domain) : Value();
    map["userInfo"] = error ? Value(error->userInfo) : Value();
    return Value(std::move(map));
}

Promise::Promise(Resolver resolver, Rejecter rejecter, std::function<void()> onDrop)
    : m_responder(std::make_shared<FunctionPromiseResponder>(std::move(resolver), std::move(rejecter), std::move(onDrop)))
{
}

void Promise::resolve(Value value) const
{
    // exchange returns the old flag, so only the first resolve or reject on any copy sees false
    // and delivers. Every later answer, and any answer on an empty Promise, does nothing.
    if (m_responder && !m_responder->m_answered.exchange(true))
        m_responder->resolved(std::move(value));
}

void Promise::reject(std::string_view code, std::string_view message, std::optional<core::Error> error) const
{
    if (m_responder && !m_responder->m_answered.exchange(true))
        m_responder->rejected(PromiseRejection::make(code, message, std::move(error)));
}

PromiseRejection droppedPromiseRejection(const ReplyOrigin& origin)
{
    // The rejection names the caller in its message. Its error, in the runtime domain with code 3,
    // carries the module and method in userInfo so a handler can tell which reply was dropped.
    std::string message = origin.caller() + " let go of its promise without answering it";
    core::Error error(std::string(runtimeErrorDomain), 3, message, Value::Map { { "module", origin.module }, { "method", origin.method } });
    return PromiseRejection::make(droppedReplyCode, message, std::move(error));
}

CallbackGroup::~CallbackGroup()
{
    // A group in which any callback was called logs nothing. Otherwise the warning is worded for
    // one callback when m_callbacks is 1 and for several otherwise.
    if (m_called.load())
        return;
    core::writeLog(core::LogLevel::Warning, "Runtime: " + m_origin.caller() + (m_callbacks == 1 ? " let go of its callback without calling it" : " let go of its callbacks without calling any"));
}

}
