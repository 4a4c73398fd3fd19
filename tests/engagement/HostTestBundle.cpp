/*
 * Builds one test bundle for the whole process on disk: a temporary root holding a home folder and
 * a resource folder. The resource folder gets a plist, the survey files copied from the source
 * tree, a loader page and a recording engagement script. reset() rewrites the loader and the
 * script under a new mark, points the file container at both folders and clears the helper's
 * stored index URL, so each test calls it before creating a host. The free helpers pump the main
 * run loop. evaluate() waits for a script's callback, and recordedCalls() reads back what the
 * recording script stored in localStorage under a mark.
 */
#include "HostTestBundle.h"

#include "engagement/QoSDKHelper.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/web/WebView.h"
#include "tests/support/TestProcess.h"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace engagement_test {

namespace fs = std::filesystem;
using platform::core::Value;

namespace {

// Parent folders are created first, so callers can write into nested paths such as the loader's
// bundle folder. trunc replaces earlier content, and binary writes the bytes unchanged.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The srcdoc iframe gives the page a subframe, so tests can check that the user script is
// installed there as well.
const char* kLoaderPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width"><title>loader</title></head>
<body><iframe id="frame" srcdoc="<p>frame</p>"></iframe></body></html>
)";

}

std::string HostTestBundle::recordingScript(const std::string& mark)
{
    // The mark goes in as a JSON string literal, so quotes in it cannot break the script. The
    // install counter rises before the early return. A second injection into the same window
    // therefore still shows in __qoInstalls, while the first NuvarelQO object is kept.
    return "(function () {\n"
           "  window.__qoInstalls = (window.__qoInstalls || 0) + 1;\n"
           "  if (window.NuvarelQO) return;\n"
           "  var mark = " + Value(mark).toJSONString() + ";\n"
           "  function record(name, args) {\n"
           "    var list = JSON.parse(localStorage.getItem('qoCalls:' + mark) || '[]');\n"
           "    list.push({ call: name, args: Array.prototype.slice.call(args), top: window.top === window });\n"
           "    localStorage.setItem('qoCalls:' + mark, JSON.stringify(list));\n"
           "  }\n"
           "  window.NuvarelQO = {\n"
           "    SDK_VERSION: '1.0.0-test',\n"
           "    initialize: function (o) { record('initialize', arguments); if (o && o.tag === 'throw-on-init') throw new TypeError('refused'); },\n"
           "    track: function () { record('track', arguments); },\n"
           "    submitSurvey: function () { record('submitSurvey', arguments); },\n"
           "    cancelSurvey: function () { record('cancelSurvey', arguments); },\n"
           "    resetStorage: function () { record('resetStorage', arguments); }\n"
           "  };\n"
           "})();\n";
}

HostTestBundle& HostTestBundle::shared()
{
    // The bundle is never destroyed, so its folders and paths stay valid until the process exits.
    static HostTestBundle* bundle = new HostTestBundle();
    return *bundle;
}

HostTestBundle::HostTestBundle()
{
    // No session bus and no accessibility bridge: their daemons would outlive the run.
    setenv("NO_AT_BRIDGE", "1", 0);
    // An overwrite flag of 0 keeps any value the environment already holds for either variable.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    m_root = test_support::makeTempFolder("qo-host");
    m_home = m_root / "home";
    m_resources = m_root / "app bündle";
    writeFile(m_resources / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleName</key><string>Nuvarel</string><key>CFBundleVersion</key><string>9.8.7</string></dict></plist>\n");
    fs::create_directories(m_resources / "survey");
    // overwrite_existing makes an existing target file no error for the copy.
    for (const char* name : { "index.html", "survey.css", "survey.js" })
        fs::copy_file(fs::path(NV_SOURCE_DIR) / "engagement" / "resources" / "survey" / name, m_resources / "survey" / name,
            fs::copy_options::overwrite_existing);
}

void HostTestBundle::reset()
{
    writeFile(loaderPath(), kLoaderPage);
    // The counter lives for the whole process, so marks run as run1, run2 and so on. Calls
    // recorded by earlier tests under the shared file origin are kept apart from later ones.
    static int counter = 0;
    m_mark = "run" + std::to_string(++counter);
    writeFile(scriptPath(), recordingScript(m_mark));
    // Restores the survey folder if a test removed it.
    if (fs::exists(m_resources / "survey") == false)
        fs::create_directories(m_resources / "survey");
    // The whole process aborts when the container cannot be set up, since no test can run without
    // it.
    if (!platform::files::Container::setUp(m_home.string(), m_resources.string()).ok())
        std::abort();
    // The cached loader address is cleared so the next host resolves it again from the files just
    // written.
    nv::QoSDKHelper::resetStoredIndexUrlForTesting();
}

void HostTestBundle::writeScript(const std::string& text) { writeFile(scriptPath(), text); }
void HostTestBundle::removeScript() { fs::remove(scriptPath()); }
void HostTestBundle::removeLoader()
{
    fs::remove(loaderPath());
    // The address is cleared here too, so a host created next finds the loader missing instead of
    // using a cached address.
    nv::QoSDKHelper::resetStoredIndexUrlForTesting();
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return platform::core::MainRunLoop::runUntil(predicate, timeout);
}

void settle(std::chrono::milliseconds duration)
{
    // The predicate never holds, so the loop runs for the whole duration.
    platform::core::MainRunLoop::runUntil([] { return false; }, duration);
}

platform::core::Result<Value> evaluate(platform::web::WebView& view, const std::string& script)
{
    // The callback only arrives while the run loop is pumped. The answer is therefore held in an
    // optional, and waitUntil spins until it is filled.
    std::optional<platform::core::Result<Value>> answer;
    view.evaluateJavaScript(script, [&](platform::core::Result<Value> result) { answer.emplace(std::move(result)); });
    if (!waitUntil([&] { return answer.has_value(); }))
        return platform::core::Error("test", -1, "no answer in time");
    return std::move(*answer);
}

Value recordedCalls(platform::web::WebView& view, const std::string& mark)
{
    auto text = evaluate(view, "localStorage.getItem('qoCalls:' + " + Value(mark).toJSONString() + ") || '[]'");
    // An evaluation error, a non-string answer or unparseable text each give an empty list, so
    // callers see no calls rather than an error.
    if (!text.ok() || !text->asString())
        return Value(Value::List {});
    return Value::parseJSON(*text->asString()).value_or(Value(Value::List {}));
}

Value recordedCalls(platform::web::WebView& view)
{
    return recordedCalls(view, HostTestBundle::shared().mark());
}

std::vector<std::string> callNames(const Value& calls)
{
    std::vector<std::string> names;
    if (const auto* list = calls.asList())
        for (const auto& call : *list)
            names.push_back(call["call"].asString() ? *call["call"].asString() : "?");
    return names;
}

}

namespace engagement_test {

const Value& item(const Value& list, size_t index)
{
    // Out of range, or not a list, returns a static null value, so callers can chain ["key"]
    // lookups without checks.
    static const Value null;
    const auto* items = list.asList();
    return items && index < items->size() ? (*items)[index] : null;
}

}
