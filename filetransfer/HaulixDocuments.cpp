// previewDocument, openDocument and excludeFromBackupKey.

#include "filetransfer/Haulix.h"
#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixDocuments.h"

#include "platform/core/Queue.h"
#include "platform/core/Strings.h"
#include "platform/core/CallJournal.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/DocumentInteraction.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/xattr.h>

namespace nv {

namespace core = platform::core;
namespace ui = platform::ui;

namespace {

// Milliseconds the document calls wait for the main thread to start their work; atomic so a set
// and a read on different threads do not race.
std::atomic<int64_t> g_waitLimitMs { 5000 };

constexpr const char* kSchemeNotSupported = "scheme is not supported";
constexpr const char* kDocumentNotSupported = "document is not supported";

// Characters that may stand in a URL as they are; everything else (space, "%", quotes,
// brackets, control characters, the bytes of non-ASCII characters) is percent-escaped.
constexpr std::string_view kURLCharacters = "!*'();/?:@&=+$,#";

std::string urlFromUri(const std::string& uri)
{
    // Reserved characters are kept so the text's scheme, path, query and fragment separators
    // survive the escaping.
    return core::percentEncode(uri, kURLCharacters);
}

// Whether the text parses as a URL at all: only characters a URL may hold, "%" only as
// an escape, and a scheme if there is a colon before any "/", "?" or "#".
bool isURLText(const std::string& text)
{
    // Empty text fails, which sends excludeFromBackupKey down its nothing-to-mark path.
    if (text.empty())
        return false;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A "%" needs two hex digits after it: in "ab%4", "%" sits at index 2 and 2 + 2 is not
            // below the size 4, so it fails instead of reading past the end.
            if (i + 2 >= text.size() || core::hexDigitValue(text[i + 1]) < 0 || core::hexDigitValue(text[i + 2]) < 0)
                return false;
            // Skips the two digits; the loop's ++i then steps past the escape.
            i += 2;
            continue;
        }
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && allowed.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    // A colon counts as a scheme end only if no "/", "?" or "#" precedes it, so "a/b:c" is a
    // relative reference and passes.
    size_t colon = text.find(':');
    size_t end = text.find_first_of("/?#");
    if (colon == std::string::npos || (end != std::string::npos && end < colon))
        return true;
    // A scheme must start with a letter: ":x" and "1a:x" both fail.
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The rest of the scheme may hold letters, digits, "+", "-" and "."; "ht_tp:x" passes the
        // character loop but fails here on "_".
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The controller's delegate: previews are presented from the key window's root controller.
class PreviewPresenter final : public ui::DocumentInteractionControllerDelegate {
public:
    std::shared_ptr<ui::ViewController> viewControllerForPreview(ui::DocumentInteractionController&) override
    {
        // Without a key window there is no controller to present from.
        auto window = ui::Application::shared().keyWindow();
        return window ? window->rootViewController() : nullptr;
    }
};

std::shared_ptr<PreviewPresenter> previewPresenter()
{
    // One delegate serves every controller, kept alive by the static for the whole process.
    static const auto presenter = std::make_shared<PreviewPresenter>();
    return presenter;
}

// Runs `work` on the main thread while the caller waits, at most the wait limit for it to
// start. Whether it ran.
bool runOnMainThreadAndWait(std::function<void()> work)
{
    // Already on the main thread: running inline avoids waiting on a queue that only this thread
    // could drain.
    if (core::isMainThread()) {
        work();
        return true;
    }
    enum class Stage { Pending, Running, Done, Cancelled };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        Stage stage { Stage::Pending };
    };
    // Shared so the queued block can still reach the state after a caller that gave up has
    // returned.
    auto state = std::make_shared<State>();
    core::mainQueue()->async([state, work = std::move(work)] {
        {
            std::lock_guard lock(state->mutex);
            // The caller timed out first, so the work is dropped rather than run after the
            // references it captured from the caller's frame are gone.
            if (state->stage == Stage::Cancelled)
                return;
            state->stage = Stage::Running;
        }
        work();
        {
            std::lock_guard lock(state->mutex);
            state->stage = Stage::Done;
        }
        // The waiter rechecks the stage through its predicate, so a notify with the lock released
        // is enough.
        state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // Waits only for the work to start, bounded by the limit; the predicate absorbs spurious
    // wake-ups.
    state->changed.wait_for(lock, haulix::documentMainThreadWaitLimit(), [&] { return state->stage != Stage::Pending; });
    if (state->stage == Stage::Pending) {
        // Set under the same lock the block checks, so exactly one of cancellation and start wins.
        state->stage = Stage::Cancelled;
        return false;
    }
    // Started: the main thread finishes showing what it began.
    state->changed.wait(lock, [&] { return state->stage == Stage::Done; });
    return true;
}

bool schemeRefused(const Haulix::Text& scheme)
{
    // With no scheme there is no check; a given scheme is refused only when canOpenURL says no for
    // its text.
    return scheme && !ui::Application::shared().canOpenURL(*scheme);
}

std::shared_ptr<ui::DocumentInteractionController> makeController(const std::string& uri)
{
    // The controller holds the escaped form of the uri, which is also what the journal records.
    auto controller = ui::DocumentInteractionController::withURL(urlFromUri(uri));
    controller->setDelegate(previewPresenter());
    return controller;
}

}

namespace haulix {

void setDocumentMainThreadWaitLimit(std::chrono::milliseconds limit) { g_waitLimitMs = limit.count(); }
std::chrono::milliseconds documentMainThreadWaitLimit() { return std::chrono::milliseconds(g_waitLimitMs.load()); }

}

void Haulix::previewDocument(Text uri, Text scheme, Promise promise)
{
    if (!uri)
        return promise.reject("EINVAL", haulix::invalidArgument("uri"));
    auto controller = makeController(*uri);
    // Stored before the main-thread work, so documentController() returns it even if that work
    // never runs.
    setDocumentController(controller);
    bool refused = false;
    // The result is ignored: if the main thread does not start in time, refused stays false and
    // the promise still resolves.
    runOnMainThreadAndWait([&] {
        if (schemeRefused(scheme)) {
            refused = true;
            return;
        }
        // Recorded before presenting, whether or not a root controller is found.
        platform::core::CallJournal::shared().record("DocumentInteraction.presentOptionsMenu " + controller->url());
        auto delegate = ui::Application::shared().delegate();
        // The menu comes from the application delegate's window, not the key window the preview
        // delegate uses.
        auto window = delegate ? delegate->window() : nullptr;
        auto root = window ? window->rootViewController() : nullptr;
        // Whether the menu showed is not looked at.
        if (root)
            (void)controller->presentOptionsMenu({ 0, 0, 0, 0 }, *root->view(), true);
    });
    if (refused)
        return promise.reject("EINVAL", kSchemeNotSupported);
    // Resolves with a one-element list holding an empty value.
    promise.resolve(core::Value::list({ core::Value() }));
}

void Haulix::openDocument(Text uri, Text scheme, Promise promise)
{
    if (!uri)
        return promise.reject("EINVAL", haulix::invalidArgument("uri"));
    auto controller = makeController(*uri);
    setDocumentController(controller);
    // Captures by value, and the promise is settled on the main thread inside the work.
    bool ran = runOnMainThreadAndWait([controller, scheme, promise] {
        if (schemeRefused(scheme))
            return promise.reject("EINVAL", kSchemeNotSupported);
        platform::core::CallJournal::shared().record("DocumentInteraction.presentPreview " + controller->url());
        if (controller->presentPreview(true))
            promise.resolve(core::Value::list({ core::Value() }));
        else
            promise.reject("EINVAL", kDocumentNotSupported);
    });
    // Reached only when the main thread did not start the work in time; the work then never runs,
    // so the promise is settled just once here.
    if (!ran)
        promise.reject("EINVAL", kDocumentNotSupported);
}

void Haulix::excludeFromBackupKey(Text url, Promise promise)
{
    if (!url)
        return promise.reject("EINVAL", haulix::invalidArgument("url"));
    // Not a URL at all: there is nothing to mark.
    if (!isURLText(*url))
        return promise.resolve(core::Value::list({ core::Value() }));
    auto path = core::pathFromFileURL(*url);
    if (!path)
        return promise.reject("EUNSPECIFIED", "'" + *url + "' is not a file URL");
    // Flags of 0 create the attribute or replace it, with the one-byte value "1"; any failure is
    // rejected with errno's text.
    if (::setxattr(path->c_str(), haulix::kExcludedFromBackupAttribute, "1", 1, 0) != 0)
        return promise.reject("EUNSPECIFIED", std::strerror(errno));
    promise.resolve(core::Value::list({ core::Value() }));
}

}
