#pragma once

// Shared by the page view and page cell tests: readable geometry in failure messages, marker
// colours as rendered pixels, and a window on the virtual clock whose tiles can be drawn
// and waited for.

#include "platform/core/Log.h"
#include "platform/graphics/TiledLayer.h"
#include "platform/ui/DisplayPass.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TiledView.h"
#include "tests/support/MarkerPdf.h"
#include "tests/ui/UITestSupport.h"

#include <chrono>
#include <cmath>
#include <ostream>

namespace platform::graphics {

inline void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* out) { *out << s.width << " x " << s.height; }
inline void PrintTo(const Rect& r, std::ostream* out) { *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }

}

namespace platform::ui {

inline void PrintTo(const Pixel& p, std::ostream* out) { *out << "rgba(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")"; }

}

namespace readertest {

using namespace uitest;
using test_support::Rgb;

constexpr auto kGuard = std::chrono::seconds(10);

inline Pixel opaque(Rgb c)
{
    auto channel = [](double v) { return uint8_t(std::lround(v * 255)); };
    return { channel(c.r), channel(c.g), channel(c.b), 255 };
}

constexpr Pixel kBlackPixel { 0, 0, 0, 255 };

// A visible window whose root view is black, so that transparent page areas read black.
class ReaderViewTest : public UITest {
protected:
    ReaderViewTest() { platform::core::setLogToStderr(false); }
    ~ReaderViewTest() override
    {
        TiledView::setSynchronousDrawingForSnapshots(false);
        EXPECT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
        Device::current().configure(DeviceProfile::phone());
        platform::core::setLogToStderr(true);
    }

    void openWindow(Rect frame = { 0, 0, 390, 844 })
    {
        window = std::make_shared<Window>(frame);
        window->setRootViewController(std::make_shared<ViewController>());
        window->makeKeyAndVisible();
        root = window->rootViewController()->view();
        root->setBackgroundColor(Color::black());
        window->layoutIfNeeded();
    }

    // Lays out, runs the display pass, waits for the tiles it asked for and runs what they
    // posted to the main queue (overlay placement).
    void display()
    {
        window->layoutIfNeeded();
        core::MainRunLoop::runUntilIdle();
        runDisplayPassNow();
        ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
        ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
        window->layoutIfNeeded();
    }

    void advance(double seconds) { m_clock->advance(core::seconds(seconds)); }

    Pixel pixelAt(const Bitmap& bitmap, const View& view, Point p) const
    {
        return bitmap.pixelAtPoint(view.convertPointTo(p, nullptr));
    }

    test_support::TemporaryDirectory dir;
    std::shared_ptr<Window> window;
    std::shared_ptr<View> root;
};

}
