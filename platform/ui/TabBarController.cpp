/*
 * Holds a list of child controllers and shows the one at m_selectedIndex through
 * detail::showChild. setViewControllers filters and adopts the new list, releases the controllers
 * it drops and resets the selection. Both selection setters funnel into setSelectedIndex, which
 * shows a child again only when the index really changes. noSelection is the largest size_t, so it
 * is never below the list size and reads as no selected controller.
 */
#include "platform/ui/TabBarController.h"

#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/ContainerSupport.h"

#include <algorithm>

namespace platform::ui {

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers)
{
    NV_ASSERT_MAIN_THREAD();
    std::vector<std::shared_ptr<ViewController>> accepted;
    for (auto& controller : controllers) {
        // Keeps only controllers that canAdopt accepts, and only the first occurrence of each, so
        // a pointer repeated in the input is dropped.
        if (detail::canAdopt(*this, controller, "TabBarController") && std::find(accepted.begin(), accepted.end(), controller) == accepted.end())
            accepted.push_back(controller);
    }
    // Releases before adopting, so a controller kept across the call is not released; only
    // controllers missing from the new list lose this parent.
    for (auto& old : m_controllers) {
        if (std::find(accepted.begin(), accepted.end(), old) == accepted.end())
            detail::release(old);
    }
    m_controllers = std::move(accepted);
    for (auto& controller : m_controllers)
        detail::adopt(*this, controller);
    // The selection always restarts at the first controller, even if the one selected before is
    // still in the list.
    m_selectedIndex = m_controllers.empty() ? noSelection : 0;
    showSelected();
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const
{
    return m_selectedIndex < m_controllers.size() ? m_controllers[m_selectedIndex] : nullptr;
}

void TabBarController::setSelectedViewController(const std::shared_ptr<ViewController>& controller)
{
    auto found = std::find(m_controllers.begin(), m_controllers.end(), controller);
    if (found == m_controllers.end()) {
        core::writeLog(core::LogLevel::Warning, "TabBarController: refusing to select a controller it does not hold");
        return;
    }
    setSelectedIndex(static_cast<size_t>(found - m_controllers.begin()));
}

void TabBarController::setSelectedIndex(size_t index)
{
    NV_ASSERT_MAIN_THREAD();
    // Reselecting the current index returns before showSelected, so the child is not shown a
    // second time.
    if (index >= m_controllers.size() || index == m_selectedIndex)
        return;
    m_selectedIndex = index;
    showSelected();
}

void TabBarController::viewDidLoad()
{
    showSelected();
}

void TabBarController::showSelected()
{
    detail::showChild(*this, selectedViewController());
}

}
