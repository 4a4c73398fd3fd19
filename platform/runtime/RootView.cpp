/*
 * Creates views that a script component runs in and finds them again from windows. create() takes
 * a tag from the bridge's UI manager, gives it to the view, registers the view under it and asks
 * the bridge to run the module with that tag and the initial properties. Without a valid bridge it
 * logs an error and still returns the view, whose tag stays 0. ofWindow and ofKeyWindow reach a
 * root view only through a window's root view controller.
 */
#include "platform/runtime/RootView.h"

#include "platform/core/Log.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/UIManager.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform::runtime {

std::shared_ptr<RootView> RootView::create(std::shared_ptr<Bridge> bridge, std::string moduleName, core::Value::Map initialProperties)
{
    auto view = std::make_shared<RootView>(PrivateTag {}, std::move(bridge), std::move(moduleName), std::move(initialProperties));
    auto& uiManager = view->m_bridge ? view->m_bridge->uiManager() : nullptr;
    // A bridge that exists but is not valid is treated like a missing one, and nothing is
    // registered.
    if (!uiManager || !view->m_bridge->isValid()) {
        core::writeLog(core::LogLevel::Error, "RootView: no running bridge to run " + view->m_moduleName + " in");
        return view;
    }
    view->m_rootTag = uiManager->allocateTag();
    view->setTag(view->m_rootTag);
    // The view is registered before runApplication, so the script's first calls on this root tag
    // find it.
    uiManager->registerRootView(view->m_rootTag, view);
    view->m_bridge->runApplication(view->m_moduleName, view->m_rootTag, view->m_initialProperties);
    return view;
}

std::shared_ptr<RootView> RootView::ofWindow(const std::shared_ptr<ui::Window>& window)
{
    auto controller = window ? window->rootViewController() : nullptr;
    // The cast yields null when the controller's view is some other kind of view.
    return controller ? std::dynamic_pointer_cast<RootView>(controller->view()) : nullptr;
}

std::shared_ptr<RootView> RootView::ofKeyWindow()
{
    return ofWindow(ui::Application::shared().keyWindow());
}

RootView::RootView(PrivateTag, std::shared_ptr<Bridge> bridge, std::string moduleName, core::Value::Map initialProperties)
    : m_bridge(std::move(bridge))
    , m_moduleName(std::move(moduleName))
    , m_initialProperties(std::move(initialProperties))
{
}

}
