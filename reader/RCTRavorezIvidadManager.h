#pragma once

// The "RCTRavorezIvidad" component: the reader as the script sees it, with its properties
// and its three events ("onActivePageChanged", "onClick", "onPercentageInViewChanged").

#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/ViewManager.h"
#include "reader/NVView.h"

#include <memory>
#include <optional>

namespace nv {

class RCTRavorezIvidadManager final : public platform::runtime::ViewManager {
public:
    static void define(platform::runtime::ModuleDefinition<RCTRavorezIvidadManager>&);

    RCTRavorezIvidadManager() = default;
    // The bridge may let its modules go on their own queues: the host view held here is
    // then released on the main thread.
    ~RCTRavorezIvidadManager() override;

    std::shared_ptr<platform::ui::View> view() override;
    std::shared_ptr<platform::ui::View> makeDefaultView() override { return std::make_shared<NVView>(); }

    // The host view created last.
    std::shared_ptr<NVView> nvView() const { return m_nvView; }

    // An unusable or cleared value gives the empty publication; it goes to the view it is
    // set on. A mistake in the value is written once on the console.
    void set_publication(platform::core::Value value, NVView& view, const NVView& defaultView);

private:
    std::shared_ptr<NVView> m_nvView;
};

}
