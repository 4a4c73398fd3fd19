/*
 * Serves containers that own child controllers. canAdopt() screens a child, adopt() and release()
 * make the parent-child calls in their needed order, and showChild() makes one child's view fill
 * the container's view while taking the others out.
 */
#include "platform/ui/ContainerSupport.h"

#include "platform/core/Log.h"
#include "platform/ui/View.h"

namespace platform::ui::detail {

bool canAdopt(ViewController& container, const std::shared_ptr<ViewController>& child, const std::string& containerName)
{
    auto warn = [&](const std::string& what) { core::writeLog(core::LogLevel::Warning, containerName + ": refusing " + what); };
    if (!child)
        return warn("a missing controller"), false;
    if (child->presentingViewController())
        return warn("a presented controller"), false;
    auto parent = child->parentViewController();
    // A child already in this container passes; adopt() then does nothing for it.
    if (parent && parent.get() != &container)
        return warn("a controller that belongs to another container"), false;
    if (child.get() == &container)
        return warn("itself"), false;
    return true;
}

void adopt(ViewController& container, const std::shared_ptr<ViewController>& child)
{
    if (child->parentViewController().get() == &container)
        return;
    container.addChildViewController(child);
    child->didMoveToParentViewController(&container);
}

void release(const std::shared_ptr<ViewController>& child)
{
    // The child is told before its view leaves and before its link to the parent is cut.
    child->willMoveToParentViewController(nullptr);
    if (auto view = child->viewIfLoaded(); view && view->superview())
        view->removeFromSuperview();
    child->removeFromParentViewController();
}

void showChild(ViewController& container, const std::shared_ptr<ViewController>& shown)
{
    auto containerView = container.viewIfLoaded();
    // There is nothing to show into until the container's view is loaded.
    if (!containerView)
        return;
    for (auto& child : container.childViewControllers()) {
        if (child == shown)
            continue;
        // Only views placed directly in the container's view are removed; a child's view elsewhere
        // stays.
        if (auto view = child->viewIfLoaded(); view && view->superview() == containerView)
            view->removeFromSuperview();
    }
    // A null `shown` only clears the other children's views.
    if (!shown)
        return;
    auto view = shown->view();
    view->setFrame(containerView->bounds());
    view->setAutoresizingMask(Autoresizing::FlexibleSize);
    if (view->superview() != containerView)
        containerView->addSubview(view);
}

}
