#pragma once

// A continuous recogniser for two fingers moving apart or together. The scale is the
// fingers' current distance over their distance when the second one went down; the gesture
// begins once that distance changed by `beginDistance` points and ends when either finger
// lifts. Touches beyond the first two are ignored. The location (locationInView) is the
// centroid of the touches down.

#include "platform/core/Clock.h"
#include "platform/ui/GestureRecognizer.h"

#include <array>
#include <deque>
#include <memory>
#include <optional>

namespace platform::ui {

class PinchGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double beginDistance = 3;
    static constexpr core::Duration velocityWindow = std::chrono::milliseconds(100);

    PinchGestureRecognizer() = default;

    double scale() const { return m_scale; }
    // Scale per second.
    double velocity() const;

protected:
    // Asked once the fingers moved enough to begin; false fails the gesture.
    virtual bool shouldBegin() { return true; }

    void touchesBegan(const TouchSet&, const Event&) override;
    void touchesMoved(const TouchSet&, const Event&) override;
    void touchesEnded(const TouchSet&, const Event&) override;
    void touchesCancelled(const TouchSet&, const Event&) override;
    void reset() override;

private:
    struct Sample {
        core::TimePoint time;
        double scale;
    };

    bool isRunning() const;
    // The distance between the pair's fingers while both are down.
    std::optional<double> fingerDistance() const;
    // The first two touches down become the pair.
    void formPair();
    void touchesLifted(const Event&, bool cancelled);

    // Weak: the touches hold their view, which holds this recogniser.
    std::array<std::weak_ptr<Touch>, 2> m_pair;
    double m_initialDistance { 0 };
    double m_scale { 1 };
    core::TimePoint m_lastEventTime {};
    std::deque<Sample> m_samples;
};

}
