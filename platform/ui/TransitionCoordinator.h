#pragma once

// Coordinates work with a size transition (a rotation). Controllers that get
// viewWillTransitionToSize may register work alongside it:
//
// - each animation block runs once, in registration order, right after the views took
//   their new size (there is nothing to animate headless: the block just sets the final
//   state), while the transition is still under way;
// - each completion block runs once the transition has finished, in registration order:
//   on the main queue after transitionDuration() on the process clock for an animated
//   transition, or on the next turn of the main queue for one that is not animated. So
//   a test with a virtual clock advances it by the duration (and runs the main queue)
//   to see the completions.

#include "platform/core/Queue.h"
#include "platform/ui/Geometry.h"

#include <functional>
#include <memory>
#include <vector>

namespace platform::ui {

class TransitionCoordinator : public std::enable_shared_from_this<TransitionCoordinator> {
public:
    using Block = std::function<void(const TransitionCoordinator&)>;

    TransitionCoordinator(Size targetSize, bool animated, core::Duration duration);

    Size targetSize() const { return m_targetSize; }
    bool isAnimated() const { return m_animated; }
    core::Duration transitionDuration() const { return m_animated ? m_duration : core::Duration::zero(); }
    bool isCompleted() const { return m_completed; }

    // Either block may be empty. Returns false once the transition has completed; a block
    // registered after the animations ran but before completion has its animation run at once.
    bool animateAlongsideTransition(Block animation, Block completion);

    // The transition's driver.
    void runAnimations();
    void scheduleCompletion();

private:
    void complete();

    Size m_targetSize;
    bool m_animated { false };
    core::Duration m_duration {};
    bool m_animationsRan { false };
    bool m_completed { false };
    std::vector<Block> m_animations;
    std::vector<Block> m_completions;
};

}
