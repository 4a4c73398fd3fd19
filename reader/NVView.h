#pragma once

// The native view of a "RCTRavorezIvidad" component. It keeps the component's property
// values and forwards them to the reader controller, which it creates and embeds as a child
// of the nearest view controller above it at its first layout pass. The reader's reports
// come back to this view's own event callbacks, filtered against what this view last sent.

#include "platform/runtime/ViewManager.h"
#include "platform/ui/View.h"
#include "reader/NVPublication.h"
#include "reader/NVRavorezIvidadDelegate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {
class ViewController;
}

namespace nv {

class NVRavorezIvidadViewController;

class NVView final : public platform::ui::View {
public:
    using EventHandler = platform::runtime::ViewEventHandler;

    // A view whose reports go to its own callbacks.
    static std::shared_ptr<NVView> create();
    NVView();
    ~NVView() override;

    const std::shared_ptr<NVRavorezIvidadViewController>& controller() const { return m_controller; }
    const std::shared_ptr<const NVPublication>& publication() const { return m_publication; }
    bool showDebugOutlines() const { return m_showDebugOutlines; }
    bool dualPageModeAllowed() const { return m_dualPageModeAllowed; }
    int64_t initialPage() const { return m_initialPage; }
    const std::optional<std::string>& pagePlaceholderPath() const { return m_pagePlaceholderPath; }
    const std::optional<double>& tapDelayNumber() const { return m_tapDelayNumber; }
    double tapDelay() const { return m_tapDelay; }
    std::shared_ptr<NVRavorezIvidadDelegate> delegate() const { return m_delegate; }

    void setPublication(std::shared_ptr<const NVPublication>);
    void setShowDebugOutlines(bool);
    void setDualPageModeAllowed(bool);
    void setInitialPage(int64_t);
    void setPagePlaceholderPath(std::optional<std::string>);
    // The number is kept as given; the delay is its single-precision value.
    void setTapDelayNumber(std::optional<double>);
    void setTapDelay(double);

    void setOnActivePageChanged(EventHandler handler) { m_onActivePageChanged = std::move(handler); }
    void setOnClick(EventHandler handler) { m_onClick = std::move(handler); }
    void setOnPercentageInViewChanged(EventHandler handler) { m_onPercentageInViewChanged = std::move(handler); }
    const EventHandler& onActivePageChanged() const { return m_onActivePageChanged; }
    const EventHandler& onClick() const { return m_onClick; }
    const EventHandler& onPercentageInViewChanged() const { return m_onPercentageInViewChanged; }

    // The bad-input line last written on the console for this view's publication; empty
    // once a usable one arrived. Keeps a resent bad publication from repeating the line.
    const std::string& reportedPublicationProblem() const { return m_reportedPublicationProblem; }
    void setReportedPublicationProblem(std::string problem) { m_reportedPublicationProblem = std::move(problem); }

    std::shared_ptr<platform::ui::ViewController> parentController() const;
    void embed();
    void loadConfiguration();
    // Takes the controller out of its parent and lets it go.
    void detachController();

protected:
    void layoutSubviews() override;
    void didMoveToSuperview() override;

private:
    class Reports;

    std::shared_ptr<NVRavorezIvidadDelegate> m_delegate;
    std::shared_ptr<NVRavorezIvidadViewController> m_controller;
    std::shared_ptr<const NVPublication> m_publication;
    bool m_showDebugOutlines { false };
    bool m_dualPageModeAllowed { false };
    int64_t m_initialPage { 0 };
    std::optional<std::string> m_pagePlaceholderPath;
    std::optional<double> m_tapDelayNumber;
    double m_tapDelay { 0 };
    EventHandler m_onActivePageChanged;
    EventHandler m_onClick;
    EventHandler m_onPercentageInViewChanged;
    std::string m_reportedPublicationProblem;

    // Which properties this view received.
    bool m_publicationWasSet { false };
    bool m_showDebugOutlinesWasSet { false };
    bool m_dualPageModeAllowedWasSet { false };
    bool m_initialPageWasSet { false };
    bool m_pagePlaceholderPathWasSet { false };
    bool m_tapDelayWasSet { false };
};

}
