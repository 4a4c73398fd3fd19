#pragma once

// The platform's web view, over WebKitGTK. A WebView is a ui View that holds a
// WebKitWebView in an offscreen GTK window of its own, one CSS pixel per point, shown (so
// the page runs its timers and animation frames as a visible page would) but never on a
// screen. It draws the last snapshot taken of the page; a tap on it is a click on the page
// at that point.
//
// One web context serves every web view of the process; its website data (localStorage,
// caches) lives under the app's home: Library/WebKit and Library/Caches/WebKit. JavaScript
// is on; file URLs may not read other files or other origins, though a <script src> next
// to a file base URL still loads.
//
// GTK starts with the first web view, so a process that never makes one needs no
// display. Without a display (GTK cannot start) a view still exists, but every load fails
// with kWebViewErrorNoDisplay and every evaluation answers that error.
//
// Script dialogs never wait for a person: alert() is logged, confirm() and prompt() are
// answered no (false and null).
//
// Main thread only. Callbacks (navigation, messages, evaluation completions, snapshots)
// run on the main thread from the main run loop, never inside the call that caused them.

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/ui/View.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace platform::web {

using core::Error;
using core::Value;
using ui::Rect;

// Failures are reported in the platform's domains: script exceptions in
// kWebKitErrorDomain (code kJavaScriptExceptionOccurred), navigation failures in
// kURLErrorDomain (a load superseded by a newer one is kURLErrorCancelled), and the web
// view's own problems in kWebViewErrorDomain.
inline constexpr const char* kWebKitErrorDomain = "WKErrorDomain";
inline constexpr int64_t kJavaScriptExceptionOccurred = 4;
inline constexpr int64_t kWebContentProcessTerminated = 2;
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr int64_t kURLErrorCancelled = -999;
inline constexpr int64_t kURLErrorUnknown = -1;
inline constexpr const char* kWebViewErrorDomain = "platform.web.WebView";
inline constexpr int64_t kWebViewErrorNoDisplay = 1;
inline constexpr int64_t kWebViewErrorMessageTooLarge = 2;
inline constexpr int64_t kWebViewErrorMessageNotJSON = 3;
inline constexpr int64_t kWebViewErrorDestroyed = 4;

// Limits on a message body, beyond which the body is not converted (see ScriptMessage).
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr int kMaxMessageDepth = 32;

enum class UserScriptInjectionTime { AtDocumentStart, AtDocumentEnd };

// A message a page posted with window.webkit.messageHandlers.NAME.postMessage(body).
struct ScriptMessage {
    std::string name;
    // The body as a Value (numbers as integers where integral, else doubles); null when
    // `error` is set.
    Value body;
    // The body's compact JSON text as the engine wrote it; empty when unavailable.
    std::string json;
    // Set when the body could not be converted: larger than kMaxMessageBytes or deeper
    // than kMaxMessageDepth (kWebViewErrorMessageTooLarge), or not expressible as JSON,
    // such as undefined or a function (kWebViewErrorMessageNotJSON).
    std::optional<Error> error;
    // The address of the main frame when the message arrived.
    std::string mainFrameURL;
};

// One load asked for by loadHTMLString; page-initiated navigations have id 0.
using NavigationID = uint64_t;

struct NavigationFailure {
    NavigationID navigation { 0 };
    Error error;
    // True when a newer load cancelled this one (error is kURLErrorCancelled then).
    bool superseded { false };
};

class WebView : public ui::View {
public:
    using MessageHandler = std::function<void(const ScriptMessage&)>;
    // Exactly one of the two is meaningful: the result (null for undefined and for results
    // the engine cannot return, such as a Promise or a function), or the error of a thrown
    // exception or of the view itself.
    using EvaluationCompletion = std::function<void(core::Result<Value>)>;

    // Makes the view and its engine view (starting GTK and the web context on first use).
    static std::shared_ptr<WebView> make(Rect frame = {});
    ~WebView() override;

    // Loads the text as HTML with `baseURL` as its address (e.g. a file:// URL of a file
    // beside which relative resources are found). Returns the load's id, which the
    // navigation callbacks name. A load in progress is superseded (its failure callback
    // runs with superseded = true).
    NavigationID loadHTMLString(const std::string& html, const std::string& baseURL);
    // The main frame's address as the engine spells it (file URLs percent-encoded, e.g.
    // a space as %20 and "ü" as %C3%BC); empty before the first load.
    std::string url() const;
    bool isLoading() const;

    // Evaluates the text in the page's main frame. The completion may be empty.
    void evaluateJavaScript(const std::string& script, EvaluationCompletion = nullptr);

    // Page messages: window.webkit.messageHandlers.NAME.postMessage(...). Adding a name
    // again replaces its handler. The view holds the handler until it is removed or the
    // view goes.
    void addScriptMessageHandler(const std::string& name, MessageHandler);
    void removeScriptMessageHandler(const std::string& name);

    // User scripts are injected into each new document; they apply from the next load on.
    void addUserScript(const std::string& source, UserScriptInjectionTime, bool forMainFrameOnly);
    void removeAllUserScripts();

    // Navigation callbacks. Finished runs once a load (ours or the page's own) completed
    // in the main frame; failed runs instead of it when the load failed; terminated when
    // the web process ended (crash, out of memory or terminateWebProcess()), after which
    // the next load starts a new process.
    void setDidFinishNavigation(std::function<void(NavigationID)>);
    void setDidFailNavigation(std::function<void(const NavigationFailure&)>);
    void setWebContentProcessDidTerminate(std::function<void()>);

    // Takes a fresh snapshot of the visible page at the screen's scale, which the view then
    // draws; the completion says whether it worked. One is taken after each finished
    // navigation on its own.
    void refreshSnapshot(std::function<void(bool)> completion = nullptr);
    // The last snapshot, or null; its device scale is set (pixels per point).
    cairo_surface_t* snapshot() const;
    // Refreshes the snapshots of all web views that are in a visible window and calls the
    // completion once all of them answered (at once when there are none).
    static void refreshVisibleSnapshots(std::function<void()> completion);
    // Runs the main run loop until refreshVisibleSnapshots finished or `timeout` passed;
    // the timeline's screenshots call this first. False on timeout.
    static bool waitForVisibleSnapshots(std::chrono::milliseconds timeout);

    // Clicks the page at a point in the view's bounds (what a tap does).
    void clickAt(ui::Point);

    // Ends the web process (tests; the terminated callback runs).
    void terminateWebProcess();

    // True once GTK started and has a display; false before the first web view too.
    static bool hasDisplay();

    // ui::View
    void draw(cairo_t*, Rect bounds) override;
    // Touches stop here; one that ends inside the view clicks the page where it ended.
    void touchesBegan(const ui::TouchSet&, const ui::Event&) override;
    void touchesMoved(const ui::TouchSet&, const ui::Event&) override;
    void touchesEnded(const ui::TouchSet&, const ui::Event&) override;
    void touchesCancelled(const ui::TouchSet&, const ui::Event&) override;

protected:
    WebView();
    void didChangeSize(ui::Size oldSize) override;
    void didMoveToWindow() override;

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
};

}
