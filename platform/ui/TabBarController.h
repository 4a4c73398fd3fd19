#pragma once

// Controllers of which the selected one shows, filling the tab bar controller's view (there
// is no bar). Its controllers are its children. Main thread only.

#include "platform/ui/ViewController.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::ui {

class TabBarController : public ViewController {
public:
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return m_controllers; }
    // Selects the first one (none when empty).
    void setViewControllers(std::vector<std::shared_ptr<ViewController>>);

    std::shared_ptr<ViewController> selectedViewController() const;
    // Refused (with a warning) for one that is not among the controllers.
    void setSelectedViewController(const std::shared_ptr<ViewController>&);
    size_t selectedIndex() const { return m_selectedIndex; }
    // Out of range is ignored.
    void setSelectedIndex(size_t);

    static constexpr size_t noSelection = static_cast<size_t>(-1);

protected:
    void viewDidLoad() override;

private:
    void showSelected();

    std::vector<std::shared_ptr<ViewController>> m_controllers;
    size_t m_selectedIndex { noSelection };
};

}
