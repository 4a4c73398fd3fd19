#pragma once

// A function the script handed to a native method, or a native receiver standing in for one.
//
// Copies share one state: only the first call through any copy is delivered, even when
// threads race (the check is atomic); later calls do nothing. A Callback may be called from
// any thread; a script function then runs on the JS thread, with the list's items as its
// arguments. When the last copy goes away uncalled, the script function is released
// without being called; when no callback of a method call was called, one warning names
// the method (DroppedReplies.h), unless the method waived one: a callback that by design is
// never called is waived, so that letting it go is no fault worth a warning.

#include "platform/core/Value.h"

#include <atomic>
#include <functional>
#include <memory>

namespace platform::runtime {

// Delivers a callback's one call. Destroyed with the last copy of its Callbacks; a responder
// that was never called then releases what it holds.
class CallbackResponder {
public:
    virtual ~CallbackResponder() = default;
    virtual void called(core::Value::List arguments) = 0;
    // The method lets the callback go uncalled on purpose.
    virtual void waived() { }
    bool wasCalled() const { return m_called.load(); }

private:
    friend class Callback;
    std::atomic<bool> m_called { false };
};

class Callback {
public:
    using Receiver = std::function<void(core::Value::List)>;

    // Empty: calls do nothing.
    Callback() = default;
    explicit Callback(std::shared_ptr<CallbackResponder> responder) : m_responder(std::move(responder)) { }
    // A native receiver; `onDrop` runs when the last copy goes away uncalled.
    explicit Callback(Receiver, std::function<void()> onDrop = {});

    void operator()(core::Value::List arguments = {}) const;
    void invoke(core::Value::List arguments = {}) const { (*this)(std::move(arguments)); }
    // Marks the callback as knowingly left uncalled: it is released as usual when its last
    // copy goes, but no warning names the method. Calling it afterwards still delivers.
    void waive() const;

    bool isEmpty() const { return !m_responder; }
    explicit operator bool() const { return !isEmpty(); }
    bool wasCalled() const { return m_responder && m_responder->wasCalled(); }

private:
    std::shared_ptr<CallbackResponder> m_responder;
};

}
