/*
 * Arbitrates gesture recognisers through one process-wide Arena that lists the recognisers engaged
 * in touch sequences and decides, as each one tries to leave Possible, whether it proceeds, waits
 * for others to fail, or fails. The window calls trackTouches and deliverTouches inside a
 * DeliveryScope, and concrete recognisers call setState from their hooks or from delayed tasks;
 * both paths end in the Arena's transition, review and settle. A depth counter shared by scopes
 * and state changes holds back settling until the outermost one closes. Settling cancels, fails or
 * resets the recognisers whose touches have all lifted.
 */
#include "platform/ui/GestureRecognizer.h"

#include "platform/core/Clock.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

#include <algorithm>

namespace platform::ui {

using State = GestureRecognizerState;

namespace {

// Began and Changed only: the states from which settling cancels a gesture whose touches have all
// lifted.
bool isRunning(State state) { return state == State::Began || state == State::Changed; }

// Began, Changed or Ended: the recogniser holds the touches of its gesture.
bool hasRecognized(State state) { return isRunning(state) || state == State::Ended; }

}

// The recognisers engaged in touch sequences, and the rules between them. Main thread only.
struct GestureRecognizer::Arena {
    // Proceed commits the recognition, Wait holds it in m_heldState, and Fail drops it.
    enum class Verdict { Proceed, Wait, Fail };

    // One arena for the process, built on first use as a function-local static.
    static Arena& shared()
    {
        static Arena arena;
        return arena;
    }

    // Weak, so a destroyed recogniser drops out; live() prunes the list and locks each entry.
    std::vector<std::weak_ptr<GestureRecognizer>> engaged;
    // Open delivery scopes and state changes; settling waits until none is open.
    int depth { 0 };
    // Inside the recogniser phase of a window's event: the window takes the touches.
    int recognizing { 0 };
    // settling, reviewing and reviewAgain stop settle and review from re-entering themselves when
    // actions or delegates call back in.
    bool settling { false };
    bool reviewing { false };
    bool reviewAgain { false };

    // Expired entries are erased first, and the strong references returned keep each recogniser
    // alive while callers iterate, even if an action releases it.
    std::vector<std::shared_ptr<GestureRecognizer>> live()
    {
        std::erase_if(engaged, [](auto& weak) { return weak.expired(); });
        std::vector<std::shared_ptr<GestureRecognizer>> result;
        for (auto& weak : engaged) {
            if (auto recognizer = weak.lock())
                result.push_back(std::move(recognizer));
        }
        return result;
    }

    // m_engaged keeps a recogniser listed at most once, whether it arrives through trackTouches,
    // recognize or fail.
    void engage(GestureRecognizer& recognizer)
    {
        if (recognizer.m_engaged)
            return;
        recognizer.m_engaged = true;
        engaged.push_back(recognizer.weak_from_this());
    }

    // Also sweeps out expired entries while removing this one.
    void disengage(GestureRecognizer& recognizer)
    {
        recognizer.m_engaged = false;
        std::erase_if(engaged, [&](auto& weak) {
            auto locked = weak.lock();
            return !locked || locked.get() == &recognizer;
        });
    }

    // Related means the same view, or one view an ancestor of the other (one branch of the tree);
    // a recogniser with no view relates to none.
    static bool related(const GestureRecognizer& a, const GestureRecognizer& b)
    {
        auto viewA = a.view();
        auto viewB = b.view();
        if (!viewA || !viewB)
            return false;
        return viewA == viewB || viewA->isDescendantOf(*viewB) || viewB->isDescendantOf(*viewA);
    }

    // A yes from either delegate is enough; each is asked with its own recogniser first.
    static bool simultaneous(GestureRecognizer& a, GestureRecognizer& b)
    {
        auto delegateA = a.delegate();
        auto delegateB = b.delegate();
        return (delegateA && delegateA->shouldRecognizeSimultaneouslyWith(a, b)) || (delegateB && delegateB->shouldRecognizeSimultaneouslyWith(b, a));
    }

    // All three must hold for the winner to make the other fail.
    static bool prevents(GestureRecognizer& winner, GestureRecognizer& other)
    {
        return !simultaneous(winner, other) && winner.canPrevent(other) && other.canBePreventedBy(winner);
    }

    // The engaged recognisers whose failure `recognizer` waits for.
    std::vector<std::shared_ptr<GestureRecognizer>> requirementsOf(GestureRecognizer& recognizer)
    {
        std::vector<std::shared_ptr<GestureRecognizer>> result;
        // Skips the recogniser itself, unengaged ones and duplicates, so one named both by
        // requireToFail and by a delegate is judged once.
        auto add = [&](std::shared_ptr<GestureRecognizer> other) {
            if (other.get() != &recognizer && other->m_engaged && std::find(result.begin(), result.end(), other) == result.end())
                result.push_back(std::move(other));
        };
        // Explicit requirements come first; expired ones are skipped.
        for (auto& weak : recognizer.m_failureRequirements) {
            if (auto other = weak.lock())
                add(std::move(other));
        }
        auto delegate = recognizer.delegate();
        // Then every engaged recogniser that either delegate pairs with this one.
        for (auto& other : live()) {
            if (other.get() == &recognizer)
                continue;
            auto otherDelegate = other->delegate();
            if ((delegate && delegate->shouldRequireFailureOf(recognizer, *other)) || (otherDelegate && otherDelegate->shouldBeRequiredToFailBy(*other, recognizer)))
                add(other);
        }
        return result;
    }

    // Example: A requires B. B Possible gives Wait, B Failed gives Proceed, and B Began, Changed,
    // Ended or Cancelled gives Fail at once, whatever the other requirements are.
    Verdict judge(GestureRecognizer& recognizer)
    {
        bool wait = false;
        for (auto& other : requirementsOf(recognizer)) {
            if (other->isWaitingForFailure()) {
                // Waiting on each other: this one goes first and the other then fails.
                auto theirs = requirementsOf(*other);
                // If B, held, does not wait on A, then A waits for B's outcome. If B does wait on
                // A, A skips B here; once A commits, review judges B against A's new state and
                // fails it.
                if (std::none_of(theirs.begin(), theirs.end(), [&](auto& r) { return r.get() == &recognizer; }))
                    wait = true;
                continue;
            }
            if (other->m_state == State::Possible)
                wait = true;
            else if (other->m_state != State::Failed)
                return Verdict::Fail;
        }
        return wait ? Verdict::Wait : Verdict::Proceed;
    }

    // While held, only Failed or Cancelled matter, and they drop the hold; any other state is
    // ignored.
    void transition(GestureRecognizer& recognizer, State next)
    {
        if (recognizer.m_heldState) {
            if (next == State::Failed || next == State::Cancelled)
                fail(recognizer);
            return;
        }
        switch (recognizer.m_state) {
        case State::Possible:
            if (next == State::Began || next == State::Ended)
                recognize(recognizer, next);
            else if ((next == State::Failed || next == State::Cancelled) && recognizer.m_engaged)
                fail(recognizer); // Idle, it has nothing to fail: a late delayed check.
            return;
        // A running gesture never reaches Failed: Failed is applied as Cancelled, so actions see
        // Cancelled.
        case State::Began:
        case State::Changed:
            if (next == State::Changed || next == State::Ended || next == State::Cancelled)
                apply(recognizer, next);
            else if (next == State::Failed)
                apply(recognizer, State::Cancelled);
            return;
        // Ended, Cancelled and Failed ignore every change until settle returns them to Possible.
        default:
            return;
        }
    }

    // Engaging first puts a recogniser that is in no sequence, such as one recognising from a
    // delayed task, into the arena, so it is judged with the others and settled later.
    void recognize(GestureRecognizer& recognizer, State target)
    {
        engage(recognizer);
        switch (judge(recognizer)) {
        case Verdict::Fail:
            fail(recognizer);
            break;
        case Verdict::Wait:
            recognizer.m_heldState = target;
            break;
        case Verdict::Proceed:
            commit(recognizer, target);
            break;
        }
    }

    // The checks run in order: view, shouldBegin, then exclusion by a recogniser that already
    // recognised; only after them does the state change and the actions run.
    void commit(GestureRecognizer& recognizer, State target)
    {
        // Taken off its view while it waited: nothing to report to.
        if (!recognizer.view()) {
            fail(recognizer);
            return;
        }
        if (auto delegate = recognizer.delegate(); delegate && !delegate->shouldBegin(recognizer)) {
            fail(recognizer);
            return;
        }
        auto others = live();
        for (auto& other : others) {
            // A related recogniser that already began or recognised, and may prevent this one,
            // makes it fail.
            if (other.get() != &recognizer && hasRecognized(other->m_state) && related(recognizer, *other) && prevents(*other, recognizer)) {
                fail(recognizer);
                return;
            }
        }
        // Set before the losers fail, because each fail runs review and the held recognisers it
        // judges must see this one recognised.
        recognizer.m_state = target;
        for (auto& other : others) {
            // The losers are related recognisers still Possible, held recognitions included;
            // failing them also clears their hold.
            if (other.get() != &recognizer && other->m_state == State::Possible && related(recognizer, *other) && prevents(recognizer, *other))
                fail(*other);
        }
        runActions(recognizer);
        // Outside a window's event nobody else takes the touches still down; within one,
        // the window does after the recognisers (and their actions) had their turn.
        if (recognizer.m_cancelsTouchesInView && recognizing == 0) {
            auto taken = Window::takeTouches(recognizer, false);
            if (!taken.empty())
                Window::cancelInViews(taken, Event { core::clock().now(), taken });
        }
        // Held recognisers that required this one now fail.
        review();
    }

    // Changes inside a running gesture. Only a finished one calls review, so the held recognisers
    // are judged against its final state.
    void apply(GestureRecognizer& recognizer, State state)
    {
        recognizer.m_state = state;
        runActions(recognizer);
        if (recognizer.isFinished())
            review();
    }

    // Engaging here lets settle later reset a recogniser that failed outside any sequence.
    // Clearing the hold, setting Failed and then reviewing lets through the recognisers that
    // waited only on this one.
    void fail(GestureRecognizer& recognizer)
    {
        engage(recognizer);
        recognizer.m_heldState.reset();
        recognizer.m_state = State::Failed;
        review();
    }

    static void runActions(GestureRecognizer& recognizer)
    {
        // Keep the recogniser alive: an action may remove it from its view.
        auto self = recognizer.weak_from_this().lock();
        // A copy, so an action that adds actions does not disturb the loop.
        auto actions = recognizer.m_actions;
        for (auto& action : actions)
            action(recognizer);
    }

    // Lets held recognitions through, or fails them, as their requirements resolved.
    void review()
    {
        // A nested call, coming from a commit or fail inside the loop below, only asks the outer
        // loop for another pass.
        if (reviewing) {
            reviewAgain = true;
            return;
        }
        reviewing = true;
        do {
            reviewAgain = false;
            // The scan restarts after each hold resolves, since that fail or commit may have
            // decided other holds; the loop stops after a pass that resolves none.
            for (auto& recognizer : live()) {
                if (!recognizer->m_heldState)
                    continue;
                auto verdict = judge(*recognizer);
                if (verdict == Verdict::Wait)
                    continue;
                // The hold is cleared before commit or fail, so the recogniser no longer counts as
                // waiting.
                auto target = *std::exchange(recognizer->m_heldState, std::nullopt);
                if (verdict == Verdict::Fail)
                    fail(*recognizer);
                else
                    commit(*recognizer, target);
                reviewAgain = true;
                break;
            }
        } while (reviewAgain);
        reviewing = false;
    }

    void settle()
    {
        // Only the outermost caller settles: inside a delivery scope or a setState, depth is above
        // zero.
        if (settling || depth > 0)
            return;
        settling = true;
        // Raising depth stops a setState called from an action run here from starting a nested
        // settle.
        ++depth;
        bool changed = true;
        // Repeats until a pass changes nothing. A Possible recogniser failed in one pass is reset
        // in the next, and its reset() runs then.
        while (changed) {
            changed = false;
            review();
            for (auto& recognizer : live()) {
                // Recognisers with a touch still down, or with a held recognition, are left alone.
                if (recognizer->hasTouchDown() || recognizer->m_heldState)
                    continue;
                if (isRunning(recognizer->m_state)) {
                    // A gesture left running when its last touch lifted would never end.
                    apply(*recognizer, State::Cancelled);
                } else if (recognizer->m_state == State::Possible) {
                    // A multi-tap between taps stays Possible and engaged.
                    if (recognizer->awaitsFurtherTouches())
                        continue;
                    fail(*recognizer);
                } else {
                    // A finished recogniser goes back to Possible with no tracked touches and
                    // leaves the arena; the subclass's reset() runs last.
                    recognizer->m_state = State::Possible;
                    recognizer->m_touches.clear();
                    disengage(*recognizer);
                    recognizer->reset();
                }
                changed = true;
            }
        }
        --depth;
        settling = false;
    }
};

// Raises depth so settling waits, and marks the window's recogniser phase so commits leave taking
// the touches to the window.
GestureRecognizer::DeliveryScope::DeliveryScope()
{
    auto& arena = Arena::shared();
    ++arena.depth;
    ++arena.recognizing;
}

GestureRecognizer::DeliveryScope::~DeliveryScope()
{
    // Ends the recogniser phase if the window did not, then settles once depth falls back to zero.
    recognitionDone();
    auto& arena = Arena::shared();
    --arena.depth;
    arena.settle();
}

void GestureRecognizer::DeliveryScope::recognitionDone()
{
    // exchange makes the decrement happen once, whether recognitionDone is called by the window,
    // by the destructor, or by both.
    if (std::exchange(m_recognizing, false))
        --Arena::shared().recognizing;
}

// Null and self are ignored. Expired entries are pruned on each add, and a repeated entry does no
// harm because requirementsOf drops duplicates.
void GestureRecognizer::requireToFail(const std::shared_ptr<GestureRecognizer>& other)
{
    if (!other || other.get() == this)
        return;
    std::erase_if(m_failureRequirements, [](auto& weak) { return weak.expired(); });
    m_failureRequirements.push_back(other);
}

// Touches already destroyed are skipped.
TouchSet GestureRecognizer::touches() const
{
    TouchSet result;
    for (auto& weak : m_touches) {
        if (auto touch = weak.lock())
            result.push_back(std::move(touch));
    }
    return result;
}

size_t GestureRecognizer::numberOfTouches() const
{
    auto all = touches();
    // Lifted touches stay tracked until settling clears them, so only unfinished ones are counted.
    return std::count_if(all.begin(), all.end(), [](auto& touch) { return !touch->isFinished(); });
}

bool GestureRecognizer::hasTouchDown() const { return numberOfTouches() > 0; }

// Example: touches down at (10, 20) and (30, 40) give (20, 30).
Point GestureRecognizer::locationInView(const View* view) const
{
    auto all = touches();
    Point sum;
    size_t count = 0;
    for (auto& touch : all) {
        if (touch->isFinished())
            continue;
        Point p = touch->locationInView(view);
        sum.x += p.x;
        sum.y += p.y;
        ++count;
    }
    if (count == 0) {
        // After the last touch lifted, where it lifted: what an ended gesture reports.
        if (all.empty())
            return {};
        // The last touch in tracking order; with no touch tracked at all, the default point was
        // returned above.
        return all.back()->locationInView(view);
    }
    return { sum.x / count, sum.y / count };
}

bool GestureRecognizer::isFinished() const
{
    return m_state == GestureRecognizerState::Ended || m_state == GestureRecognizerState::Cancelled
        || m_state == GestureRecognizerState::Failed;
}

// The strong self keeps the recogniser alive through the transition even if an action removes it.
// The depth bracket makes settle run here only outside touch delivery; inside a DeliveryScope it
// waits for the scope to end.
void GestureRecognizer::setState(GestureRecognizerState state)
{
    NV_ASSERT_MAIN_THREAD();
    auto self = weak_from_this().lock();
    auto& arena = Arena::shared();
    ++arena.depth;
    arena.transition(*this, state);
    --arena.depth;
    arena.settle();
}

// A disabled recogniser tracks nothing. Touches already tracked are not added twice, so the
// window's call and deliverTouches' own call for Began agree.
void GestureRecognizer::trackTouches(const TouchSet& began)
{
    if (began.empty() || !m_enabled)
        return;
    for (auto& touch : began) {
        bool known = std::any_of(m_touches.begin(), m_touches.end(), [&](auto& weak) { return weak.lock() == touch; });
        if (!known)
            m_touches.push_back(touch);
    }
    Arena::shared().engage(*this);
}

void GestureRecognizer::deliverTouches(TouchPhase phase, const TouchSet& touches, const Event& event)
{
    if (touches.empty() || !m_enabled)
        return;
    // Tracking here also covers a Began delivered without an earlier trackTouches; duplicates are
    // skipped.
    if (phase == TouchPhase::Began)
        trackTouches(touches);
    // A finished or held recogniser still tracks new touches but gets no hooks.
    if (isFinished() || isWaitingForFailure())
        return;
    switch (phase) {
    case TouchPhase::Began:
        touchesBegan(touches, event);
        break;
    case TouchPhase::Moved:
        touchesMoved(touches, event);
        break;
    case TouchPhase::Ended:
        touchesEnded(touches, event);
        break;
    case TouchPhase::Cancelled:
        touchesCancelled(touches, event);
        break;
    // Stationary touches reach no hook.
    case TouchPhase::Stationary:
        break;
    }
}

// Does nothing while a scope or state change is open, or while settling is already running.
void GestureRecognizer::resetIfSequenceEnded() { Arena::shared().settle(); }

}
