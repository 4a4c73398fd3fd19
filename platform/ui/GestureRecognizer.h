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
// touchesCancelled and no further touches of the sequence. Once every touch it tracks
// has ended, the recogniser goes back to Possible and reset() runs; one still in Began
// or Changed then is cancelled first, so that no gesture stays running.

#include "platform/ui/Geometry.h"
#include "platform/ui/Touch.h"

#include <functional>
#include <memory>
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

    // The touches this recogniser tracks in the current sequence.
    TouchSet touches() const;
    size_t numberOfTouches() const;
    // The centroid of the tracked touches that are still down, in the view's bounds
    // coordinates (null: the window's).
    Point locationInView(const View*) const;

    bool isFinished() const;

    // Called by the window: not for overriding.
    void deliverTouches(TouchPhase, const TouchSet&, const Event&);
    void resetIfSequenceEnded();

protected:
    GestureRecognizer() = default;

    void setState(GestureRecognizerState);

    virtual void touchesBegan(const TouchSet&, const Event&) { }
    virtual void touchesMoved(const TouchSet&, const Event&) { }
    virtual void touchesEnded(const TouchSet&, const Event&) { }
    virtual void touchesCancelled(const TouchSet&, const Event&) { }
    virtual void reset() { }

private:
    friend class View;

    std::weak_ptr<View> m_view;
    GestureRecognizerState m_state { GestureRecognizerState::Possible };
    bool m_enabled { true };
    bool m_cancelsTouchesInView { true };
    std::vector<Action> m_actions;
    // Weak: a touch holds its view, which holds this recogniser.
    std::vector<std::weak_ptr<Touch>> m_touches;
};

}
