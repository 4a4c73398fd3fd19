// The web tests' entry point. It also serves as the child process of the tests that need a
// process of their own (a second run on the same home, a run without a display).

#include "WebTestSupport.h"

#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/ui/Screen.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

using namespace platform;

namespace web_test {

namespace {

std::filesystem::path& homeSlot()
{
    static std::filesystem::path path;
    return path;
}

}

const std::filesystem::path& home() { return homeSlot(); }

std::string fileURL(const std::filesystem::path& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

LoadOutcome load(web::WebView& view, const std::string& html, const std::string& baseURL)
{
    LoadOutcome outcome;
    bool settled = false;
    web::NavigationID id = 0;
    view.setDidFinishNavigation([&](web::NavigationID finished) {
        if (finished == id) {
            outcome.finished = true;
            settled = true;
        }
    });
    view.setDidFailNavigation([&](const web::NavigationFailure& failure) {
        if (failure.navigation == id) {
            outcome.failure = failure;
            settled = true;
        }
    });
    id = view.loadHTMLString(html, baseURL);
    core::MainRunLoop::runUntil([&] { return settled; }, kLoadTimeout);
    view.setDidFinishNavigation(nullptr);
    view.setDidFailNavigation(nullptr);
    return outcome;
}

core::Result<core::Value> evaluate(web::WebView& view, const std::string& script)
{
    std::optional<core::Result<core::Value>> answer;
    view.evaluateJavaScript(script, [&](core::Result<core::Value> result) { answer.emplace(std::move(result)); });
    if (!core::MainRunLoop::runUntil([&] { return answer.has_value(); }, kLoadTimeout))
        return core::Error("test", -1, "no answer in time");
    return std::move(*answer);
}

void MessageLog::attach(web::WebView& view, const std::string& name)
{
    view.addScriptMessageHandler(name, [this](const web::ScriptMessage& message) { messages.push_back(message); });
}

bool MessageLog::waitFor(size_t count, std::chrono::milliseconds timeout)
{
    return core::MainRunLoop::runUntil([&] { return messages.size() >= count; }, timeout);
}

namespace {

// True once a file of the engine's storage folder holds the value as the engine stores it
// (UTF-16, in the machine's byte order).
bool storedOnDisk(const std::string& value)
{
    glong length = 0;
    gunichar2* units = g_utf8_to_utf16(value.c_str(), -1, nullptr, &length, nullptr);
    if (!units)
        return false;
    std::string bytes(reinterpret_cast<const char*>(units), size_t(length) * sizeof(gunichar2));
    g_free(units);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(home() / "Library" / "WebKit", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && test_support::readFile(it->path()).find(bytes) != std::string::npos)
            return true;
    }
    return false;
}

}

// Child modes: "storage-set VALUE", "storage-get", "no-display". The home is the
// NV_WEB_TEST_HOME folder. Prints "result: ..." and exits 0 when the steps worked.
int runChild(const std::string& mode, const char* argument)
{
    auto view = web::WebView::make({ 0, 0, 100, 100 });
    std::filesystem::path page = home() / "storage.html";
    auto loaded = load(*view, "<!doctype html><title>storage</title>", fileURL(page));
    if (mode == "no-display") {
        auto evaluated = evaluate(*view, "1");
        bool ok = !loaded.finished && loaded.failure && loaded.failure->error.code == web::kWebViewErrorNoDisplay
            && !evaluated.ok() && evaluated.error().code == web::kWebViewErrorNoDisplay && !web::WebView::hasDisplay();
        std::cout << "result: " << (ok ? "refused" : "loaded") << std::endl;
        return ok ? 0 : 1;
    }
    if (!loaded.finished)
        return 2;
    std::string script = mode == "storage-set"
        ? "localStorage.setItem('k', " + core::Value(argument ? argument : "").toJSONString() + "); localStorage.getItem('k')"
        : "localStorage.getItem('k')";
    auto value = evaluate(*view, script);
    if (!value.ok())
        return 3;
    std::cout << "result: " << value->toJSONString() << std::endl;
    view.reset();
    // The network process writes local storage to its database a while later; the next
    // process reads it from there.
    if (mode == "storage-set" && !core::MainRunLoop::runUntil([&] { return storedOnDisk(argument ? argument : ""); }, kLoadTimeout))
        return 4;
    return 0;
}

}

int main(int argc, char** argv)
{
    // No session bus and no accessibility bridge: their daemons would outlive the run.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    core::MainRunLoop::bindToCurrentThread();
    // Pages render at the screen's scale, fixed when GTK starts.
    ui::Screen::main().setScale(2);

    std::filesystem::path temporary;
    if (const char* childHome = getenv("NV_WEB_TEST_HOME")) {
        web_test::homeSlot() = childHome;
    } else {
        temporary = test_support::makeTempFolder("web");
        web_test::homeSlot() = temporary / "home";
    }
    if (!files::Container::setUp(web_test::home().string(), web_test::home().string()).ok()) {
        std::cerr << "cannot set up the home folder" << std::endl;
        return 1;
    }
    int status;
    if (const char* mode = getenv("NV_WEB_TEST_CHILD")) {
        status = web_test::runChild(mode, argc > 1 ? argv[1] : nullptr);
    } else {
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
    }
    return status;
}
