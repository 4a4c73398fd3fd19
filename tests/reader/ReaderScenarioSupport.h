#pragma once

// Shared by the reader controller, component and script tests: small placeholder images
// and marker PDFs, publication descriptions, and a launched application with a visible
// window on the virtual clock.

#include "platform/core/Log.h"
#include "platform/graphics/TiledLayer.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/ui/DisplayPass.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TiledView.h"
#include "reader/NVPublication.h"
#include "reader/NVRavorezIvidadViewController.h"
#include "tests/support/MarkerPdf.h"
#include "tests/ui/UITestSupport.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace readerscenario {

using namespace uitest;
using platform::core::Value;

constexpr auto kDrawGuard = std::chrono::seconds(10);

// A page description: identifier 100 + index, with the files given.
struct PageFiles {
    std::optional<std::string> image;
    std::optional<std::string> pdf;
};

inline int64_t pageIdOf(int64_t index) { return 100 + index; }

inline Value pageDescription(int64_t index, const PageFiles& files = {})
{
    Value::Map page { { "publicationPageId", pageIdOf(index) } };
    if (files.image)
        page["imagePath"] = *files.image;
    if (files.pdf)
        page["pdfPath"] = *files.pdf;
    return Value(std::move(page));
}

// `count` pages; `files(i)` gives page i's files.
inline Value publicationDescription(int64_t count, const std::function<PageFiles(int64_t)>& files = {})
{
    Value::List pages;
    for (int64_t i = 0; i < count; ++i)
        pages.push_back(pageDescription(i, files ? files(i) : PageFiles {}));
    return Value::map({ { "id", 7 }, { "pages", Value(std::move(pages)) } });
}

inline std::shared_ptr<const nv::NVPublication> publication(int64_t count, const std::function<PageFiles(int64_t)>& files = {})
{
    return nv::NVPublication::initWithDictionary(publicationDescription(count, files));
}

inline std::string idList(const nv::PageList& pages)
{
    std::string text = "[";
    for (auto& page : pages) {
        if (text.size() > 1)
            text += ",";
        text += page->pageID() ? page->pageID()->description() : "null";
    }
    return text + "]";
}

inline std::string number(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

inline std::string areaList(const nv::VisibleAreaList& areas)
{
    std::string text = "[";
    for (auto& area : areas) {
        if (text.size() > 1)
            text += " ";
        auto& r = area->visibleRect();
        text += area->pageId().description() + ":" + number(r.x) + "," + number(r.y) + "," + number(r.width) + "," + number(r.height) + "@"
            + number(area->percentageInView());
    }
    return text + "]";
}

// Writes a small opaque PNG of the given pixel size.
inline void writePng(const std::string& path, double width, double height, Color color = Color { 0.8, 0.8, 0.8, 1 })
{
    View view(Rect { 0, 0, width, height });
    view.setBackgroundColor(color);
    auto written = writePNG(view, path, 1);
    ASSERT_TRUE(written.ok()) << written.error().description;
}

// A launched, active application showing a window on the screen, its root controller's
// view laid out by the tests.
class ReaderTest : public UITest {
protected:
    ReaderTest()
    {
        platform::core::setLogToStderr(false);
        nv::NVRavorezIvidadViewController::resetLastContentSizeForTesting();
        Application::shared().finishLaunching();
    }
    ~ReaderTest() override
    {
        window.reset();
        TiledView::setSynchronousDrawingForSnapshots(false);
        EXPECT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
        core::MainRunLoop::runUntilIdle();
        nv::NVRavorezIvidadViewController::resetLastContentSizeForTesting();
        platform::core::setLogToStderr(true);
    }

    void usePad() { Device::current().configure(DeviceProfile::pad()); }

    // The window's root controller gets `rootView` as its view.
    void openWindow(std::shared_ptr<View> rootView = nullptr)
    {
        window = std::make_shared<Window>();
        rootController = std::make_shared<ViewController>();
        if (rootView)
            rootController->setView(rootView);
        window->setRootViewController(rootController);
        window->makeKeyAndVisible();
        window->layoutIfNeeded();
    }

    // Lays the window out and runs what that posted.
    void layout()
    {
        window->layoutIfNeeded();
        core::MainRunLoop::runUntilIdle();
    }

    void advance(double seconds)
    {
        m_clock->advance(core::seconds(seconds));
        core::MainRunLoop::runUntilIdle();
    }

    // Lays out, draws the visible tiles and runs what they posted.
    void display()
    {
        layout();
        runDisplayPassNow();
        ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
        core::MainRunLoop::runUntilIdle();
        ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
        core::MainRunLoop::runUntilIdle();
    }

    // A marker PDF page of the given size in points.
    std::string pdf(const std::string& name, double width = 300, double height = 400)
    {
        test_support::MarkerPdfOptions options;
        options.mediaBox = { 0, 0, width, height };
        auto written = test_support::writeMarkerPdf(dir / name, options);
        EXPECT_TRUE(written) << written.error->description;
        return written.path;
    }

    std::string png(const std::string& name, double width = 30, double height = 40)
    {
        std::string path = dir / name;
        writePng(path, width, height);
        return path;
    }

    test_support::TemporaryDirectory dir;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> rootController;
};

// A script bundle in the real runtime beside the reader: its console lines are collected
// and its work, the main queue and the layout run until all is quiet.
class ScriptReaderTest : public ReaderTest {
protected:
    class NoBundle final : public platform::runtime::BridgeDelegate {
    public:
        std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
    };

    explicit ScriptReaderTest(const std::string& bundle)
    {
        platform::runtime::BridgeOptions options;
        options.consoleOutput = [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_console.emplace_back(line);
        };
        bridge = platform::runtime::Bridge::create(delegate, {}, std::move(options));
        eval(bundle);
    }
    ~ScriptReaderTest() override
    {
        window.reset();
        rootController.reset();
        rootView.reset();
        bridge->invalidate();
        bridge.reset();
        platform::core::MainRunLoop::runUntilIdle();
    }

    Value eval(const std::string& source)
    {
        auto result = bridge->evaluateScriptAndWait(source);
        EXPECT_TRUE(result.ok()) << source.substr(0, 200) << ": " << (result.ok() ? "" : result.error().description);
        settle();
        return result.valueOr(Value());
    }

    void settle()
    {
        do {
            bridge->flush();
            if (window)
                window->layoutIfNeeded();
        } while (platform::core::MainRunLoop::runUntilIdle() > 0);
    }

    // Advances the virtual clock in steps of 0.1 s, settling after each.
    void run(double seconds)
    {
        for (double t = 0; t < seconds - 1e-9; t += 0.1) {
            m_clock->advance(platform::core::seconds(0.1));
            settle();
        }
    }

    Log takeConsole()
    {
        settle();
        std::lock_guard lock(m_mutex);
        return std::exchange(m_console, {});
    }

    std::shared_ptr<NoBundle> delegate { std::make_shared<NoBundle>() };
    std::shared_ptr<platform::runtime::Bridge> bridge;
    std::shared_ptr<platform::runtime::RootView> rootView;

private:
    std::mutex m_mutex;
    Log m_console;
};

}
