#pragma once

// A completion that counts only its first call, from any thread, and runs its fallback when
// the last copy is dropped uncalled, so a caller waiting on it is always answered.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace platform::core {

template<typename... Args>
class OnceCallback {
public:
    OnceCallback() = default;
    explicit OnceCallback(std::function<void(Args...)> apply, std::function<void()> fallback = {})
        : m_state(std::make_shared<State>(std::move(apply), std::move(fallback)))
    {
    }

    // Runs the callback when this is the first call; returns whether it was.
    bool operator()(Args... args) const
    {
        if (!m_state || m_state->called.exchange(true))
            return false;
        auto apply = std::move(m_state->apply);
        m_state->fallback = nullptr;
        if (apply)
            apply(std::move(args)...);
        return true;
    }

    bool wasCalled() const { return m_state && m_state->called.load(); }

    // A plain function sharing this callback's single call.
    std::function<void(Args...)> function() const
    {
        return [self = *this](Args... args) { self(std::move(args)...); };
    }

private:
    struct State {
        State(std::function<void(Args...)> apply, std::function<void()> fallback)
            : apply(std::move(apply))
            , fallback(std::move(fallback))
        {
        }
        ~State()
        {
            if (!called.exchange(true) && fallback)
                fallback();
        }
        std::atomic<bool> called { false };
        std::function<void(Args...)> apply;
        std::function<void()> fallback;
    };
    std::shared_ptr<State> m_state;
};

}
