#include "platform/runtime/RootView.h"

#include "platform/core/Log.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/UIManager.h"

namespace platform::runtime {

std::shared_ptr<RootView> RootView::create(std::shared_ptr<Bridge> bridge, std::string moduleName, core::Value::Map initialProperties)
{
    auto view = std::make_shared<RootView>(PrivateTag {}, std::move(bridge), std::move(moduleName), std::move(initialProperties));
    auto& uiManager = view->m_bridge ? view->m_bridge->uiManager() : nullptr;
    if (!uiManager || !view->m_bridge->isValid()) {
        core::writeLog(core::LogLevel::Error, "RootView: no running bridge to run " + view->m_moduleName + " in");
        return view;
    }
    view->m_rootTag = uiManager->allocateTag();
    view->setTag(view->m_rootTag);
    uiManager->registerRootView(view->m_rootTag, view);
    view->m_bridge->runApplication(view->m_moduleName, view->m_rootTag, view->m_initialProperties);
    return view;
}

RootView::RootView(PrivateTag, std::shared_ptr<Bridge> bridge, std::string moduleName, core::Value::Map initialProperties)
    : m_bridge(std::move(bridge))
    , m_moduleName(std::move(moduleName))
    , m_initialProperties(std::move(initialProperties))
{
}

}
