/*
 * Gives each UI test a known starting state: the phone device profile, a freshly reset application
 * and a virtual clock. It also prints points, sizes and rects in test failure messages, and
 * provides a controller that logs its lifecycle calls. The base destructor drains the main loop
 * before resetting the application again, so tasks a test leaves queued run while its objects
 * still exist.
 */
#pragma once

// A clean device for each test: the phone preset, a fresh application, a virtual clock.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/TransitionCoordinator.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::ui {

// Defined in the types' own namespace so gtest's printing finds them by argument-dependent lookup
// when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, Point p) { return out << "(" << p.x << ", " << p.y << ")"; }
inline std::ostream& operator<<(std::ostream& out, Size s) { return out << s.width << " x " << s.height; }
inline std::ostream& operator<<(std::ostream& out, const Rect& r) { return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }

}

namespace uitest {

using namespace platform::ui;
namespace core = platform::core;
using Log = std::vector<std::string>;

class UITest : public ::testing::Test {
protected:
    UITest()
    {
        Device::current().configure(DeviceProfile::phone());
        Application::shared().resetForTesting();
    }
    ~UITest() override
    {
        // Pending main-loop tasks run before the reset, while the test's windows and views are
        // still alive.
        core::MainRunLoop::runUntilIdle();
        Application::shared().resetForTesting();
    }

    // A visible key window with `root` as its root controller.
    std::shared_ptr<Window> showWindow(std::shared_ptr<ViewController> root)
    {
        auto window = std::make_shared<Window>();
        window->setRootViewController(std::move(root));
        window->makeKeyAndVisible();
        return window;
    }

    // Derived fixtures move time forward with advance(); scheduled touch steps fire only then.
    core::ScopedVirtualClock m_clock;
};

// Records its life into a shared log as "name.event".
class RecordingController : public ViewController {
public:
    RecordingController(std::string name, Log& log) : m_name(std::move(name)), m_log(log) { }

    const std::string& name() const { return m_name; }
    // Registered with each size transition.
    bool m_animateAlongside { false };
    Size m_sizeSeenInAnimation;

    void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) override
    {
        // Size is truncated to whole points, so a transition to 390 x 844 logs
        // "willTransition(390x844)".
        record("willTransition(" + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)) + ")");
        if (m_animateAlongside) {
            coordinator.animateAlongsideTransition(
                [this](const TransitionCoordinator&) {
                    // Captures the view's bounds while the alongside animation runs, so a test can
                    // check which size the view had at that point.
                    m_sizeSeenInAnimation = view()->bounds().size();
                    record("animate");
                },
                [this](const TransitionCoordinator&) { record("completion"); });
        }
        // Called last, so this log line comes before anything the base class does for the
        // transition.
        ViewController::viewWillTransitionToSize(size, coordinator);
    }
    void willMoveToParentViewController(ViewController* parent) override { record(std::string("willMoveToParent(") + nameOf(parent) + ")"); }
    void didMoveToParentViewController(ViewController* parent) override { record(std::string("didMoveToParent(") + nameOf(parent) + ")"); }

protected:
    void viewDidLoad() override { record("viewDidLoad"); }
    void viewWillAppear(bool animated) override { record("willAppear", animated); }
    void viewDidAppear(bool animated) override { record("didAppear", animated); }
    void viewWillDisappear(bool animated) override { record("willDisappear", animated); }
    void viewDidDisappear(bool animated) override { record("didDisappear", animated); }

private:
    static std::string nameOf(ViewController* controller)
    {
        auto* recording = dynamic_cast<RecordingController*>(controller);
        // "null" for no parent, "?" for a parent that is not a RecordingController, otherwise that
        // controller's name.
        return recording ? recording->m_name : controller ? "?" : "null";
    }
    // Appends "name.event", with a trailing "*" when the call was animated.
    void record(const std::string& event, bool animated = false) { m_log.push_back(m_name + "." + event + (animated ? "*" : "")); }

    std::string m_name;
    Log& m_log;
};

}
