#pragma once

// A scripted session for the app: one step a line, read whole before the run starts so that
// a mistake anywhere stops the program before anything happens.
//
//   wait SECONDS                  run the app for that long
//   tap X Y | double-tap X Y      points of the screen in its current orientation
//   swipe left|right|up|down      across the middle of the screen
//   pan X1 Y1 X2 Y2 SECONDS
//   pinch X Y SCALE               fingers moving apart (SCALE > 1) or together
//   rotate portrait|landscape
//   background | foreground
//   notify JSON                   a remote notification; JSON is an object
//   open-url URL
//   launch-task | expire-task     the system launches or expires the automatic download
//   screenshot NAME               NAME.png in the output folder; a plain file name
//   network none|wifi|cellular    the network the reachability monitor reports
//   mail send|cancel              ends the mail composer on the screen as the user would
//   advance-wall-clock SECONDS    moves the process's wall time forward (up to 400 days)
//   quit
//   consent-service A S           the consent stand-in answers loads in A seconds and has
//                                 its screen ready S seconds later
//
// Blank lines and lines whose first non-blank character is "#" are skipped; lines may end in
// CRLF and the file may start with a UTF-8 byte order mark.

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/ui/Geometry.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

enum class TimelineAction {
    Wait,
    Tap,
    DoubleTap,
    Swipe,
    Pan,
    Pinch,
    Rotate,
    Background,
    Foreground,
    Notify,
    OpenURL,
    LaunchTask,
    ExpireTask,
    Screenshot,
    Quit,
    ConsentService,
    Network,
    Mail,
    AdvanceWallClock,
};

enum class SwipeDirection { Left, Right, Up, Down };

struct TimelineStep {
    TimelineAction action { TimelineAction::Quit };
    // From 1, in the file the step came from.
    int line { 0 };
    // wait, pan; consent-service: the answer delay.
    double seconds { 0 };
    // consent-service: the screen delay.
    double screenSeconds { 0 };
    // tap, double-tap, the start of a pan, the centre of a pinch.
    platform::ui::Point point;
    // The end of a pan.
    platform::ui::Point endPoint;
    // pinch: the final distance of the fingers over the first.
    double scale { 1 };
    SwipeDirection direction { SwipeDirection::Left };
    // rotate.
    bool landscape { false };
    // notify.
    platform::core::Value::Map notification;
    // open-url: the URL; screenshot: the file name with ".png"; network: none, wifi or
    // cellular; mail: send or cancel. advance-wall-clock uses `seconds`.
    std::string text;
};

inline constexpr std::string_view timelineErrorDomain = "NVTimelineErrorDomain";

// A step as the usage shows it: its keyword and the form of its arguments.
struct TimelineStepForm {
    std::string_view keyword;
    std::string_view arguments;
};

class Timeline {
public:
    // Longest wait and gesture a step may ask for, in seconds.
    static constexpr double maximumSeconds = 24 * 60 * 60;
    // Largest wall-clock advance a step may ask for, in seconds.
    static constexpr double maximumWallClockSeconds = 400.0 * 24 * 60 * 60;
    // Largest timeline file load() reads.
    static constexpr long long maximumFileSize = 16 << 20;

    // Reads every line of `text`; the first bad line gives an error, described as
    // "<fileName>:<line>: <what is wrong>", and leaves `out` untouched.
    static std::optional<platform::core::Error> parse(std::string_view text, std::string_view fileName, Timeline& out);
    // Reads the file (a regular file of at most maximumFileSize), then parses it.
    static std::optional<platform::core::Error> load(const std::string& path, Timeline& out);

    // Every step the parser knows, in the order the usage lists them; a keyword not here is
    // an unknown step.
    static std::span<const TimelineStepForm> stepForms();

    // A plain file name: not empty, no "/" or "\", no ".." and no control characters.
    static bool isPlainFileName(std::string_view);

    const std::vector<TimelineStep>& steps() const { return m_steps; }

private:
    std::vector<TimelineStep> m_steps;
};

// The step as its line would read, for the run's log ("tap 10 20").
std::string describe(const TimelineStep&);

}
