#pragma once

// Plays a timeline into the launched application, on the main thread, between turns of the
// main run loop: a step that takes time (a wait, a gesture) runs the loop for that long on
// the real clock, so the app, its timers and its script keep running meanwhile.
//
// Each system event the timeline sends, each gesture and each screenshot is reported as
// one line to the output ("event: background", "touch: tap 10 20",
// "screenshot: /abs/NAME.png"). A screenshot first lets pending work settle (the script's
// queued work, the main queue, layout and the display pass), then renders the key window
// as the screen shows it now, at the screen's scale.

#include "app/Timeline.h"

#include "platform/core/Clock.h"
#include "platform/core/Error.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::ui {
class TouchSynthesizer;
class Window;
}

namespace nv {

class TimelinePlayer {
public:
    using Output = std::function<void(std::string_view line)>;

    // `fileName` names the timeline in messages; the output defaults to stdout.
    TimelinePlayer(Timeline, std::string fileName, std::filesystem::path screenshotDirectory, Output = {});
    ~TimelinePlayer();

    // Plays every step, until a quit step, the end or stop(). Main thread. An error when a
    // step could not be done in a way that makes the run's result wrong (a screenshot that
    // was not written); steps the app could not take (a gesture that hits no view, a
    // task that is not registered) are reported on stderr and the run goes on.
    std::optional<platform::core::Error> play();

    // Ends play() after the step it is in; any thread.
    void stop();
    bool isStopped() const { return m_stopped.load(); }

    // Runs pending main-queue and script work until nothing is left (bounded, and without
    // waiting long for a script that does not return), then layout and the display pass.
    // Main thread.
    static void settle();

    // Runs the main loop for `duration` of real time, or until stop(). False when stopped.
    bool runFor(platform::core::Duration);

private:
    std::optional<platform::core::Error> perform(const TimelineStep&);
    void playGesture(const TimelineStep&);
    void rotate(const TimelineStep&);
    std::optional<platform::core::Error> screenshot(const TimelineStep&);
    void print(const std::string& line) const;
    void warn(const TimelineStep&, const std::string& message) const;
    platform::ui::TouchSynthesizer* synthesizerFor(const std::shared_ptr<platform::ui::Window>&);

    Timeline m_timeline;
    std::string m_fileName;
    std::filesystem::path m_screenshotDirectory;
    Output m_output;
    std::atomic<bool> m_stopped { false };
    std::weak_ptr<platform::ui::Window> m_synthesizerWindow;
    std::unique_ptr<platform::ui::TouchSynthesizer> m_synthesizer;
};

}
