/*
 * Binds the reader view to the script: its properties and events map onto NVView's setters and
 * getters. The publication property goes through set_publication, which checks the value, warns
 * once per distinct mistake and then hands the parsed publication to the view.
 */
#include "reader/RCTRavorezIvidadManager.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "reader/PublicationInputCheck.h"

namespace nv {

RCTRavorezIvidadManager::~RCTRavorezIvidadManager()
{
    // On the main thread the member is simply dropped; elsewhere the reference moves into an empty
    // task queued on the main queue.
    if (m_nvView && !platform::core::isMainThread())
        platform::core::mainQueue()->async([view = std::move(m_nvView)] { });
}

void RCTRavorezIvidadManager::define(platform::runtime::ModuleDefinition<RCTRavorezIvidadManager>& d)
{
    d.property("showDebugOutlines", &NVView::setShowDebugOutlines, &NVView::showDebugOutlines);
    d.property("dualPageModeAllowed", &NVView::setDualPageModeAllowed, &NVView::dualPageModeAllowed);
    d.property("tapDelay", &NVView::setTapDelayNumber, &NVView::tapDelayNumber);
    d.property("initialPage", &NVView::setInitialPage, &NVView::initialPage);
    d.property("pagePlaceholderPath", &NVView::setPagePlaceholderPath, &NVView::pagePlaceholderPath);
    d.eventProperty("onActivePageChanged", &NVView::setOnActivePageChanged);
    d.eventProperty("onClick", &NVView::setOnClick);
    d.eventProperty("onPercentageInViewChanged", &NVView::setOnPercentageInViewChanged);
    d.property("publication", &RCTRavorezIvidadManager::set_publication);
}

std::shared_ptr<platform::ui::View> RCTRavorezIvidadManager::view()
{
    // Each call makes a new view and replaces the one kept here.
    m_nvView = NVView::create();
    return m_nvView;
}

void RCTRavorezIvidadManager::set_publication(platform::core::Value value, NVView& view, const NVView&)
{
    // Written where console.warn lines go, once until the view gets a different one.
    std::string problem = publicationInputProblem(value).value_or(std::string());
    if (!problem.empty() && problem != view.reportedPublicationProblem())
        platform::core::writeLog(platform::core::LogLevel::Warning, problem);
    // An empty problem is stored too, so a mistake repeated after a usable value is written again.
    view.setReportedPublicationProblem(std::move(problem));
    view.setPublication(NVPublication::initWithDictionary(value));
}

}

NV_EXPORT_MODULE_AS(nv::RCTRavorezIvidadManager, "RCTRavorezIvidad");
