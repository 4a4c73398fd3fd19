// The floor for the engagement SDK's cold start: a bare WebKitGTK program that does what the
// SDK's first load does (one web context with its data under a home folder, a shown
// offscreen window, the "QONative" message handler, the engagement script as a user script
// at document start in every frame, the loader page with its file URL as base, then the
// initialize call) and nothing else. Prints the milliseconds from main() to the answer of
// initialize, and to the first page message if one came.
//
//   web_cold_start_bare [--resources FOLDER] [--home FOLDER] [RESOURCE_FOLDER] [HOME]
// RESOURCE_FOLDER holds zorv_index.html and nuvarel-qo-sdk.min.js (by default
// QoSDKResources.bundle beside this program); HOME defaults to a fresh temporary folder.

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace bench;

Clock::time_point g_start;
double g_firstMessageMs = -1;

double elapsedMs() { return millisecondsSince(g_start); }

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer)
{
    if (g_firstMessageMs < 0)
        g_firstMessageMs = elapsedMs();
}

void onInitialized(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    double ms = elapsedMs();
    if (error) {
        std::fprintf(stderr, "initialize failed: %s\n", error->message);
        std::exit(1);
    }
    if (value)
        g_object_unref(value);
    std::printf("initialized_ms %.1f\n", ms);
    if (g_firstMessageMs >= 0)
        std::printf("first_message_ms %.1f\n", g_firstMessageMs);
    std::fflush(stdout);
    std::_Exit(0);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    static const char initialize[] = "NuvarelQO.initialize({\"tag\":\"bench\", \"debug\" : false, \"debugStreamURL\":\"\" });";
    webkit_web_view_evaluate_javascript(view, initialize, -1, nullptr, nullptr, nullptr, onInitialized, nullptr);
}

}

int main(int argc, char** argv)
{
    g_start = Clock::now();
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    std::string resourcesGiven, homeGiven;
    auto setResources = [&](std::string_view value) { return !(resourcesGiven = value).empty(); };
    auto setHome = [&](std::string_view value) { return !(homeGiven = value).empty(); };
    CommandLine("web_cold_start_bare", "A bare WebKitGTK program's first load of the engagement page, timed from main() (needs a display).")
        .value("--resources", "FOLDER", setResources, "holds zorv_index.html and nuvarel-qo-sdk.min.js (QoSDKResources.bundle beside this program)")
        .value("--home", "FOLDER", setHome, "the web data's home (a fresh temporary folder)")
        .positional("RESOURCE_FOLDER", setResources, "the same as --resources")
        .positional("HOME", setHome, "the same as --home")
        .parse(argc, argv);
    cleanUpOnSignals();
    std::filesystem::path resources = !resourcesGiven.empty() ? std::filesystem::path(resourcesGiven)
                                                              : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "QoSDKResources.bundle";
    std::filesystem::path home;
    if (!homeGiven.empty()) {
        home = homeGiven;
    } else {
        home = makeTemporaryFolder("nv-bare");
        if (home.empty())
            return 2;
    }
    std::string page = readText(resources / "zorv_index.html");
    std::string script = readText(resources / "nuvarel-qo-sdk.min.js");
    if (page.empty() || script.empty()) {
        std::fprintf(stderr, "no loader page or script in %s\n", resources.c_str());
        return 2;
    }

    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
        return 2;
    }
    std::string data = (home / "Library/WebKit").string();
    std::string cache = (home / "Library/Caches/WebKit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::QONative", G_CALLBACK(onMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "QONative");
    WebKitUserScript* userScript = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);

    char* base = g_filename_to_uri((resources / "zorv_index.html").c_str(), nullptr, nullptr);
    webkit_web_view_load_html(view, page.c_str(), base);
    g_free(base);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        std::fprintf(stderr, "no load in 60 s\n");
        std::_Exit(1);
    }, nullptr);
    g_main_loop_run(loop);
    return 1;
}
