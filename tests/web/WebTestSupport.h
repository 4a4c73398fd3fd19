#pragma once

// Shared by the web view tests: one home for the process (set up by main before the first
// web view), waits on the main run loop, and pages written to files.

#include "platform/core/Queue.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/web/WebView.h"
#include "tests/support/Waits.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace web_test {

// A first load takes about a second, far more under ASan on a loaded machine: every wait
// ends with what it waits for, and this cap is only for a hung run.
inline constexpr std::chrono::milliseconds kLoadTimeout { test_support::kHangCap };

// The process's home folder (under a temporary folder removed at exit).
const std::filesystem::path& home();
// A file URL as the engine spells it (percent-encoded UTF-8).
std::string fileURL(const std::filesystem::path&);

struct LoadOutcome {
    bool finished { false };
    std::optional<platform::web::NavigationFailure> failure;
};

// Loads and waits for the load's finish or failure.
LoadOutcome load(platform::web::WebView&, const std::string& html, const std::string& baseURL);
// Evaluates and waits for the answer.
platform::core::Result<platform::core::Value> evaluate(platform::web::WebView&, const std::string& script);

// Collects the messages of one handler name.
struct MessageLog {
    std::vector<platform::web::ScriptMessage> messages;
    void attach(platform::web::WebView&, const std::string& name);
    bool waitFor(size_t count, std::chrono::milliseconds timeout = kLoadTimeout);
};

}
