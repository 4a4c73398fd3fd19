// The nuvarel app: launches the application shell on the headless device, with the
// application delegate, and runs until stopped, for a set time, or through a timeline.

#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/Timeline.h"
#include "app/TimelinePlayer.h"
#include "engagement/QoSDKDownloader.h"
#include "filetransfer/Haulix.h"
#include "platform/net/HTTPClient.h"
#include "platform/net/URLSession.h"

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadName.h"
#include "platform/files/Container.h"
#include "platform/graphics/TiledLayer.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/services/AudienceTracker.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform;
namespace fs = std::filesystem;

// How long the bundle may take to load before the run goes on without waiting (a top
// level that never returns, say).
constexpr auto bundleLoadTimeout = std::chrono::seconds(10);
// How long the end of the run waits for tiles still being drawn.
constexpr auto drawingEndTimeout = std::chrono::seconds(10);
// The sanitizer build runs several times slower and scans the whole heap for leaks as the
// process exits (more than 10 s on a loaded machine, with the web engine loaded): time the
// limits below must leave it. A script that is merely slow there must not count as stuck.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto sanitizerAllowance = std::chrono::seconds(60);
constexpr auto scriptStopTimeout = std::chrono::seconds(15);
#else
constexpr auto sanitizerAllowance = std::chrono::seconds(0);
// How long the end of the run waits for the script to return to its thread's loop.
constexpr auto scriptStopTimeout = std::chrono::seconds(3);
#endif
// How long the end of the run waits for cancelled transfers to reach their owners.
constexpr auto transferEndTimeout = std::chrono::seconds(3);
// Once a stop is asked for, the process ends after this long whatever it is waiting for:
// the main thread may be blocked where no other bound reaches. Longer than the waits above.
constexpr auto shutdownLimit = scriptStopTimeout + drawingEndTimeout + transferEndTimeout + std::chrono::seconds(5) + sanitizerAllowance;

// Writes the help or the version to stdout; a write that failed (a full disk) fails the
// command.
int print(const std::string& text, const char* what)
{
    bool written = std::fputs(text.c_str(), stdout) >= 0;
    written = std::fflush(stdout) == 0 && written;
    int error = errno;
    if (written && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "nuvarel: writing %s to stdout failed: %s\n", what, std::strerror(error));
    return 1;
}

// The delegate runs the resource main.jsbundle of its resource folder unless --bundle names
// another file.
class BundleResource {
public:
    bool prepare(const std::string& bundle)
    {
        m_directory = nv::AppDelegate::defaultResourceDirectory();
        if (bundle.empty())
            return true;
        std::error_code error;
        fs::path path = fs::absolute(bundle, error);
        if (error || !fs::is_regular_file(path, error)) {
            std::fprintf(stderr, "nuvarel: the bundle %s is not a readable file\n", bundle.c_str());
            return false;
        }
        m_bundlePath = path;
        return true;
    }

    const fs::path& bundlePath() const { return m_bundlePath; }
    const fs::path& directory() const { return m_directory; }

private:
    fs::path m_directory;
    fs::path m_bundlePath;
};

std::atomic<bool> s_stopRequested { false };
// The stop signal that ended the session, or 0.
std::atomic<int> s_stopSignal { 0 };
// Held while the signal thread stops the player, so that the player is not destroyed under it.
std::mutex s_playerMutex;
nv::TimelinePlayer* s_player { nullptr };

void setPlayer(nv::TimelinePlayer* player)
{
    std::lock_guard lock(s_playerMutex);
    s_player = player;
}

int stoppedStatus(int status)
{
    int signal = s_stopSignal.load();
    return signal ? 128 + signal : status;
}

// Writes straight to the file: no lock that a stuck thread may hold, nothing to flush.
void say(std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0)
            return;
        text.remove_prefix(size_t(written));
    }
}

// Ends the process without destructors or exit handlers: threads that are stuck may still
// use what they would destroy.
[[noreturn]] void endNow(const std::string& message, int status)
{
    say("nuvarel: " + message + "\n");
    std::_Exit(status);
}

// The last resort once a stop was asked for: a shutdown that hangs anyway ends.
void armShutdownLimit()
{
    static std::once_flag armed;
    std::call_once(armed, [] {
        std::thread([] {
            core::setCurrentThreadName("nv.stop-limit");
            std::this_thread::sleep_for(shutdownLimit);
            endNow("the app did not end within " + std::to_string(shutdownLimit.count()) + " seconds of being stopped; ending it now", stoppedStatus(1));
        }).detach();
    });
}

// Any thread.
void requestStop()
{
    s_stopRequested = true;
    armShutdownLimit();
    {
        std::lock_guard lock(s_playerMutex);
        if (s_player)
            s_player->stop();
    }
    core::MainRunLoop::stop();
}

// Stops the script, waiting at most `timeout` for its thread; false when it did not come
// back (a script in an endless loop): the caller must then end the process without
// releasing the bridge. The wait happens on a helper thread while the main thread turns
// its run loop, since what the script is doing may be waiting on the main queue. Main thread.
bool stopScript(runtime::Bridge& bridge, std::chrono::milliseconds timeout)
{
    std::atomic<bool> finished { false };
    bool stopped = false;
    std::thread helper([&bridge, &finished, &stopped, timeout] {
        core::setCurrentThreadName("nv.script-stop");
        stopped = bridge.invalidate(timeout);
        finished.store(true);
        core::mainQueue()->async([] { });
    });
    core::MainRunLoop::runUntil([&] { return finished.load(); }, timeout, core::MainRunLoop::PredicateWake::Posted);
    // The bounded wait ends by itself: at most the moment between the two deadlines is left.
    helper.join();
    return stopped;
}

// A thread of ours still inside libcurl or OpenSSL when exit() runs their exit handlers
// crashes the process: those threads end first. Live transfers are cancelled (removing their
// part files) and the network thread is joined; the file-transfer module's queues finish
// what they have (hashes use OpenSSL), and nothing new reaches them once the script stopped.
// Main thread, after the script has stopped.
void endLibraryThreads()
{
    net::shutDownURLSessions(transferEndTimeout);
    nv::Haulix::methodQueueInstance()->sync([] { });
    nv::Haulix::readStreamQueue()->sync([] { });
}

// The log goes to stdout; a write that failed there (a full disk) fails the run. Every
// writer flushes its lines, so the stream's error flag has seen every failure.
bool logWasWritten()
{
    bool flushed = std::fflush(stdout) == 0;
    int error = errno;
    if (flushed && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "nuvarel: writing the log to stdout failed%s%s\n", flushed ? "" : ": ", flushed ? "" : std::strerror(error));
    return false;
}

}

pthread_t s_signalThread;

extern "C" void forwardStopSignal(int signal)
{
    pthread_kill(s_signalThread, signal);
}

int main(int argc, char** argv)
{
    // Web views (GTK) would start a session bus and the accessibility bridge, whose daemons
    // outlive the run. Set before any thread starts.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    auto commandLine = nv::CommandLine::parse(argc, argv);
    switch (commandLine.request) {
    case nv::CommandLine::Request::Help:
        return print(nv::CommandLine::usage(), "the help");
    case nv::CommandLine::Request::Version:
        return print(nv::CommandLine::version() + "\n", "the version");
    case nv::CommandLine::Request::Mistake:
        std::fprintf(stderr, "nuvarel: %s\n%.*s\n", commandLine.mistake.c_str(), int(nv::CommandLine::helpPointer.size()), nv::CommandLine::helpPointer.data());
        return 2;
    case nv::CommandLine::Request::Run:
        break;
    }
    const auto& options = commandLine.options;
    platform::services::AudienceTracker::setInitialCollectorURL(options.collector);

    // The whole timeline is read before anything starts: a mistake stops the run here.
    nv::Timeline timeline;
    if (!options.timeline.empty()) {
        if (auto error = nv::Timeline::load(options.timeline, timeline)) {
            std::fprintf(stderr, "nuvarel: %s\n", error->description.c_str());
            return 2;
        }
    }
    BundleResource bundle;
    if (!bundle.prepare(options.bundle))
        return 1;
    // The home exists before anything that may store into it starts.
    std::string home = options.home.empty() ? files::Container::defaultHome() : options.home;
    if (auto status = files::Container::setUp(home, bundle.directory().string()); !status) {
        std::fprintf(stderr, "nuvarel: the home %s cannot be made: %s\n", home.c_str(), status.error().description.c_str());
        return 1;
    }
    if (!options.qoOrigin.empty())
        nv::QoSDKDownloader::setBundleOrigin(options.qoOrigin);
    if (!options.caFile.empty()) {
        if (auto status = platform::net::addTrustedCertificateFile(options.caFile); !status) {
            std::fprintf(stderr, "nuvarel: --ca-file: %s\n", status.error().description.c_str());
            return 2;
        }
    }

    // Ctrl-C and SIGTERM are taken by a thread of their own, so that stopping the run loop
    // never happens inside a signal handler. Blocked before any other thread starts, so
    // every thread inherits the mask. Started through the nuvarel command they are blocked
    // from before the libraries load, and one sent meanwhile waits here for the thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The first signal ends the run cleanly; a second one ends a shutdown that hangs.
    std::thread signalThread([stopSignals] {
        core::setCurrentThreadName("nv.signals");
        int signal = 0;
        sigwait(&stopSignals, &signal);
        s_stopSignal = signal;
        requestStop();
        sigwait(&stopSignals, &signal);
        // No flush: another thread may hold the stream's lock; stdout is line-buffered.
        std::_Exit(128 + signal);
    });
    // Loading the web engine's libraries starts threads before main(), with the signals
    // open when the app was not started through the nuvarel command: one that catches a stop
    // signal hands it to the signal thread.
    s_signalThread = signalThread.native_handle();
    signalThread.detach();
    struct sigaction forward {};
    forward.sa_handler = forwardStopSignal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    core::MainRunLoop::bindToCurrentThread();

    ui::Device::current().configure(options.pad ? ui::DeviceProfile::pad() : ui::DeviceProfile::phone());
    if (options.landscape)
        ui::Screen::main().setOrientation(ui::InterfaceOrientation::LandscapeRight);

    auto& application = ui::Application::shared();
    application.setOpenableURLSchemes({ "http", "https", "mailto", "tel" });
    auto delegate = std::make_shared<nv::AppDelegate>(nv::AppDelegate::ConfigLookup {}, bundle.directory());
    if (!bundle.bundlePath().empty())
        delegate->setBundlePath(bundle.bundlePath());
    application.setDelegate(delegate);
    // Background sessions wake the application through this, not by reaching into the ui layer.
    net::setBackgroundEventsHandler([](const std::string& identifier) { ui::Application::shared().handleEventsForBackgroundURLSession(identifier); });
    application.finishLaunching({}, options.launchInBackground ? ui::LaunchMode::Background : ui::LaunchMode::Foreground);

    // On a thread of its own, so that the time is up even while the main thread waits
    // (for a bundle whose top level never returns, say).
    if (options.runFor >= 0) {
        std::thread([seconds = options.runFor] {
            core::setCurrentThreadName("nv.run-for");
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            requestStop();
        }).detach();
    }

    int status = 0;
    auto root = runtime::RootView::ofWindow(delegate->window());
    auto bridge = root ? root->bridge() : nullptr;
    if (bridge) {
        bool settled = core::MainRunLoop::runUntil([&] { return s_stopRequested || bridge->loadState() != runtime::Bridge::LoadState::Loading; }, bundleLoadTimeout);
        if (!settled) {
            std::fprintf(stderr, "nuvarel: the bundle has not finished loading after %lld seconds; the run goes on without waiting for it\n",
                static_cast<long long>(bundleLoadTimeout.count()));
        }
        if (bridge->loadState() == runtime::Bridge::LoadState::Failed) {
            auto error = bridge->loadError();
            std::fprintf(stderr, "nuvarel: the bundle could not run: %s\n", error ? error->description.c_str() : "unknown error");
            status = 1;
        }
    }

    if (status == 0 && !s_stopRequested) {
        if (!options.timeline.empty()) {
            nv::TimelinePlayer player(std::move(timeline), options.timeline, options.outputDirectory);
            setPlayer(&player);
            if (s_stopRequested)
                player.stop();
            auto error = player.play();
            setPlayer(nullptr);
            if (error) {
                std::fprintf(stderr, "nuvarel: %s\n", error->description.c_str());
                status = 1;
            }
        } else {
            core::MainRunLoop::run();
        }
    }

    armShutdownLimit();
    if (bridge && !stopScript(*bridge, scriptStopTimeout)) {
        endNow("the script did not stop within " + std::to_string(scriptStopTimeout.count())
                + " seconds (it may be in an endless loop); ending the process without waiting for it",
            stoppedStatus(1));
    }
    bridge.reset();
    endLibraryThreads();
    // Tiles are drawn on worker threads; one still drawing when main returns would run in
    // the libraries (poppler, fontconfig) while their statics are destroyed. Dropping the
    // window drops the tiles not yet started; those being drawn are waited for.
    delegate->setWindow(nullptr);
    bool drawingEnded = core::MainRunLoop::runUntil([] { return graphics::TiledLayer::waitUntilAllIdle(std::chrono::milliseconds(0)); }, drawingEndTimeout);
    core::MainRunLoop::runUntilIdle();
    if (status == 0)
        status = stoppedStatus(status);
    if (!logWasWritten() && status == 0)
        status = 1;
    if (!drawingEnded) {
        std::fprintf(stderr, "nuvarel: tiles were still being drawn at the end of the run\n");
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
