#pragma once

// A stack of controllers of which the top one shows, filling the navigation controller's
// view (there is no bar). The stack's controllers are its children. Main thread only.

#include "platform/ui/ViewController.h"

#include <memory>
#include <vector>

namespace platform::ui {

class NavigationController : public ViewController {
public:
    static std::shared_ptr<NavigationController> withRootViewController(std::shared_ptr<ViewController> root);

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return m_stack; }
    std::shared_ptr<ViewController> topViewController() const { return m_stack.empty() ? nullptr : m_stack.back(); }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>>);

    // Refused (with a warning) for a controller already in a container.
    void pushViewController(std::shared_ptr<ViewController>, bool animated);
    // The root stays; answers the popped controller, else null.
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);

protected:
    void viewDidLoad() override;

private:
    void showTop();

    std::vector<std::shared_ptr<ViewController>> m_stack;
};

}
