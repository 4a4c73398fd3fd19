#pragma once

// The base of gesture recognisers. A recogniser attached to a view sees the touches that
// begin in that view or in one of its descendants, before the view itself does. Concrete
// recognisers (tap, pan, pinch, ...) override the touch hooks and move the state:
//
//   Possible -> Began -> Changed* -> Ended | Cancelled     (continuous gestures)
//   Possible -> Ended                                        (discrete gestures: recognised)
//   Possible -> Failed
//
// Actions run on Began, Changed, Ended and Cancelled. When a recogniser that cancels
// touches in its view begins or recognises, the views still tracking those touches get
// touchesCancelled and no further touches of the sequence.
//
// Arbitration. Leaving Possible for Began or Ended is recognising, and it is judged:
// - Failure requirements: a recogniser waits for another's failure when it was told to
//   (requireToFail), when its delegate's shouldRequireFailureOf says so, or when the
//   other's delegate's shouldBeRequiredToFailBy says so. Only recognisers engaged in a
//   touch sequence count. While one it waits for is still Possible, the recognition is
//   held: state() stays Possible, isWaitingForFailure() is true, no touch callbacks
//   arrive and touches that come down meanwhile are not given to it. It goes through
//   (state, actions) the moment the last of them fails, and fails the moment one of them
//   recognises, whenever that is: during touches, in a delayed task, or when a sequence
//   ends. Two recognisers waiting on each other: the one that recognises second goes
//   through and the other fails.
// - shouldBegin: a delegate that answers no makes the recognition a failure.
// - Exclusion: of two engaged recognisers whose views lie on one branch of the tree, the
//   first to recognise wins and the other fails if it is still Possible (or fails when it
//   tries to recognise while the winner runs), unless either delegate allows them to
//   recognise simultaneously or canPrevent / canBePreventedBy says it may not prevent.
//
// Bookkeeping. A recogniser whose tracked touches have all lifted is settled at the end
// of the touch event, or at once when its state changed outside touch delivery (from a
// delayed task): one still Began or Changed is cancelled; one still Possible fails,
// unless it awaitsFurtherTouches() (a multi-tap between taps) or waits for another's
// failure; one that is finished (Ended, Cancelled, Failed) goes back to Possible and
// reset() runs. So reset() runs only after the recogniser finished and its sequence
// ended, never while it waits for a failure. Main thread only.

#include "platform/ui/Geometry.h"
#include "platform/ui/GestureRecognizerDelegate.h"
#include "platform/ui/Touch.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::ui {

class View;

enum class GestureRecognizerState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
public:
    using Action = std::function<void(GestureRecognizer&)>;

    virtual ~GestureRecognizer() = default;

    GestureRecognizerState state() const { return m_state; }
    std::shared_ptr<View> view() const { return m_view.lock(); }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool cancelsTouchesInView() const { return m_cancelsTouchesInView; }
    void setCancelsTouchesInView(bool on) { m_cancelsTouchesInView = on; }
    void addAction(Action action) { m_actions.push_back(std::move(action)); }

    std::shared_ptr<GestureRecognizerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { m_delegate = std::move(delegate); }
    // This recogniser recognises only once `other` failed (held weakly).
    void requireToFail(const std::shared_ptr<GestureRecognizer>& other);

    // The touches this recogniser tracks in the current sequence.
    TouchSet touches() const;
    size_t numberOfTouches() const;
    // The centroid of the tracked touches that are still down, in the view's bounds
    // coordinates (null: the window's); once they lifted, where the last one lifted.
    virtual Point locationInView(const View*) const;

    bool isFinished() const;
    // Recognised, but held until the recognisers it waits for have failed.
    bool isWaitingForFailure() const { return m_heldState.has_value(); }

    // Called by the window: not for overriding. Every recogniser of an event tracks the
    // touches that begin in it before any is told of them, so that each sees the others
    // engaged.
    void trackTouches(const TouchSet& began);
    void deliverTouches(TouchPhase, const TouchSet&, const Event&);
    // Settles every recogniser whose sequence ended (see Bookkeeping above).
    void resetIfSequenceEnded();
    // Delivery of one touch event. While a scope is open, settling waits for its end, and
    // recognisers that begin or recognise leave taking their touches to the window until
    // recognitionDone().
    class DeliveryScope {
    public:
        DeliveryScope();
        ~DeliveryScope();
        DeliveryScope(const DeliveryScope&) = delete;
        DeliveryScope& operator=(const DeliveryScope&) = delete;
        void recognitionDone();

    private:
        bool m_recognizing { true };
    };

protected:
    GestureRecognizer() = default;

    // Usable from touch hooks and from delayed tasks alike; see Arbitration above. From
    // Possible: Began or Ended recognise, Failed (or Cancelled) fails. From Began or
    // Changed: Changed, Ended, Cancelled (Failed is taken as Cancelled). While waiting
    // for a failure, Failed or Cancelled drops the recognition. Failing a recogniser
    // that is in no sequence does nothing. Anything else is ignored, and so is every
    // change once finished, until reset.
    void setState(GestureRecognizerState);

    virtual void touchesBegan(const TouchSet&, const Event&) { }
    virtual void touchesMoved(const TouchSet&, const Event&) { }
    virtual void touchesEnded(const TouchSet&, const Event&) { }
    virtual void touchesCancelled(const TouchSet&, const Event&) { }
    virtual void reset() { }

    // True to stay Possible after every touch lifted: the gesture wants more touches and
    // fails itself if they do not come.
    virtual bool awaitsFurtherTouches() const { return false; }
    // Whether this recogniser, recognising, makes `other` fail (and the converse).
    virtual bool canPrevent(const GestureRecognizer& /*other*/) const { return true; }
    virtual bool canBePreventedBy(const GestureRecognizer& /*other*/) const { return true; }

private:
    friend class View;
    struct Arena;

    bool hasTouchDown() const;

    std::weak_ptr<View> m_view;
    GestureRecognizerState m_state { GestureRecognizerState::Possible };
    // The recognition (Began or Ended) held while waiting for failures.
    std::optional<GestureRecognizerState> m_heldState;
    bool m_engaged { false };
    bool m_enabled { true };
    bool m_cancelsTouchesInView { true };
    std::vector<Action> m_actions;
    std::weak_ptr<GestureRecognizerDelegate> m_delegate;
    std::vector<std::weak_ptr<GestureRecognizer>> m_failureRequirements;
    // Weak: a touch holds its view, which holds this recogniser.
    std::vector<std::weak_ptr<Touch>> m_touches;
};

}
