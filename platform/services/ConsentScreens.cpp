/*
 * Builds the consent client's two screens in code and turns their buttons into decisions for the
 * client. Each controller's loadView creates its subviews and gives a layout closure to a
 * ScreenView root, which runs it again on layout and on every size change, so frames follow
 * rotation. Buttons hold their controller only weakly through weakAction, and each controller
 * holds the client weakly; when either is gone a tap does nothing. "Accept all" and "Reject all"
 * send the same grant to every vendor of ConsentClient::vendors() and each of its purposes, while
 * the privacy manager's "Save" sends each row's own on or off state.
 */
#include "platform/services/ConsentScreens.h"

#include "platform/core/ThreadCheck.h"
#include "platform/ui/Label.h"

#include <functional>

namespace platform::services {

namespace {

using ui::Rect;

// A screen's root view: lays its subviews out by a function of its bounds, at layout and
// whenever its size changes (rotation).
class ScreenView final : public ui::View {
public:
    explicit ScreenView(std::function<void(Rect)> layout) : m_layout(std::move(layout)) { }

protected:
    // Both hooks run the same closure with the current bounds; the closure only sets frames, so
    // running it twice gives the same result.
    void layoutSubviews() override { m_layout(bounds()); }
    void didChangeSize(ui::Size) override { m_layout(bounds()); }

private:
    std::function<void(Rect)> m_layout;
};

// Both screens share the 17-point bold button title; only the background and text colours differ
// between primary and secondary buttons.
std::shared_ptr<ui::Button> makeButton(std::string title, graphics::Color background, graphics::Color text)
{
    auto button = std::make_shared<ui::Button>(std::move(title));
    button->setBackgroundColor(background);
    button->titleLabel()->setTextColor(text);
    button->titleLabel()->setFontSize(17);
    button->titleLabel()->setBold(true);
    return button;
}

std::shared_ptr<ui::Label> makeLabel(std::string text, double size, bool bold, ui::TextAlignment alignment)
{
    auto label = std::make_shared<ui::Label>(std::move(text));
    label->setFontSize(size);
    label->setBold(bold);
    label->setTextAlignment(alignment);
    // Labels lie over buttons (a vendor name sits inside its row button), so they take no touches
    // and a tap on the text reaches the view beneath.
    label->setUserInteractionEnabled(false);
    return label;
}

// A button's action that calls the controller while it exists: the view may outlive it.
template<typename Controller, typename Argument>
std::function<void()> weakAction(std::weak_ptr<Controller> weak, void (Controller::*method)(Argument), std::decay_t<Argument> argument)
{
    // The argument is captured by value in its decayed type, so a `const std::string&` parameter
    // becomes an owned copy that lives as long as the action. The controller is locked at each tap
    // and the call is skipped once it is destroyed, so a button never keeps its controller alive
    // through the view → button → action chain.
    return [weak = std::move(weak), method, argument = std::move(argument)] {
        if (auto controller = weak.lock())
            (controller.get()->*method)(argument);
    };
}

// Builds one grant per vendor, with the vendor grant and each of its purposes all set to
// `granted`; a vendor with two purposes and `granted` false gets vendorGrant false and both
// purposeGrants false.
ConsentVendorGrants allGrants(bool granted)
{
    ConsentVendorGrants grants;
    for (auto& vendor : ConsentClient::vendors()) {
        auto& grant = grants[vendor.identifier];
        grant.vendorGrant = granted;
        for (auto* purpose : vendor.purposes)
            grant.purposeGrants[purpose] = granted;
    }
    return grants;
}

}

void ConsentMessageController::loadView()
{
    auto panel = std::make_shared<ui::View>();
    panel->setBackgroundColor(consent_colors::panel);
    auto title = makeLabel("We value your privacy", 22, true, ui::TextAlignment::Center);
    m_rejectAll = makeButton("Reject all", consent_colors::secondaryButton, graphics::Color::black());
    m_acceptAll = makeButton("Accept all", consent_colors::primaryButton, graphics::Color::white());
    panel->addSubview(title);
    panel->addSubview(m_rejectAll);
    panel->addSubview(m_acceptAll);

    // The closure owns the views it places. For 390×844 bounds the 240-point panel starts at y
    // 604, its button bar at 240 − 64 = 176 inside the panel, "Reject all" spans x 0–195 and
    // "Accept all" x 195–390.
    auto root = std::make_shared<ScreenView>([panel, title, reject = m_rejectAll, accept = m_acceptAll](Rect bounds) {
        panel->setFrame({ 0, bounds.height - panelHeight, bounds.width, panelHeight });
        title->setFrame({ 16, 24, bounds.width - 32, 40 });
        double half = bounds.width / 2;
        reject->setFrame({ 0, panelHeight - buttonBarHeight, half, buttonBarHeight });
        accept->setFrame({ half, panelHeight - buttonBarHeight, bounds.width - half, buttonBarHeight });
    });
    root->setBackgroundColor(consent_colors::dimming);
    root->addSubview(panel);
    // shared_from_this yields the base controller's pointer, so it is cast to name this class's
    // decide; the controller must be owned by a shared_ptr by the time its view loads.
    auto weak = std::weak_ptr<ConsentMessageController>(std::static_pointer_cast<ConsentMessageController>(shared_from_this()));
    m_rejectAll->setAction(weakAction(weak, &ConsentMessageController::decide, ConsentActionType::RejectAll));
    m_acceptAll->setAction(weakAction(weak, &ConsentMessageController::decide, ConsentActionType::AcceptAll));
    setView(root);
}

void ConsentMessageController::decide(ConsentActionType type)
{
    // If the client is gone the tap is ignored and the screen stays. Otherwise the client gets
    // this screen, to hand to its delegate, and all-true grants for "Accept all" or all-false
    // grants for "Reject all".
    NV_ASSERT_MAIN_THREAD();
    if (auto client = m_client.lock())
        client->decide(shared_from_this(), type, allGrants(type == ConsentActionType::AcceptAll));
}

// Reduces the stored grants to one flag per listed vendor: on only when the vendor is stored and
// its vendorGrant is true. Purpose grants are not read, stored vendors missing from the list are
// dropped, and an empty `stored` leaves every vendor off.
PrivacyManagerController::PrivacyManagerController(std::weak_ptr<ConsentClient> client, std::string viewId, const ConsentVendorGrants& stored)
    : m_client(std::move(client))
    , m_viewId(std::move(viewId))
{
    for (auto& vendor : ConsentClient::vendors()) {
        auto found = stored.find(vendor.identifier);
        m_initial[vendor.identifier] = found != stored.end() && found->second.vendorGrant;
    }
}

void PrivacyManagerController::loadView()
{
    auto titleBar = std::make_shared<ui::View>();
    titleBar->setBackgroundColor(consent_colors::titleBar);
    auto title = makeLabel("Privacy settings", 20, true, ui::TextAlignment::Left);
    auto viewIdLabel = makeLabel(m_viewId, 13, false, ui::TextAlignment::Right);
    viewIdLabel->setTextColor({ 0.4, 0.4, 0.4, 1 });
    titleBar->addSubview(title);
    titleBar->addSubview(viewIdLabel);

    m_rejectAll = makeButton("Reject all", consent_colors::secondaryButton, graphics::Color::black());
    m_save = makeButton("Save", consent_colors::secondaryButton, graphics::Color::black());
    m_acceptAll = makeButton("Accept all", consent_colors::primaryButton, graphics::Color::white());

    auto weak = std::weak_ptr<PrivacyManagerController>(std::static_pointer_cast<PrivacyManagerController>(shared_from_this()));
    // The four vectors stay index-aligned with the vendor order, so the layout closure places row
    // i by its index; m_rows is a map ordered by identifier and cannot give that order.
    std::vector<std::shared_ptr<ui::View>> rowViews;
    std::vector<std::shared_ptr<ui::View>> toggles;
    std::vector<std::shared_ptr<ui::View>> names;
    std::vector<std::shared_ptr<ui::View>> separators;
    for (auto& vendor : ConsentClient::vendors()) {
        Row row;
        row.button = std::make_shared<ui::Button>();
        row.button->setBackgroundColor(consent_colors::panel);
        auto name = makeLabel(vendor.identifier, 17, false, ui::TextAlignment::Left);
        row.toggle = std::make_shared<ui::View>();
        row.toggle->setCornerRadius(15.5);
        // The toggle and the separator take no touches, so a tap anywhere in the row reaches the
        // row button and flips the vendor.
        row.toggle->setUserInteractionEnabled(false);
        auto separator = std::make_shared<ui::View>();
        separator->setBackgroundColor(consent_colors::toggleOff);
        separator->setUserInteractionEnabled(false);
        row.button->addSubview(name);
        row.button->addSubview(row.toggle);
        row.button->addSubview(separator);
        // The constructor gave every listed vendor an entry in m_initial, so each row starts from
        // the stored flag.
        row.on = m_initial[vendor.identifier];
        row.toggle->setBackgroundColor(row.on ? consent_colors::toggleOn : consent_colors::toggleOff);
        // vendor.identifier is a C string; an owned copy serves both as the map key and as the
        // action's bound argument.
        std::string identifier = vendor.identifier;
        row.button->setAction(weakAction(weak, &PrivacyManagerController::toggle, identifier));
        rowViews.push_back(row.button);
        toggles.push_back(row.toggle);
        names.push_back(name);
        separators.push_back(separator);
        // m_rows is what toggle, isVendorOn and Save read, so it holds the live on or off state
        // after loading.
        m_rows[identifier] = std::move(row);
    }

    // `[=]` copies the views' shared pointers and the vectors into the closure. At width 390, row
    // i = 2 sits at y 64 + 56·2 = 176, its toggle at x 390 − 67 = 323, and at height 844 the
    // bottom bar starts at y 780 with thirds of 130 points.
    auto root = std::make_shared<ScreenView>([=, reject = m_rejectAll, save = m_save, accept = m_acceptAll](Rect bounds) {
        titleBar->setFrame({ 0, 0, bounds.width, titleBarHeight });
        title->setFrame({ 16, 0, bounds.width / 2, titleBarHeight });
        viewIdLabel->setFrame({ bounds.width / 2, 0, bounds.width / 2 - 16, titleBarHeight });
        for (size_t i = 0; i < rowViews.size(); ++i) {
            rowViews[i]->setFrame({ 0, titleBarHeight + rowHeight * double(i), bounds.width, rowHeight });
            names[i]->setFrame({ 16, 0, bounds.width - 100, rowHeight });
            // The 51×31 toggle is centred in the 56-point row at y (56 − 31) / 2 = 12.5; its 15.5
            // corner radius, half its height, rounds it into a pill.
            toggles[i]->setFrame({ bounds.width - 16 - 51, (rowHeight - 31) / 2, 51, 31 });
            separators[i]->setFrame({ 16, rowHeight - 1, bounds.width - 16, 1 });
        }
        double third = bounds.width / 3;
        double top = bounds.height - buttonBarHeight;
        reject->setFrame({ 0, top, third, buttonBarHeight });
        save->setFrame({ third, top, third, buttonBarHeight });
        accept->setFrame({ 2 * third, top, bounds.width - 2 * third, buttonBarHeight });
    });
    root->setBackgroundColor(graphics::Color::white());
    root->addSubview(titleBar);
    for (auto& row : rowViews)
        root->addSubview(row);
    root->addSubview(m_rejectAll);
    root->addSubview(m_save);
    root->addSubview(m_acceptAll);
    m_rejectAll->setAction(weakAction(weak, &PrivacyManagerController::decide, ConsentActionType::RejectAll));
    m_save->setAction(weakAction(weak, &PrivacyManagerController::decide, ConsentActionType::SaveAndExit));
    m_acceptAll->setAction(weakAction(weak, &PrivacyManagerController::decide, ConsentActionType::AcceptAll));
    setView(root);
}

// Before the view loads m_rows is empty and the answer comes from the stored grants; after loading
// it reflects the taps. An unknown vendor is off.
bool PrivacyManagerController::isVendorOn(const std::string& vendor) const
{
    if (auto found = m_rows.find(vendor); found != m_rows.end())
        return found->second.on;
    auto initial = m_initial.find(vendor);
    return initial != m_initial.end() && initial->second;
}

std::shared_ptr<ui::Button> PrivacyManagerController::vendorRow(const std::string& vendor)
{
    // view() loads the view if needed so the rows exist; an unknown vendor gets null.
    view();
    auto found = m_rows.find(vendor);
    return found == m_rows.end() ? nullptr : found->second.button;
}

void PrivacyManagerController::toggle(const std::string& vendor)
{
    // at() throws for a vendor without a row; only row actions call this, each bound to its own
    // row's identifier.
    auto& row = m_rows.at(vendor);
    row.on = !row.on;
    // Only the row's flag and colour change here; the vendor's purposes follow the flag when
    // "Save" builds the grants.
    row.toggle->setBackgroundColor(row.on ? consent_colors::toggleOn : consent_colors::toggleOff);
}

void PrivacyManagerController::decide(ConsentActionType type)
{
    NV_ASSERT_MAIN_THREAD();
    auto client = m_client.lock();
    if (!client)
        return;
    // "Accept all" and "Reject all" ignore the rows and send uniform grants.
    if (type != ConsentActionType::SaveAndExit) {
        client->decide(shared_from_this(), type, allGrants(type == ConsentActionType::AcceptAll));
        return;
    }
    // Each vendor's purposes all take its row's flag, so this screen never sends a vendor partly
    // granted. The rows exist because this button is made only by loadView.
    ConsentVendorGrants grants;
    for (auto& vendor : ConsentClient::vendors()) {
        bool on = m_rows.at(vendor.identifier).on;
        auto& grant = grants[vendor.identifier];
        grant.vendorGrant = on;
        for (auto* purpose : vendor.purposes)
            grant.purposeGrants[purpose] = on;
    }
    client->decide(shared_from_this(), type, grants);
}

}
