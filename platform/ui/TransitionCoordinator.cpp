/*
 * Drives a transition through one fixed sequence: blocks are collected until runAnimations plays
 * the queued animations once, then scheduleCompletion posts complete on the main queue, which
 * plays any animations not yet run and then the completions. After that, registration is refused.
 * All the state is the two flags and the two block lists, and each moves only forward.
 */
#include "platform/ui/TransitionCoordinator.h"

#include "platform/core/ThreadCheck.h"

namespace platform::ui {

TransitionCoordinator::TransitionCoordinator(Size targetSize, bool animated, core::Duration duration)
    : m_targetSize(targetSize)
    , m_animated(animated)
    , m_duration(duration)
{
}

bool TransitionCoordinator::animateAlongsideTransition(Block animation, Block completion)
{
    NV_ASSERT_MAIN_THREAD();
    if (m_completed)
        return false;
    if (m_animationsRan) {
        if (animation)
            animation(*this);
    } else if (animation) {
        m_animations.push_back(std::move(animation));
    }
    if (completion)
        m_completions.push_back(std::move(completion));
    return true;
}

void TransitionCoordinator::runAnimations()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_animationsRan)
        return;
    m_animationsRan = true;
    // Index loop: a block may register more work.
    for (size_t i = 0; i < m_animations.size(); ++i) {
        auto block = m_animations[i];
        block(*this);
    }
    m_animations.clear();
}

void TransitionCoordinator::scheduleCompletion()
{
    // The task holds a strong reference, so the coordinator lives until its completions have run
    // even if its driver lets go. This requires the coordinator to already be owned by a
    // std::shared_ptr.
    auto self = shared_from_this();
    auto task = [self] { self->complete(); };
    if (transitionDuration() > core::Duration::zero())
        core::mainQueue()->asyncAfter(transitionDuration(), std::move(task));
    else
        core::mainQueue()->async(std::move(task));
}

void TransitionCoordinator::complete()
{
    if (m_completed)
        return;
    runAnimations();
    m_completed = true;
    // The list is moved out before running, so a completion that calls back in finds it empty;
    // m_completed is already set, so further registrations return false.
    auto completions = std::move(m_completions);
    m_completions.clear();
    for (auto& block : completions)
        block(*this);
}

}
