/*
 * Keeps an ordered stack of child controllers and shows its top. Every change to the stack ends in
 * showTop, which passes the top, or null when the stack is empty, to detail::showChild.
 */
#include "platform/ui/NavigationController.h"

#include "platform/core/ThreadCheck.h"
#include "platform/ui/ContainerSupport.h"

#include <algorithm>

namespace platform::ui {

std::shared_ptr<NavigationController> NavigationController::withRootViewController(std::shared_ptr<ViewController> root)
{
    auto controller = std::make_shared<NavigationController>();
    // A root that canAdopt refuses leaves the stack empty.
    controller->setViewControllers({ std::move(root) });
    return controller;
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers)
{
    NV_ASSERT_MAIN_THREAD();
    std::vector<std::shared_ptr<ViewController>> accepted;
    for (auto& controller : controllers) {
        // Refused controllers and repeats are dropped; the first occurrence keeps its place.
        if (detail::canAdopt(*this, controller, "NavigationController") && std::find(accepted.begin(), accepted.end(), controller) == accepted.end())
            accepted.push_back(controller);
    }
    // Old controllers missing from the new stack are released before the new ones are adopted; the
    // ones kept are adopted again.
    for (auto& old : m_stack) {
        if (std::find(accepted.begin(), accepted.end(), old) == accepted.end())
            detail::release(old);
    }
    m_stack = std::move(accepted);
    for (auto& controller : m_stack)
        detail::adopt(*this, controller);
    showTop();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool)
{
    NV_ASSERT_MAIN_THREAD();
    if (!detail::canAdopt(*this, controller, "NavigationController") || std::find(m_stack.begin(), m_stack.end(), controller) != m_stack.end())
        return;
    m_stack.push_back(controller);
    detail::adopt(*this, controller);
    showTop();
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool)
{
    NV_ASSERT_MAIN_THREAD();
    // The root is never popped: with one controller or none there is nothing to pop.
    if (m_stack.size() <= 1)
        return nullptr;
    auto popped = m_stack.back();
    m_stack.pop_back();
    detail::release(popped);
    showTop();
    return popped;
}

void NavigationController::viewDidLoad()
{
    showTop();
}

void NavigationController::showTop()
{
    detail::showChild(*this, topViewController());
}

}
