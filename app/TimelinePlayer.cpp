#include "app/TimelinePlayer.h"

#include "app/BackgroundManager.h"

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/services/BackgroundTaskScheduler.h"
#include "platform/services/ConsentClient.h"
#include "platform/services/MailComposer.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayPass.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchSynthesizer.h"
#include "platform/ui/Window.h"

#ifdef NV_HAS_WEB_VIEW
#include "platform/web/WebView.h"
#endif

#if __has_include("platform/ui/TiledView.h")
#include "platform/ui/TiledView.h"
#define NV_HAS_TILED_VIEW 1
#endif

#include <algorithm>
#include <cstdio>

namespace nv {

using platform::core::Duration;
using platform::core::Error;
using platform::ui::Application;
using platform::ui::InterfaceOrientation;
using platform::ui::Point;

namespace {

// A gesture that never finishes (its second tap hit nothing, say) is given up after this
// much more than it should take.
constexpr Duration gestureGrace = std::chrono::seconds(2);
// Rounds of settling before a screenshot: script work may post main work and back.
constexpr int settleRounds = 20;
constexpr double pinchStartDistance = 100;
constexpr Duration pinchDuration = std::chrono::milliseconds(300);
constexpr int pinchSteps = 10;
// How long settling waits for the script's queued work before going on without it.
constexpr auto scriptSettleTimeout = std::chrono::seconds(3);

std::chrono::milliseconds toMilliseconds(Duration duration)
{
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(duration, Duration::zero()));
}

// The flush that timed out, while the script has not reached it. Main thread.
std::shared_ptr<std::atomic<bool>> s_overdueFlush;

// Waits, running the main loop, until the script ran what was posted to it before, at
// most scriptSettleTimeout: a script that never returns (an endless loop) must not hold
// the timeline. While an earlier flush is overdue the script is known to be busy, and
// nothing waits for it again until it caught up.
void flushScript(platform::runtime::Bridge& bridge)
{
    if (s_overdueFlush && !s_overdueFlush->load())
        return;
    s_overdueFlush = nullptr;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    bridge.jsQueue()->async([reached] {
        reached->store(true);
        platform::core::mainQueue()->async([] { });
    });
    if (platform::core::MainRunLoop::runUntil([&] { return reached->load(); }, scriptSettleTimeout, platform::core::MainRunLoop::PredicateWake::Posted))
        return;
    s_overdueFlush = reached;
    std::fprintf(stderr, "nuvarel: the script has been busy for %lld seconds; the timeline goes on without waiting for it\n",
        static_cast<long long>(scriptSettleTimeout.count()));
}

}

TimelinePlayer::TimelinePlayer(Timeline timeline, std::string fileName, std::filesystem::path screenshotDirectory, Output output)
    : m_timeline(std::move(timeline))
    , m_fileName(std::move(fileName))
    , m_screenshotDirectory(std::move(screenshotDirectory))
    , m_output(std::move(output))
{
}

TimelinePlayer::~TimelinePlayer() = default;

void TimelinePlayer::stop()
{
    m_stopped = true;
    // Wakes the loop at once rather than at its next poll.
    platform::core::mainQueue()->async([] { });
}

void TimelinePlayer::print(const std::string& line) const
{
    if (m_output)
        return m_output(line);
    // One write per line: the script's console writes whole lines from its own thread.
    auto text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void TimelinePlayer::warn(const TimelineStep& step, const std::string& message) const
{
    std::fprintf(stderr, "nuvarel: %s:%d: %s\n", m_fileName.c_str(), step.line, message.c_str());
}

bool TimelinePlayer::runFor(Duration duration)
{
    // stop() posts: the wait sleeps until then or its end.
    platform::core::MainRunLoop::runUntil([this] { return isStopped(); }, toMilliseconds(duration), platform::core::MainRunLoop::PredicateWake::Posted);
    return !isStopped();
}

void TimelinePlayer::settle()
{
    NV_ASSERT_MAIN_THREAD();
    auto window = Application::shared().keyWindow();
    auto root = platform::runtime::RootView::ofWindow(window);
    auto bridge = root ? root->bridge() : nullptr;
    for (int round = 0; round < settleRounds; ++round) {
        if (bridge && bridge->isValid())
            flushScript(*bridge);
        size_t ran = platform::core::MainRunLoop::runUntilIdle();
        if (window)
            window->layoutIfNeeded();
        platform::ui::runDisplayPassNow();
        ran += platform::core::MainRunLoop::runUntilIdle();
        if (ran == 0)
            break;
    }
}

std::optional<Error> TimelinePlayer::play()
{
    NV_ASSERT_MAIN_THREAD();
    // What the launch set going (the root component's start) is done before the first step.
    settle();
    for (auto& step : m_timeline.steps()) {
        if (isStopped() || step.action == TimelineAction::Quit)
            break;
        if (auto error = perform(step))
            return error;
    }
    return std::nullopt;
}

std::optional<Error> TimelinePlayer::perform(const TimelineStep& step)
{
    auto& application = Application::shared();
    auto delegate = application.delegate();
    switch (step.action) {
    case TimelineAction::Wait:
        runFor(platform::core::seconds(step.seconds));
        break;
    case TimelineAction::Tap:
    case TimelineAction::DoubleTap:
    case TimelineAction::Swipe:
    case TimelineAction::Pan:
    case TimelineAction::Pinch:
        playGesture(step);
        break;
    case TimelineAction::Rotate:
        rotate(step);
        break;
    case TimelineAction::Background:
        print("event: background");
        application.enterBackground();
        break;
    case TimelineAction::Foreground:
        print("event: foreground");
        application.enterForeground();
        break;
    case TimelineAction::Notify:
        print("event: notification " + platform::core::Value(step.notification).toJSONString());
        if (delegate)
            delegate->didReceiveRemoteNotification(application, step.notification, [](platform::ui::BackgroundFetchResult) { });
        break;
    case TimelineAction::OpenURL:
        print("event: open-url " + step.text);
        if (delegate)
            delegate->openURL(application, step.text, {});
        break;
    case TimelineAction::LaunchTask: {
        print("event: launch-task");
        auto& scheduler = platform::services::BackgroundTaskScheduler::shared();
        if (!scheduler.launch(automaticDownloadTaskIdentifier))
            warn(step, "launch-task: the automatic-download task is not registered (the system has no background tasks)");
        // The launch handler runs on the scheduler's queue; let it finish so that what it
        // tells the script comes before the next step.
        scheduler.waitUntilIdle();
        break;
    }
    case TimelineAction::ExpireTask: {
        print("event: expire-task");
        auto& scheduler = platform::services::BackgroundTaskScheduler::shared();
        if (!scheduler.expire())
            warn(step, "expire-task: no task is running");
        scheduler.waitUntilIdle();
        break;
    }
    case TimelineAction::Screenshot:
        return screenshot(step);
    case TimelineAction::Quit:
        break;
    case TimelineAction::ConsentService:
        platform::services::ConsentClient::setServiceDelays(platform::core::seconds(step.seconds), platform::core::seconds(step.screenSeconds));
        break;
    case TimelineAction::Network:
        print("event: " + describe(step));
        if (auto status = platform::net::networkStatusFromName(step.text))
            platform::net::Reachability::setSimulatedStatus(*status);
        break;
    case TimelineAction::Mail: {
        print("event: " + describe(step));
        settle();
        auto composer = platform::services::MailComposeViewController::activeComposer();
        if (!composer) {
            warn(step, describe(step) + ": no mail composer is shown");
            break;
        }
        composer->finish(step.text == "send" ? platform::services::MailComposeResult::Sent : platform::services::MailComposeResult::Cancelled);
        break;
    }
    case TimelineAction::AdvanceWallClock:
        print("event: " + describe(step));
        platform::core::advanceWallClock(platform::core::seconds(step.seconds));
        break;
    }
    return std::nullopt;
}

platform::ui::TouchSynthesizer* TimelinePlayer::synthesizerFor(const std::shared_ptr<platform::ui::Window>& window)
{
    if (!m_synthesizer || m_synthesizerWindow.lock() != window) {
        m_synthesizer = std::make_unique<platform::ui::TouchSynthesizer>(window);
        m_synthesizerWindow = window;
    }
    return m_synthesizer.get();
}

void TimelinePlayer::playGesture(const TimelineStep& step)
{
    using Synthesizer = platform::ui::TouchSynthesizer;
    print("touch: " + describe(step));
    auto window = Application::shared().keyWindow();
    if (!window) {
        warn(step, "no window to touch");
        return;
    }
    settle();
    auto* synthesizer = synthesizerFor(window);
    auto finished = std::make_shared<bool>(false);
    auto done = [finished] { *finished = true; };

    auto bounds = platform::ui::Screen::main().bounds();
    Point middle { bounds.width / 2, bounds.height / 2 };
    std::shared_ptr<platform::ui::View> touched;
    Duration length {};
    switch (step.action) {
    case TimelineAction::Tap:
        touched = synthesizer->tap(step.point, done);
        length = synthesizer->tapDuration();
        break;
    case TimelineAction::DoubleTap:
        touched = synthesizer->doubleTap(step.point, done);
        length = synthesizer->tapDuration() * 2 + synthesizer->doubleTapGap();
        break;
    case TimelineAction::Swipe: {
        double dx = bounds.width / 4, dy = bounds.height / 4;
        Point from = middle, to = middle;
        switch (step.direction) {
        case SwipeDirection::Left:
            from.x += dx, to.x -= dx;
            break;
        case SwipeDirection::Right:
            from.x -= dx, to.x += dx;
            break;
        case SwipeDirection::Up:
            from.y += dy, to.y -= dy;
            break;
        case SwipeDirection::Down:
            from.y -= dy, to.y += dy;
            break;
        }
        touched = synthesizer->swipe(from, to, done);
        length = Synthesizer::swipeDuration;
        break;
    }
    case TimelineAction::Pan: {
        length = platform::core::seconds(step.seconds);
        // About sixty moves a second, as a finger on the glass reports them.
        int steps = std::clamp(static_cast<int>(step.seconds * 60), 2, 600);
        touched = synthesizer->pan(step.point, step.endPoint, length, steps, done);
        break;
    }
    case TimelineAction::Pinch:
        touched = synthesizer->pinch(step.point, pinchStartDistance, pinchStartDistance * step.scale, pinchDuration, pinchSteps, done);
        length = pinchDuration;
        break;
    default:
        return;
    }
    if (!touched) {
        warn(step, describe(step) + ": no view there; the gesture is not played");
        return;
    }
    platform::core::MainRunLoop::runUntil([&] { return *finished || isStopped(); }, toMilliseconds(length + gestureGrace), platform::core::MainRunLoop::PredicateWake::Posted);
}

void TimelinePlayer::rotate(const TimelineStep& step)
{
    print("event: " + describe(step));
    auto& application = Application::shared();
    auto window = application.keyWindow();
    std::optional<unsigned> mask;
    if (auto delegate = application.delegate())
        mask = delegate->supportedInterfaceOrientationsForWindow(application, window.get());
    auto supported = [&](InterfaceOrientation orientation) {
        // Without an answer the application supports every orientation but upside down.
        if (!mask)
            return orientation != InterfaceOrientation::PortraitUpsideDown;
        return (*mask & (1u << static_cast<unsigned>(orientation))) != 0;
    };
    // The device turned; the interface follows only into an orientation the app supports.
    auto candidates = step.landscape ? std::vector { InterfaceOrientation::LandscapeRight, InterfaceOrientation::LandscapeLeft }
                                     : std::vector { InterfaceOrientation::Portrait };
    for (auto orientation : candidates) {
        if (supported(orientation)) {
            application.rotate(orientation);
            return;
        }
    }
    warn(step, describe(step) + ": the app does not support that orientation now; the interface stays as it is");
}

std::optional<Error> TimelinePlayer::screenshot(const TimelineStep& step)
{
    auto fail = [&](const std::string& message) {
        return Error(std::string(timelineErrorDomain), step.line, m_fileName + ":" + std::to_string(step.line) + ": " + message);
    };
    settle();
    auto window = Application::shared().keyWindow();
    if (!window)
        return fail("screenshot: there is no window to take");
    std::error_code error;
    std::filesystem::create_directories(m_screenshotDirectory, error);
    if (error)
        return fail("screenshot: cannot make the folder " + m_screenshotDirectory.string() + ": " + error.message());
    auto path = (std::filesystem::absolute(m_screenshotDirectory, error) / step.text).lexically_normal();
#ifdef NV_HAS_WEB_VIEW
    // Web views draw their last snapshot of the page: take a fresh one of each visible one.
    if (!platform::web::WebView::waitForVisibleSnapshots(std::chrono::seconds(10)))
        warn(step, "screenshot: a web view's snapshot did not come in time; it shows an older one");
#endif
#ifdef NV_HAS_TILED_VIEW
    // Tiled content is drawn lazily on other threads; the picture shows all that is visible.
    platform::ui::TiledView::setSynchronousDrawingForSnapshots(true);
#endif
    auto written = platform::ui::writePNG(*window, path.string());
#ifdef NV_HAS_TILED_VIEW
    platform::ui::TiledView::setSynchronousDrawingForSnapshots(false);
#endif
    if (!written)
        return fail("screenshot: " + written.error().description);
    print("screenshot: " + path.string());
    return std::nullopt;
}

}
