#pragma once

// A tap recogniser that gives up a fixed time after each touch-down unless it has
// recognised by then, so that single taps waiting for it are not held back longer.

#include "platform/ui/TapGestureRecognizer.h"

#include <cstdint>

namespace nv {

class NVShortTapRecognizer final : public platform::ui::TapGestureRecognizer {
public:
    // The longest delay a check is scheduled with; longer, negative or non-finite delays
    // are brought into [0, maximumTapDelay].
    static constexpr double maximumTapDelay = 10.0;

    double tapDelay() const { return m_tapDelay; }
    void setTapDelay(double delay) { m_tapDelay = delay; }

    static double clampedTapDelay(double);

protected:
    void touchesBegan(const platform::ui::TouchSet&, const platform::ui::Event&) override;
    void reset() override;

private:
    double m_tapDelay { 0 };
    // Counts touch sequences, so that a check acts only on the sequence that scheduled it.
    uint64_t m_sequence { 0 };
};

}
