#pragma once

// An object that can handle touches. Responders form a chain: a view, then its view
// controller when it is that controller's view, then its superview, and so on up to the
// window and the application. A touch hook that is not overridden hands the touches to
// the next responder, so the first one up the chain that overrides it handles them.

#include <memory>
#include <vector>

namespace platform::ui {

class Touch;
struct Event;
using TouchSet = std::vector<std::shared_ptr<Touch>>;

class Responder {
public:
    virtual ~Responder() = default;

    // Resolved on each call: the chain follows the tree as it is now. The pointer is
    // valid while the tree is not changed.
    virtual Responder* nextResponder() const { return nullptr; }

    virtual void touchesBegan(const TouchSet&, const Event&);
    virtual void touchesMoved(const TouchSet&, const Event&);
    virtual void touchesEnded(const TouchSet&, const Event&);
    virtual void touchesCancelled(const TouchSet&, const Event&);
};

}
