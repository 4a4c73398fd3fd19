#pragma once

// What a recogniser's delegate may decide. A recogniser holds its delegate weakly; every
// answer has a default, so a delegate overrides only what it cares about.

namespace platform::ui {

class GestureRecognizer;
class Touch;

class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;

    // Asked when a touch comes down in the recogniser's reach; a recogniser told no never
    // sees that touch.
    virtual bool shouldReceiveTouch(GestureRecognizer&, const Touch&) { return true; }
    // Asked when the recogniser is about to begin or recognise; no makes it fail.
    virtual bool shouldBegin(GestureRecognizer&) { return true; }
    // Yes from either recogniser's delegate lets both recognise over the same touches.
    virtual bool shouldRecognizeSimultaneouslyWith(GestureRecognizer&, GestureRecognizer& /*other*/) { return false; }
    // Yes makes `recognizer` wait for `other` to fail before it recognises.
    virtual bool shouldRequireFailureOf(GestureRecognizer& /*recognizer*/, GestureRecognizer& /*other*/) { return false; }
    // Yes makes `other` wait for `recognizer` to fail before it recognises.
    virtual bool shouldBeRequiredToFailBy(GestureRecognizer& /*recognizer*/, GestureRecognizer& /*other*/) { return false; }
};

}
