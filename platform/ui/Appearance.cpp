/*
 * Implements the appearance machinery with file-level counters: nested suppressions and layout
 * passes each raise a depth. Work deferred during a layout pass is queued until the outermost pass
 * ends. AppearanceChange snapshots a subtree's controllers so that each will-callback is paired
 * with a later did-callback.
 */
#include "platform/ui/Appearance.h"

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <utility>

namespace platform::ui::detail {

namespace {

int s_suppressionDepth = 0;
int s_layoutDepth = 0;
std::vector<std::function<void()>> s_afterLayout;

void collect(View& view, std::vector<std::shared_ptr<ViewController>>& out)
{
    // Pre-order walk: a view's controller is appended before any found in its subviews, which
    // gives the parent-first order controllersInTree promises.
    if (auto controller = view.viewController())
        out.push_back(std::move(controller));
    for (auto& subview : view.subviews())
        collect(*subview, out);
}

}

bool isShown(const Window* window) { return window && window->isVisible(); }

std::vector<std::shared_ptr<ViewController>> controllersInTree(View& root)
{
    std::vector<std::shared_ptr<ViewController>> result;
    collect(root, result);
    return result;
}

AppearanceSuppression::AppearanceSuppression() { ++s_suppressionDepth; }

AppearanceSuppression::~AppearanceSuppression() { --s_suppressionDepth; }

bool AppearanceSuppression::active() { return s_suppressionDepth > 0; }

LayoutPassScope::LayoutPassScope() { ++s_layoutDepth; }

LayoutPassScope::~LayoutPassScope()
{
    if (--s_layoutDepth > 0)
        return;
    // What runs here may defer more (by laying out again): it runs too.
    while (!s_afterLayout.empty()) {
        // Each batch is taken out whole, so tasks deferred while it runs collect in a fresh queue
        // for the next round; the depth is already zero while they run.
        auto tasks = std::exchange(s_afterLayout, {});
        for (auto& task : tasks)
            task();
    }
}

bool LayoutPassScope::active() { return s_layoutDepth > 0; }

// Only a LayoutPassScope ending drains this queue, so a task deferred outside any pass waits for
// the next one.
void afterLayoutPass(std::function<void()> task) { s_afterLayout.push_back(std::move(task)); }

AppearanceChange::AppearanceChange(View& root, bool appearing, bool animated)
{
    if (AppearanceSuppression::active())
        return;
    // Under a suppression the list stays empty, so finish() later ends nothing.
    m_controllers = controllersInTree(root);
    for (auto& controller : m_controllers)
        controller->beginAppearanceTransition(appearing, animated);
}

void AppearanceChange::finish()
{
    // The list is emptied before the did-callbacks, so a second finish(), or the destructor after
    // it, ends nothing again.
    auto controllers = std::move(m_controllers);
    m_controllers.clear();
    for (auto& controller : controllers)
        controller->endAppearanceTransition();
}

}
