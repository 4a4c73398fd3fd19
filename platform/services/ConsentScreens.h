#pragma once

// The consent client's two screens. Both fill the screen and follow its size.
//
// Message: black at 40% over the screen, a white bottom panel 240 points tall with the
// title "We value your privacy"; the panel's bottom 64 points are halved: "Reject all"
// left, "Accept all" right.
//
// Privacy manager: opaque white; a 64-point title bar "Privacy settings" with the view id;
// below it a 56-point row per vendor, in the client's vendor order, switched on or off
// from the stored grants (off without them; a tap toggles the vendor and its purposes);
// a 64-point bottom bar with "Reject all", "Save" and "Accept all" in thirds.
//
// The buttons hand the decision to the client (ConsentClient::decide). Main thread only.

#include "platform/services/ConsentClient.h"
#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"

#include <map>
#include <memory>
#include <string>

namespace platform::services {

class ConsentMessageController final : public ui::ViewController {
public:
    static constexpr double panelHeight = 240;
    static constexpr double buttonBarHeight = 64;

    explicit ConsentMessageController(std::weak_ptr<ConsentClient> client) : m_client(std::move(client)) { }

    std::shared_ptr<ui::Button> rejectAllButton() { return view(), m_rejectAll; }
    std::shared_ptr<ui::Button> acceptAllButton() { return view(), m_acceptAll; }

protected:
    void loadView() override;

private:
    void decide(ConsentActionType);

    std::weak_ptr<ConsentClient> m_client;
    std::shared_ptr<ui::Button> m_rejectAll;
    std::shared_ptr<ui::Button> m_acceptAll;
};

class PrivacyManagerController final : public ui::ViewController {
public:
    static constexpr double titleBarHeight = 64;
    static constexpr double rowHeight = 56;
    static constexpr double buttonBarHeight = 64;

    PrivacyManagerController(std::weak_ptr<ConsentClient>, std::string viewId, const ConsentVendorGrants& stored);

    const std::string& viewId() const { return m_viewId; }
    bool isVendorOn(const std::string& vendor) const;
    std::shared_ptr<ui::Button> vendorRow(const std::string& vendor);
    std::shared_ptr<ui::Button> rejectAllButton() { return view(), m_rejectAll; }
    std::shared_ptr<ui::Button> saveButton() { return view(), m_save; }
    std::shared_ptr<ui::Button> acceptAllButton() { return view(), m_acceptAll; }

protected:
    void loadView() override;

private:
    struct Row {
        std::shared_ptr<ui::Button> button;
        std::shared_ptr<ui::View> toggle;
        bool on { false };
    };
    void toggle(const std::string& vendor);
    void decide(ConsentActionType);

    std::weak_ptr<ConsentClient> m_client;
    std::string m_viewId;
    std::map<std::string, bool> m_initial;
    std::map<std::string, Row> m_rows;
    std::shared_ptr<ui::Button> m_rejectAll;
    std::shared_ptr<ui::Button> m_save;
    std::shared_ptr<ui::Button> m_acceptAll;
};

// Colours the screens use, for tests that look at their pixels.
namespace consent_colors {
inline constexpr graphics::Color dimming { 0, 0, 0, 0.4 };
inline constexpr graphics::Color panel { 1, 1, 1, 1 };
inline constexpr graphics::Color secondaryButton { 0.90, 0.90, 0.92, 1 };
inline constexpr graphics::Color primaryButton { 0.0, 0.40, 0.80, 1 };
inline constexpr graphics::Color titleBar { 0.95, 0.95, 0.96, 1 };
inline constexpr graphics::Color toggleOn { 0.20, 0.70, 0.30, 1 };
inline constexpr graphics::Color toggleOff { 0.80, 0.80, 0.82, 1 };
}

}
