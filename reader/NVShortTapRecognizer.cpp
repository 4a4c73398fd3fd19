/*
 * Makes a tap recogniser fail a clamped delay after each touch-down unless it has ended or failed
 * by then. Each touch-down schedules a main-queue check tagged with the current sequence number;
 * reset bumps that number, so a check left over from an earlier touch sequence returns without
 * acting.
 */
#include "reader/NVShortTapRecognizer.h"

#include "platform/core/Queue.h"

#include <cmath>

namespace nv {

using platform::ui::GestureRecognizerState;

double NVShortTapRecognizer::clampedTapDelay(double delay)
{
    // NaN or a delay of zero or less gives 0, so the check runs on the next main-queue turn; 25
    // gives maximumTapDelay, 10.
    if (std::isnan(delay) || delay <= 0)
        return 0;
    return std::min(delay, maximumTapDelay);
}

void NVShortTapRecognizer::touchesBegan(const platform::ui::TouchSet& touches, const platform::ui::Event& event)
{
    TapGestureRecognizer::touchesBegan(touches, event);
    auto nanoseconds = static_cast<int64_t>(clampedTapDelay(m_tapDelay) * 1e9);
    auto self = std::static_pointer_cast<NVShortTapRecognizer>(shared_from_this());
    uint64_t sequence = m_sequence;
    platform::core::mainQueue()->asyncAfter(std::chrono::nanoseconds(nanoseconds), [self, sequence] {
        if (self->m_sequence != sequence)
            return;
        auto state = self->state();
        if (state != GestureRecognizerState::Ended && state != GestureRecognizerState::Failed)
            self->setState(GestureRecognizerState::Failed);
    });
}

void NVShortTapRecognizer::reset()
{
    TapGestureRecognizer::reset();
    ++m_sequence;
}

}
