/*
 * Backs each WebView with an off-screen WebKitGTK web view and shows the page as a cairo snapshot
 * drawn into the view. A process-wide state starts GTK and one shared web context on the first
 * make(), and records every live view so the visible ones can be snapshotted together. Each view's
 * Engine holds its GTK objects and turns the engine's load signals into numbered navigations:
 * loadHTMLString queues an id, the next load start claims the oldest queued id, and a finish,
 * failure or process end settles it once through the callbacks. Script results and messages come
 * back as JSON text converted to Value, and touches that end inside the view become synthetic
 * mouse clicks. Without a display no engine view is built, and calls answer on the main queue with
 * errors.
 */
#include "platform/web/WebView.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/files/Container.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"
#include "platform/web/GOwned.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>

namespace platform::web {

using core::LogLevel;
using core::writeLog;

namespace {

// A top-level window: destroying it releases it and what it contains.
using GtkOwnedWindow = std::unique_ptr<GtkWidget, FreeWith<gtk_widget_destroy>>;
using WebKitOwnedUserScript = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;
using GdkOwnedEvent = std::unique_ptr<GdkEvent, FreeWith<gdk_event_free>>;

// Results deeper than this are refused rather than converted (conversion recurses).
constexpr int kMaxResultDepth = 512;

// started is set by the first startEngine call whether or not GTK comes up; display is set only
// when GTK starts; context is shared by every engine view; views holds each live WebView, added in
// make and removed in the destructor, and is walked by refreshVisibleSnapshots.
struct Process {
    bool started { false };
    bool display { false };
    WebKitWebContext* context { nullptr };
    std::set<WebView*> views;
};

Process& process()
{
    // Immortal: GTK and the web context live as long as the process.
    static Process* state = new Process;
    return *state;
}

// Runs its body once per process: later calls return at once even when the first found no display,
// so a failed start is not retried.
void startEngine()
{
    auto& state = process();
    if (state.started)
        return;
    state.started = true;
    // GTK must not switch the process's locale: numbers are formatted in C everywhere.
    gtk_disable_setlocale();
    // With null arguments GTK reads no command line; on failure display stays false and make()
    // returns views that have no engine view.
    if (!gtk_init_check(nullptr, nullptr)) {
        writeLog(LogLevel::Error, "WebView: GTK cannot start (no display); web views will not load. Run under xvfb-run -a.");
        return;
    }
    state.display = true;
#ifdef GDK_WINDOWING_X11
    // Pages render at the screen's scale, so snapshots are as sharp as the screenshots.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_window_scale(display, std::max(1, int(std::lround(ui::Screen::main().scale()))));
#endif
    std::string home = files::Container::home();
    GOwned<WebKitWebsiteDataManager> manager;
    // With no container home the data manager is ephemeral, so site data lives only in memory;
    // otherwise data and caches go under the home's Library folders.
    if (home.empty()) {
        manager.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        std::string data = home + "/Library/WebKit";
        std::string cache = home + "/Library/Caches/WebKit";
        manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    // The GOwned manager drops this function's own reference when it returns; the context is kept
    // for the life of the process, like the rest of the process state.
    state.context = webkit_web_context_new_with_website_data_manager(manager.get());
    webkit_web_context_set_cache_model(state.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

Error noDisplayError()
{
    return Error(kWebViewErrorDomain, kWebViewErrorNoDisplay, "Web views need a display (GTK could not start); run under xvfb-run -a");
}

Error destroyedError()
{
    return Error(kWebViewErrorDomain, kWebViewErrorDestroyed, "The web view was destroyed before the call finished");
}

// Depth of the JSON text's nesting, without parsing it.
int jsonDepth(std::string_view text)
{
    // Counts brackets outside strings only; inside a string a backslash skips the next character,
    // so an escaped quote does not end the string. Example: {"a":[1,{}],"b":"]"} gives 3, and the
    // bracket inside "]" is not counted. A closer only lowers the depth, so the result is the
    // deepest nesting reached, with no check that the text is valid.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The depth rises before it is compared, so the first opening bracket counts as level
            // 1.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// On failure error is set and value stays a default Value; json keeps the engine's text even when
// it was refused for its size or depth.
struct Converted {
    Value value;
    std::string json;
    std::optional<Error> error;
};

// A script value as a Value, through the engine's JSON text.
Converted convert(JSCValue* value, size_t maxBytes, int maxDepth)
{
    Converted out;
    // A missing, undefined or null value gives an empty Converted: a default Value, empty text and
    // no error.
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return out;
    // An indent of 0 gives compact text; the serialisation can raise a script exception in the
    // value's context.
    GOwnedChars json(jsc_value_to_json(value, 0));
    // A pending exception is cleared so it does not stay on the context for later calls; its
    // contents are not used.
    if (JSCException* exception = jsc_context_get_exception(jsc_value_get_context(value))) {
        jsc_context_clear_exception(jsc_value_get_context(value));
        (void)exception;
    }
    if (!json) {
        out.error = Error(kWebViewErrorDomain, kWebViewErrorMessageNotJSON, "The value cannot be written as JSON");
        return out;
    }
    out.json = json.get();
    // The size test runs first and short-circuits, so oversized text is never scanned; both tests
    // come before parseJSON, which recurses.
    if (out.json.size() > maxBytes || jsonDepth(out.json) > maxDepth) {
        out.error = Error(kWebViewErrorDomain, kWebViewErrorMessageTooLarge,
            "The value is larger than " + std::to_string(maxBytes) + " bytes or deeper than " + std::to_string(maxDepth) + " levels");
        return out;
    }
    auto parsed = Value::parseJSON(out.json);
    if (!parsed) {
        out.error = Error(kWebViewErrorDomain, kWebViewErrorMessageNotJSON, "The value's JSON text cannot be read");
        return out;
    }
    out.value = std::move(*parsed);
    return out;
}

}

// One per WebView; owner points back to it and is set in make. Every signal connected in make
// passes this Engine as its data, so the destructor disconnects them before the Engine goes.
struct WebView::Engine {
    WebView* owner { nullptr };
    GtkOwnedWindow window;
    // Held by its window.
    WebKitWebView* view { nullptr };
    GOwned<WebKitUserContentManager> content;
    // Cancelled when the view goes: its pending calls then answer with an error.
    GOwned<GCancellable> cancellable;

    // signal stays 0 when the handler was added while there was no content manager.
    struct Handler {
        MessageHandler handler;
        gulong signal { 0 };
    };
    // One entry per message name; adding an existing name only replaces its function.
    std::map<std::string, Handler> handlers;

    std::function<void(NavigationID)> didFinish;
    std::function<void(const NavigationFailure&)> didFail;
    std::function<void()> didTerminate;

    // Ids start at 1 so that 0 can stand for a load the page started itself.
    NavigationID nextNavigation { 1 };
    // Our loads not yet started by the engine, in order.
    std::deque<NavigationID> requested;
    // The load the engine runs now (0: the page's own), and whether it was reported.
    NavigationID current { 0 };
    // True once current has been reported as finished, failed or superseded; it starts true so a
    // finish with no start before it reports nothing.
    bool currentSettled { true };
    // Set by loadFailed so the LOAD_FINISHED that follows a failure is dropped instead of being
    // reported as a success.
    bool failedAwaitingFinish { false };

    // snapshot keeps the last surface that arrived until a newer one replaces it; snapshotWaiters
    // collects completions while one request is in flight, and that request answers all of them.
    CairoOwnedSurface snapshot;
    std::vector<std::function<void(bool)>> snapshotWaiters;
    bool snapshotInFlight { false };

    // Cancelling first makes pending script calls finish with a cancellation, which
    // evaluateJavaScript reports as destroyedError.
    ~Engine()
    {
        if (cancellable) {
            g_cancellable_cancel(cancellable.get());
            cancellable.reset();
        }
        if (view) {
            // Removes the five signals connected in make, which all carry this Engine as data; the
            // message signals carry HandlerRecords instead, so they are disconnected by id below.
            g_signal_handlers_disconnect_by_data(view, this);
            for (auto& [name, handler] : handlers) {
                g_signal_handler_disconnect(content.get(), handler.signal);
                webkit_user_content_manager_unregister_script_message_handler(content.get(), name.c_str());
            }
            webkit_web_view_try_close(view);
        }
        // The window (and the view in it) goes before the content manager.
        window.reset();
        content.reset();
    }

    // Reports the id as cancelled by a newer load, with the flag true where processTerminated
    // passes false; id 0, a load the page started itself, is never reported.
    void settleSuperseded(NavigationID id)
    {
        if (!id)
            return;
        NavigationFailure failure { id, Error(kURLErrorDomain, kURLErrorCancelled, "The load was cancelled by a newer one"), true };
        if (didFail)
            didFail(failure);
    }

    // keep holds the WebView alive for the whole handler, so a callback that drops its last owner
    // cannot destroy the Engine while it still runs.
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<Engine*>(data);
        auto keep = self->owner->shared_from_this();
        switch (event) {
        case WEBKIT_LOAD_STARTED: {
            // A new start while the previous load is unsettled means that load was replaced: it is
            // reported as superseded before current moves on.
            if (!self->currentSettled) {
                self->currentSettled = true;
                self->settleSuperseded(self->current);
            }
            self->failedAwaitingFinish = false;
            // Trace: loadHTMLString returns 1 and queues [1]; this start pops 1 into current; the
            // later finish reports didFinish(1). A start with an empty queue is the page's own
            // navigation, such as a followed link, and is tracked as 0.
            if (!self->requested.empty()) {
                self->current = self->requested.front();
                self->requested.pop_front();
            } else {
                self->current = 0;
            }
            self->currentSettled = false;
            break;
        }
        case WEBKIT_LOAD_FINISHED: {
            if (self->failedAwaitingFinish) {
                self->failedAwaitingFinish = false;
                break;
            }
            // A second finish for the same load, or one after a process end, is ignored here.
            if (self->currentSettled)
                break;
            self->currentSettled = true;
            NavigationID id = self->current;
            // A view of no size (a hidden host's) has nothing to show.
            auto size = self->owner->bounds().size();
            if (size.width >= 1 && size.height >= 1)
                self->owner->refreshSnapshot();
            if (self->didFinish)
                self->didFinish(id);
            break;
        }
        default:
            break;
        }
    }

    // Returning TRUE marks the failure as handled and stops further handlers of the signal.
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer data)
    {
        auto* self = static_cast<Engine*>(data);
        auto keep = self->owner->shared_from_this();
        // Set even when the load was already settled, so the finish that follows is ignored in
        // every case.
        self->failedAwaitingFinish = true;
        if (self->currentSettled)
            return TRUE;
        self->currentSettled = true;
        bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        // A cancellation while a newer request waits means the current load was replaced; it is
        // reported as superseded and the queued one claims the next start.
        if (cancelled && !self->requested.empty()) {
            self->settleSuperseded(self->current);
            return TRUE;
        }
        // Trace: loads 1 and 2 are asked for in turn; asking for 2 reported 1 as superseded and
        // left the queue [2]; the start seen belonged to 1 but popped 2 into current; now its
        // cancel arrives with the queue empty and 2 + 1 equal to nextNavigation 3, so 2 is put
        // back and current becomes 0.
        if (cancelled && self->current && self->requested.empty() && self->current + 1 == self->nextNavigation) {
            // Our newest load is cancelled only by a newer one: the start just seen was a
            // superseded load's, whose notice was already sent. The newest one starts next.
            self->requested.push_back(self->current);
            self->current = 0;
            return TRUE;
        }
        // Any other failure is reported for current, which may be 0: a cancel keeps
        // kURLErrorCancelled, and other errors get kURLErrorUnknown with the failing URI added to
        // the message.
        NavigationFailure failure;
        failure.navigation = self->current;
        if (cancelled)
            failure.error = Error(kURLErrorDomain, kURLErrorCancelled, error->message);
        else
            failure.error = Error(kURLErrorDomain, kURLErrorUnknown, std::string(error->message) + " (" + (failingURI ? failingURI : "") + ")");
        if (self->didFail)
            self->didFail(failure);
        return TRUE;
    }

    static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto* self = static_cast<Engine*>(data);
        auto keep = self->owner->shared_from_this();
        writeLog(LogLevel::Warning, std::string("WebView: the web process ended (")
                + (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "terminated") + ")");
        // The load that ran, if any, fails; loads asked for and not started are gone too.
        std::vector<NavigationID> lost;
        // current is reported only when it is ours and still unsettled; every queued id is
        // reported after it, in order.
        if (!self->currentSettled && self->current)
            lost.push_back(self->current);
        lost.insert(lost.end(), self->requested.begin(), self->requested.end());
        self->requested.clear();
        // Marking the state settled makes any later finish for the lost load do nothing.
        self->currentSettled = true;
        self->failedAwaitingFinish = false;
        for (NavigationID id : lost) {
            if (self->didFail)
                self->didFail({ id, Error(kWebKitErrorDomain, kWebContentProcessTerminated, "The web process ended during the load"), false });
        }
        if (self->didTerminate)
            self->didTerminate();
    }

    // Answers every page dialog without showing anything: alerts are logged, confirms answer
    // false, prompts answer null, and before-unload confirms answer true so leaving the page goes
    // ahead. Returning TRUE marks the dialog handled.
    static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
    {
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            writeLog(LogLevel::Info, std::string("WebView: alert: ") + webkit_script_dialog_get_message(dialog));
            break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // Not setting a text answers null, as a cancelled prompt does.
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        }
        return TRUE;
    }

    // Owned by its signal connection: handlerRecordFree deletes it when the connection is removed.
    // It holds the name, not the function, so the callback always finds the function currently in
    // handlers.
    struct HandlerRecord {
        Engine* engine;
        std::string name;
    };
    static void handlerRecordFree(gpointer data, GClosure*) { delete static_cast<HandlerRecord*>(data); }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* record = static_cast<HandlerRecord*>(data);
        auto* engine = record->engine;
        auto found = engine->handlers.find(record->name);
        // A message for a name that was removed, or whose function is empty, is dropped.
        if (found == engine->handlers.end() || !found->second.handler)
            return;
        auto keep = engine->owner->shared_from_this();
        // Copied: the handler may remove itself.
        auto handler = found->second.handler;
        ScriptMessage message;
        message.name = record->name;
        // A body that cannot be converted still reaches the handler, with error set, a default
        // body and whatever text the engine gave.
        auto converted = convert(webkit_javascript_result_get_js_value(result), kMaxMessageBytes, kMaxMessageDepth);
        message.body = std::move(converted.value);
        message.json = std::move(converted.json);
        message.error = std::move(converted.error);
        // mainFrameURL is the view's URI when the message is delivered, which can differ from the
        // page that sent it if a load has since begun.
        if (const char* uri = webkit_web_view_get_uri(engine->view))
            message.mainFrameURL = uri;
        handler(message);
    }

    // Returning TRUE stops the context menu from appearing.
    static gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }
};

WebView::WebView() : m_engine(std::make_unique<Engine>()) { }

// The WebView is registered in views and given a cancellable even without a display, so the
// process-wide calls still reach it; its calls then answer with errors or false.
std::shared_ptr<WebView> WebView::make(Rect frame)
{
    NV_ASSERT_MAIN_THREAD();
    startEngine();
    std::shared_ptr<WebView> webView(new WebView());
    webView->setFrame(frame);
    auto& engine = *webView->m_engine;
    engine.owner = webView.get();
    engine.cancellable.reset(g_cancellable_new());
    process().views.insert(webView.get());
    if (!process().display)
        return webView;

    engine.content.reset(webkit_user_content_manager_new());
    GOwned<WebKitSettings> settings(webkit_settings_new());
    // Scripts run, file URLs reach neither other files nor other origins, developer tools and
    // console output are off, and rendering is in software only.
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The settings and content manager are passed as construct properties; the local settings
    // reference is dropped when make returns.
    engine.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", process().context,
        "settings", settings.get(),
        "user-content-manager", engine.content.get(),
        nullptr));

    // The page renders into an off-screen window that holds the view widget once it is added.
    engine.window.reset(gtk_offscreen_window_new());
    gtk_container_add(GTK_CONTAINER(engine.window.get()), GTK_WIDGET(engine.view));
    auto size = webView->bounds().size();
    // Sizes are rounded and kept at least 1: bounds of 320.4 by 0 give a 320 by 1 widget.
    int width = std::max(1, int(std::lround(size.width)));
    int height = std::max(1, int(std::lround(size.height)));
    gtk_widget_set_size_request(GTK_WIDGET(engine.view), width, height);
    gtk_window_resize(GTK_WINDOW(engine.window.get()), width, height);
    // Shown, though never on a screen: a hidden page throttles timers and stops frames.
    gtk_widget_show_all(engine.window.get());

    // Each signal gets this Engine as data; the Engine lives inside the WebView until the WebView
    // is destroyed.
    g_signal_connect(engine.view, "load-changed", G_CALLBACK(Engine::loadChanged), &engine);
    g_signal_connect(engine.view, "load-failed", G_CALLBACK(Engine::loadFailed), &engine);
    g_signal_connect(engine.view, "web-process-terminated", G_CALLBACK(Engine::processTerminated), &engine);
    g_signal_connect(engine.view, "script-dialog", G_CALLBACK(Engine::scriptDialog), &engine);
    g_signal_connect(engine.view, "context-menu", G_CALLBACK(Engine::contextMenu), &engine);
    return webView;
}

WebView::~WebView()
{
    // Leaving views first means a later refreshVisibleSnapshots does not find this view while its
    // Engine is being torn down.
    process().views.erase(this);
    m_engine.reset();
}

NavigationID WebView::loadHTMLString(const std::string& html, const std::string& baseURL)
{
    NV_ASSERT_MAIN_THREAD();
    // An id is taken even without a display, so each call returns a distinct id; the failure then
    // arrives on the main queue after this returns, and only while the view still exists.
    NavigationID id = m_engine->nextNavigation++;
    if (!m_engine->view) {
        core::mainQueue()->async([weak = weak_from_this(), id] {
            auto self = std::static_pointer_cast<WebView>(weak.lock());
            if (self && self->m_engine->didFail)
                self->m_engine->didFail({ id, noDisplayError(), false });
        });
        return id;
    }
    // Loads asked for and not started yet never start: the engine runs only the newest.
    for (NavigationID older : m_engine->requested) {
        core::mainQueue()->async([weak = weak_from_this(), older] {
            if (auto self = std::static_pointer_cast<WebView>(weak.lock()))
                self->m_engine->settleSuperseded(older);
        });
    }
    m_engine->requested.clear();
    m_engine->requested.push_back(id);
    // An empty base URL is passed as null.
    webkit_web_view_load_html(m_engine->view, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
    return id;
}

std::string WebView::url() const
{
    // Empty without an engine view, and also when the engine has no URI yet.
    if (!m_engine->view)
        return {};
    const char* uri = webkit_web_view_get_uri(m_engine->view);
    return uri ? uri : "";
}

bool WebView::isLoading() const { return m_engine->view && webkit_web_view_is_loading(m_engine->view); }

namespace {

// Carries the completion through the C callback's data pointer; the callback takes it into a
// unique_ptr so it is freed on every path.
struct EvaluationCall {
    WebView::EvaluationCompletion completion;
};

}

void WebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion)
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_engine->view) {
        if (completion)
            core::mainQueue()->async([completion = std::move(completion)] { completion(noDisplayError()); });
        return;
    }
    auto* call = new EvaluationCall { std::move(completion) };
    // The script runs with no world name and no source URI, and is cancelled along with the view's
    // other calls.
    webkit_web_view_evaluate_javascript(m_engine->view, script.data(), gssize(script.size()), nullptr, nullptr, m_engine->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<EvaluationCall> call(static_cast<EvaluationCall*>(data));
            g_autoptr(GError) error = nullptr;
            // The result is collected before the completion is checked, so the value and error are
            // released even when there is no completion.
            GOwned<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            if (!call->completion)
                return;
            if (error) {
                // Errors map as follows: a thrown exception becomes kJavaScriptExceptionOccurred,
                // a cancellation means the view was destroyed, an invalid result becomes an empty
                // Value reported as success, and anything else is reported as unknown.
                auto answer = [&error]() -> core::Result<Value> {
                    if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED))
                        return Error(kWebKitErrorDomain, kJavaScriptExceptionOccurred, error->message);
                    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                        return destroyedError();
                    if (!g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT))
                        return Error(kWebKitErrorDomain, kURLErrorUnknown, error->message);
                    return Value();
                }();
                call->completion(std::move(answer));
                return;
            }
            // Results have no byte limit and only a depth limit; only a too-deep result becomes an
            // error, so any NotJSON error passes on a default Value as a success.
            auto converted = convert(value.get(), SIZE_MAX, kMaxResultDepth);
            value.reset();
            // A value the engine returned but JSON cannot hold (a function) is no result.
            core::Result<Value> answer = converted.error && converted.error->code == kWebViewErrorMessageTooLarge
                ? core::Result<Value>(*converted.error)
                : core::Result<Value>(converted.value);
            call->completion(std::move(answer));
        },
        call);
}

// Replacing a known name keeps its signal connection, because onScriptMessage looks the function
// up by name. The detailed signal name delivers only this name's messages. Without a content
// manager the entry is stored but never receives anything.
void WebView::addScriptMessageHandler(const std::string& name, MessageHandler handler)
{
    NV_ASSERT_MAIN_THREAD();
    auto found = m_engine->handlers.find(name);
    if (found != m_engine->handlers.end()) {
        found->second.handler = std::move(handler);
        return;
    }
    Engine::Handler entry { std::move(handler), 0 };
    if (m_engine->content) {
        std::string detailed = "script-message-received::" + name;
        entry.signal = g_signal_connect_data(m_engine->content.get(), detailed.c_str(), G_CALLBACK(Engine::onScriptMessage),
            new Engine::HandlerRecord { m_engine.get(), name }, Engine::handlerRecordFree, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler(m_engine->content.get(), name.c_str());
    }
    m_engine->handlers.emplace(name, std::move(entry));
}

void WebView::removeScriptMessageHandler(const std::string& name)
{
    NV_ASSERT_MAIN_THREAD();
    auto found = m_engine->handlers.find(name);
    if (found == m_engine->handlers.end())
        return;
    // Moved out first: dropping the handler may drop what owns this view.
    auto entry = std::move(found->second);
    m_engine->handlers.erase(found);
    // Unregistering and disconnecting both happen only when a content manager exists;
    // disconnecting frees the connection's HandlerRecord.
    if (m_engine->content) {
        webkit_user_content_manager_unregister_script_message_handler(m_engine->content.get(), name.c_str());
        if (entry.signal)
            g_signal_handler_disconnect(m_engine->content.get(), entry.signal);
    }
}

void WebView::addUserScript(const std::string& source, UserScriptInjectionTime time, bool forMainFrameOnly)
{
    NV_ASSERT_MAIN_THREAD();
    // Without a display the script is dropped silently.
    if (!m_engine->content)
        return;
    // The top-frame-only flag and the injection time map directly onto WebKit's options; the local
    // reference is dropped when this returns.
    WebKitOwnedUserScript script(webkit_user_script_new(source.c_str(),
        forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        time == UserScriptInjectionTime::AtDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr));
    webkit_user_content_manager_add_script(m_engine->content.get(), script.get());
}

void WebView::removeAllUserScripts()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_engine->content)
        webkit_user_content_manager_remove_all_scripts(m_engine->content.get());
}

// Each setter replaces its callback; an empty one is allowed, because every call site checks
// before calling.
void WebView::setDidFinishNavigation(std::function<void(NavigationID)> callback) { m_engine->didFinish = std::move(callback); }
void WebView::setDidFailNavigation(std::function<void(const NavigationFailure&)> callback) { m_engine->didFail = std::move(callback); }
void WebView::setWebContentProcessDidTerminate(std::function<void()> callback) { m_engine->didTerminate = std::move(callback); }

namespace {

// A weak pointer, so a snapshot that lands after the view is gone does nothing.
struct SnapshotCall {
    std::weak_ptr<ui::View> view;
};

}

// Requests are merged: the completion joins the waiters, and while one snapshot is in flight no
// second one starts, so a waiter added late gets the result of the earlier request. Without an
// engine view the completion gets false on the main queue.
void WebView::refreshSnapshot(std::function<void(bool)> completion)
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_engine->view) {
        if (completion)
            core::mainQueue()->async([completion = std::move(completion)] { completion(false); });
        return;
    }
    if (completion)
        m_engine->snapshotWaiters.push_back(std::move(completion));
    if (m_engine->snapshotInFlight)
        return;
    m_engine->snapshotInFlight = true;
    auto* call = new SnapshotCall { weak_from_this() };
    // Only the visible region is captured, at the view's own size.
    webkit_web_view_get_snapshot(m_engine->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, m_engine->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
            g_autoptr(GError) error = nullptr;
            CairoOwnedSurface surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
            auto self = std::static_pointer_cast<WebView>(call->view.lock());
            // If the view is gone, its waiters are destroyed with its Engine and never called.
            if (!self)
                return;
            auto& engine = *self->m_engine;
            // Cleared before the waiters run, so a waiter can start a new refresh.
            engine.snapshotInFlight = false;
            bool ok = surface != nullptr;
            if (error)
                writeLog(LogLevel::Warning, std::string("WebView: no snapshot: ") + error->message);
            if (surface) {
                // The engine renders at the window's scale but does not say so.
                int scale = engine.view ? gtk_widget_get_scale_factor(GTK_WIDGET(engine.view)) : 1;
                cairo_surface_set_device_scale(surface.get(), scale, scale);
                engine.snapshot = std::move(surface);
            }
            // The list is moved out before the calls, so refreshes started by a waiter collect
            // into a fresh list.
            auto waiters = std::move(engine.snapshotWaiters);
            engine.snapshotWaiters.clear();
            for (auto& waiter : waiters)
                waiter(ok);
        },
        call);
}

// Null until the first snapshot succeeds; a failed refresh keeps the previous one.
cairo_surface_t* WebView::snapshot() const { return m_engine->snapshot.get(); }

void WebView::refreshVisibleSnapshots(std::function<void()> completion)
{
    NV_ASSERT_MAIN_THREAD();
    std::vector<std::shared_ptr<WebView>> visible;
    // A view counts as visible when its window is visible and the view itself is not hidden;
    // hidden ancestors between them are not checked.
    for (WebView* view : process().views) {
        auto window = view->window();
        if (window && window->isVisible() && !view->isHidden())
            visible.push_back(std::static_pointer_cast<WebView>(view->shared_from_this()));
    }
    // With no visible views the completion runs at once, before this returns.
    if (visible.empty()) {
        completion();
        return;
    }
    // The shared counter runs the completion once, after the last view's callback, whether or not
    // each snapshot succeeded.
    auto left = std::make_shared<size_t>(visible.size());
    auto done = std::make_shared<std::function<void()>>(std::move(completion));
    for (auto& view : visible) {
        view->refreshSnapshot([left, done](bool) {
            if (--*left == 0)
                (*done)();
        });
    }
}

bool WebView::waitForVisibleSnapshots(std::chrono::milliseconds timeout)
{
    NV_ASSERT_MAIN_THREAD();
    // finished is shared so a completion that comes after the timeout still writes to live memory.
    auto finished = std::make_shared<bool>(false);
    refreshVisibleSnapshots([finished] { *finished = true; });
    // Runs the main loop until every visible snapshot is back or the timeout passes, and returns
    // what runUntil returns.
    return core::MainRunLoop::runUntil([&] { return *finished; }, timeout);
}

// The point is in the web view's own coordinates, measured from its bounds origin. It sends a
// pointer move, then a button-1 press and release, straight to the widget.
void WebView::clickAt(ui::Point point)
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_engine->view)
        return;
    GtkWidget* widget = GTK_WIDGET(m_engine->view);
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    // The widget has no GdkWindow until it is realised; before that nothing is sent.
    if (!gdkWindow)
        return;
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    auto send = [&](GdkEventType type) {
        GdkOwnedEvent owned(gdk_event_new(type));
        GdkEvent* event = owned.get();
        if (type == GDK_MOTION_NOTIFY) {
            // Each event takes its own reference to the window, which freeing the event releases.
            event->motion.window = GDK_WINDOW(g_object_ref(gdkWindow));
            event->motion.send_event = TRUE;
            event->motion.time = GDK_CURRENT_TIME;
            event->motion.x = point.x;
            event->motion.y = point.y;
            event->motion.x_root = point.x;
            event->motion.y_root = point.y;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(gdkWindow));
            event->button.send_event = TRUE;
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = point.x;
            event->button.y = point.y;
            event->button.x_root = point.x;
            event->button.y_root = point.y;
            event->button.button = 1;
            // The release carries the button-1 mask because the button is held until that event.
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        }
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
    };
    send(GDK_MOTION_NOTIFY);
    send(GDK_BUTTON_PRESS);
    send(GDK_BUTTON_RELEASE);
}

void WebView::terminateWebProcess()
{
    NV_ASSERT_MAIN_THREAD();
    // The engine then reports the end through processTerminated, which fails the loads in
    // progress.
    if (m_engine->view)
        webkit_web_view_terminate_web_process(m_engine->view);
}

// False before the first make(), because startEngine only runs there.
bool WebView::hasDisplay() { return process().display; }

void WebView::draw(cairo_t* cr, Rect bounds)
{
    // Nothing is drawn before the first snapshot arrives.
    cairo_surface_t* surface = m_engine->snapshot.get();
    if (!surface)
        return;
    cairo_save(cr);
    // Painting is clipped to the requested rect, and the snapshot is placed at the bounds origin,
    // in points thanks to its device scale.
    cairo_rectangle(cr, bounds.x, bounds.y, bounds.width, bounds.height);
    cairo_clip(cr);
    auto origin = this->bounds().origin();
    cairo_set_source_surface(cr, surface, origin.x, origin.y);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Only a lifted touch acts; the other phases are ignored.
void WebView::touchesBegan(const ui::TouchSet&, const ui::Event&) { }
void WebView::touchesMoved(const ui::TouchSet&, const ui::Event&) { }
void WebView::touchesCancelled(const ui::TouchSet&, const ui::Event&) { }

// Each touch that ends inside the view becomes one full click. Example: bounds origin (0, 100) and
// a touch at (50, 150) in this view give a click at (50, 50).
void WebView::touchesEnded(const ui::TouchSet& touches, const ui::Event&)
{
    for (auto& touch : touches) {
        auto point = touch->locationInView(this);
        if (pointInside(point)) {
            auto origin = bounds().origin();
            clickAt({ point.x - origin.x, point.y - origin.y });
        }
    }
}

// The widget and its window follow the rounded bounds, at least 1 by 1; without a window, which is
// the case without a display, nothing changes.
void WebView::didChangeSize(ui::Size)
{
    if (!m_engine->window)
        return;
    auto size = bounds().size();
    int width = std::max(1, int(std::lround(size.width)));
    int height = std::max(1, int(std::lround(size.height)));
    gtk_widget_set_size_request(GTK_WIDGET(m_engine->view), width, height);
    gtk_window_resize(GTK_WINDOW(m_engine->window.get()), width, height);
}

void WebView::didMoveToWindow() { }

}
