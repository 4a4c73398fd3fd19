#pragma once

// The reply of a method that returns a Promise to the script.
//
// Copies share one state: only the first answer through any copy counts, even when resolve
// and reject race on different threads (the check is atomic); later answers do nothing.
// Answer from any thread; the script's promise settles on the JS thread. When the last copy
// goes away unanswered, the script's promise is rejected with code "E_DROPPED" and a
// message naming the method (DroppedReplies.h), so every promise gets an answer.

#include "platform/core/Error.h"
#include "platform/core/Value.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::runtime {

// What a rejection carries to the script: its Error object gets `code`, `message`, `domain`
// and `userInfo`.
struct PromiseRejection {
    std::string code;
    std::string message;
    std::optional<core::Error> error;

    // Fills the defaults: code "EUNSPECIFIED" when empty, message from the error's
    // description when empty.
    static PromiseRejection make(std::string_view code, std::string_view message, std::optional<core::Error>);
    // {code, message, domain, userInfo}; domain and userInfo are null without an error.
    core::Value toValue() const;
};

// Delivers a promise's one answer. Destroyed with the last copy of its Promises; a
// responder that never answered then releases what it holds.
class PromiseResponder {
public:
    virtual ~PromiseResponder() = default;
    virtual void resolved(core::Value) = 0;
    virtual void rejected(PromiseRejection) = 0;
    bool isAnswered() const { return m_answered.load(); }

private:
    friend class Promise;
    std::atomic<bool> m_answered { false };
};

class Promise {
public:
    using Resolver = std::function<void(core::Value)>;
    using Rejecter = std::function<void(PromiseRejection)>;

    // Empty: answers do nothing.
    Promise() = default;
    explicit Promise(std::shared_ptr<PromiseResponder> responder) : m_responder(std::move(responder)) { }
    // Native receivers; `onDrop` runs when the last copy goes away unanswered.
    Promise(Resolver, Rejecter, std::function<void()> onDrop = {});

    void resolve(core::Value value = {}) const;
    void reject(std::string_view code, std::string_view message, std::optional<core::Error> error = std::nullopt) const;
    // The message is the error's description.
    void reject(std::string_view code, const core::Error& error) const { reject(code, {}, error); }

    bool isEmpty() const { return !m_responder; }
    bool isAnswered() const { return m_responder && m_responder->isAnswered(); }

private:
    std::shared_ptr<PromiseResponder> m_responder;
};

}
