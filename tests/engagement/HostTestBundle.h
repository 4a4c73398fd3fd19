#pragma once

// The engagement tests' recording bundle on real WebKit: a home and a resource folder
// (whose path holds a space and a "ü") with a loader page, a recording engagement script
// and our survey page. The recording script keeps every NuvarelQO call, in order, in
// localStorage (one origin for all file pages, so the calls survive page loads), and can be
// told to throw from initialize.

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "tests/support/Waits.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace platform::web {
class WebView;
}

namespace engagement_test {

// Every wait ends with what it waits for; this cap is only for a hung run.
inline constexpr std::chrono::milliseconds kLoadTimeout { test_support::kHangCap };

class HostTestBundle {
public:
    // Made once per process.
    static HostTestBundle& shared();
    // Points the container at the bundle, restores the files a test may have changed and
    // installs a recording script with a new mark. Each test starts with it.
    void reset();

    const std::filesystem::path& resourceDir() const { return m_resources; }
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path scriptPath() const { return m_resources / "nuvarel-qo-sdk.min.js"; }
    std::filesystem::path loaderPath() const { return m_resources / "QoSDKResources.bundle" / "zorv_index.html"; }
    std::filesystem::path surveyPath() const { return m_resources / "survey" / "index.html"; }

    // The recording script; its calls are kept under its mark.
    static std::string recordingScript(const std::string& mark);
    // The mark of the script installed last (a new one at each shared()).
    const std::string& mark() const { return m_mark; }
    void writeScript(const std::string& text);
    void removeScript();
    void removeLoader();

private:
    HostTestBundle();

    std::filesystem::path m_root;
    std::filesystem::path m_home;
    std::filesystem::path m_resources;
    std::string m_mark;
};

// Evaluates in the view and waits for the answer.
platform::core::Result<platform::core::Value> evaluate(platform::web::WebView&, const std::string& script);
// The calls the script with that mark (by default the current one) recorded: a list of
// {call, args, top}, in order.
platform::core::Value recordedCalls(platform::web::WebView&, const std::string& mark);
platform::core::Value recordedCalls(platform::web::WebView&);
std::vector<std::string> callNames(const platform::core::Value& calls);
// Element of a list value; null when out of range or not a list.
const platform::core::Value& item(const platform::core::Value& list, size_t index);
// Runs the main run loop until the predicate holds (or the load timeout passed).
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kLoadTimeout);
// Runs the main run loop for a while of real time (to see that nothing more happens).
void settle(std::chrono::milliseconds = std::chrono::milliseconds(300));

}
