#pragma once

// A discrete recogniser of taps: it recognises (Ended, actions run) when
// numberOfTapsRequired taps of numberOfTouchesRequired fingers each have lifted in turn.
// It fails when
// - a touch moves more than maximumMovement points from where it came down;
// - more touches than required come down in one tap, or fewer lifted;
// - a tap lasts longer than maximumTapDuration;
// - the next tap does not come down within maximumTapInterval of the previous one
//   lifting, or lands more than maximumTapDistance points from the first tap;
// - its touches are cancelled.
// Between taps it stays Possible with every touch lifted (awaitsFurtherTouches).
// locationInView reports where the last tap lifted (the centroid of its touches).
//
// A tap recogniser does not prevent one that requires more taps: without a failure
// requirement, a single tap recognises on the first tap of a double tap and the double
// tap still recognises on the second.
//
// Subclasses may override the touch hooks, calling the base first, and may fail the
// recogniser later from the main queue with setState(Failed).

#include "platform/core/Clock.h"
#include "platform/ui/GestureRecognizer.h"

#include <algorithm>
#include <cstdint>

namespace platform::ui {

class TapGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double maximumMovement = 10;
    static constexpr double maximumTapDistance = 45;
    static constexpr core::Duration maximumTapInterval = std::chrono::milliseconds(350);
    static constexpr core::Duration maximumTapDuration = std::chrono::milliseconds(1500);

    TapGestureRecognizer() = default;

    unsigned numberOfTapsRequired() const { return m_tapsRequired; }
    void setNumberOfTapsRequired(unsigned taps) { m_tapsRequired = std::max(taps, 1u); }
    unsigned numberOfTouchesRequired() const { return m_touchesRequired; }
    void setNumberOfTouchesRequired(unsigned touches) { m_touchesRequired = std::max(touches, 1u); }

    Point locationInView(const View*) const override;

protected:
    void touchesBegan(const TouchSet&, const Event&) override;
    void touchesMoved(const TouchSet&, const Event&) override;
    void touchesEnded(const TouchSet&, const Event&) override;
    void touchesCancelled(const TouchSet&, const Event&) override;
    void reset() override;

    bool awaitsFurtherTouches() const override;
    bool canPrevent(const GestureRecognizer&) const override;

private:
    struct TouchStart {
        std::weak_ptr<Touch> touch;
        Point location;
    };

    bool movedTooFar(const TouchSet&) const;
    // Fails the recogniser after `delay` unless another timer or a reset came first.
    void failAfter(core::Duration delay);

    unsigned m_tapsRequired { 1 };
    unsigned m_touchesRequired { 1 };
    unsigned m_tapsCompleted { 0 };
    // The touches of the tap in progress, where each came down (window coordinates).
    std::vector<TouchStart> m_tapTouches;
    Point m_firstTapLocation;
    Point m_location;
    bool m_hasLocation { false };
    // Bumped by every timer and reset: a timer that finds another number is stale.
    uint64_t m_timerGeneration { 0 };
};

}
