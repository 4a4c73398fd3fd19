#pragma once

// Waiting in tests. A test waits for the thing it awaits (a load finished, a line in a log, a
// request at a server, an event) and never decides by how much time passed. Each wait has
// one cap, only for a run that hangs: it is generous because a loaded 2-core machine running
// the sanitizer build is many times slower than a quiet one, and a wait that is not hung
// ends as soon as its thing happens.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The cap of one wait; ctest's per-test timeout (tests/CMakeLists.txt) is well above it.
inline constexpr std::chrono::seconds kHangCap { kSanitized ? 300 : 120 };

// Polls `done` from this thread (every few milliseconds) until it holds or the cap passed;
// its last answer. For waits on other threads and processes; a test on the main run loop
// uses MainRunLoop::runUntil(done, kHangCap) so that the loop's work goes on meanwhile.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds cap = kHangCap)
{
    auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Tests that open web views (or run the app on a display) need an X or Wayland display.
inline bool hasDisplay()
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY" }) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

inline constexpr const char* kNoDisplayMessage = "needs a display: run under xvfb-run -a (with DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1)";

}

// In a test body or a fixture's SetUp: skips the test, saying how to run it, when there is no
// display.
#define NV_SKIP_WITHOUT_DISPLAY()                                         \
    do {                                                                  \
        if (!::test_support::hasDisplay())                                \
            GTEST_SKIP() << ::test_support::kNoDisplayMessage;            \
    } while (false)
