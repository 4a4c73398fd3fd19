#pragma once

// A fallible call's answer: a value or an Error. Result<void> carries only success or the
// Error. Callers must look at it ([[nodiscard]]); reading the value of a failure, or the
// error of a success, is a programming fault and aborts.

#include "platform/core/Error.h"

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::core {

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) { }
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) { }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(true); return std::get<0>(m_state); }
    const T& value() const& { check(true); return std::get<0>(m_state); }
    T&& value() && { check(true); return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { check(false); return std::get<1>(m_state); }
    T valueOr(T fallback) const& { return ok() ? std::get<0>(m_state) : std::move(fallback); }

private:
    void check(bool wantValue) const
    {
        if (ok() != wantValue)
            std::abort();
    }

    std::variant<T, Error> m_state;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) { }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const
    {
        if (!m_failed)
            std::abort();
        return m_error;
    }

private:
    Error m_error;
    bool m_failed { false };
};

using Status = Result<void>;

}
