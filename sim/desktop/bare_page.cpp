// bare_page: one GTK window holding one WebKitGTK view that shows one page, and nothing else:
// no page glue, no scripts, no messages, no timers. What it costs to keep a page shown is the
// floor against which the desktop application's idle cost is measured.
//   bare_page <page file or URL> [width height] [--evaluate MS SCRIPT_FILE [--hidden]]
// With --evaluate, once loaded it evaluates the file's script every MS milliseconds, as the
// application's host evaluates the engine's state, asking for no result: what WebKit itself
// costs per evaluation, apart from everything the application does around it. --hidden hides
// the window once loaded.
// Prints "window <id>" once the window is mapped and "loaded" once the page has finished
// loading; ends when its window is closed or on SIGTERM.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/tool_help.h"

namespace {

struct Evaluations {
    int everyMs = 0;
    std::string script;
    bool hidden = false;
    GtkWidget* window = nullptr;
    bool started = false;
};

gboolean evaluateOnce(gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    auto* evaluations = static_cast<Evaluations*>(g_object_get_data(G_OBJECT(view), "evaluations"));
    webkit_web_view_evaluate_javascript(view, evaluations->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return G_SOURCE_CONTINUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto* evaluations = static_cast<Evaluations*>(data);
    if (evaluations->everyMs > 0 && !evaluations->started) {
        evaluations->started = true;
        if (evaluations->hidden)
            gtk_widget_hide(evaluations->window);
        g_timeout_add(static_cast<guint>(evaluations->everyMs), &evaluateOnce, view);
    }
    std::printf("loaded\n");
    std::fflush(stdout);
}

void onMapped(GtkWidget* widget, GdkEvent*, gpointer) {
    std::printf("window %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(widget))));
    std::fflush(stdout);
}

std::string pageUri(const char* argument) {
    if (g_uri_parse_scheme(argument) != nullptr)
        return argument;
    GFile* file = g_file_new_for_commandline_arg(argument);
    char* uri = g_file_get_uri(file);
    std::string text = uri;
    g_free(uri);
    g_object_unref(file);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: bare_page <page file or URL> [width height] [--evaluate MS SCRIPT_FILE [--hidden]]\n"
                              "  One GTK window with one WebKitGTK view showing the page, on $DISPLAY; with --evaluate the\n"
                              "  script is evaluated every MS milliseconds once loaded (--hidden hides the window then).\n"
                              "  Prints \"window <id>\" and \"loaded\"; ends when the window closes or on SIGTERM.\n")) {
        return 0;
    }
    gtk_init(&argc, &argv);
    static Evaluations evaluations;
    int positional = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--evaluate") != 0)
            continue;
        positional = i;
        if (i + 2 >= argc) {
            positional = -1;
            break;
        }
        evaluations.everyMs = std::atoi(argv[i + 1]);
        gchar* text = nullptr;
        if (evaluations.everyMs <= 0 || !g_file_get_contents(argv[i + 2], &text, nullptr, nullptr)) {
            std::fprintf(stderr, "bare_page: --evaluate needs a period in ms and a readable script file\n");
            return 64;
        }
        evaluations.script = text;
        g_free(text);
        evaluations.hidden = i + 3 < argc && std::strcmp(argv[i + 3], "--hidden") == 0;
        if (i + 3 + (evaluations.hidden ? 1 : 0) != argc)
            positional = -1;
        break;
    }
    if (positional != 2 && positional != 4) {
        std::fprintf(stderr, "usage: bare_page <page file or URL> [width height] [--evaluate MS SCRIPT_FILE [--hidden]]\n");
        return 64;
    }
    const int width = positional == 4 ? std::atoi(argv[2]) : 1024;
    const int height = positional == 4 ? std::atoi(argv[3]) : 700;
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "bare_page: width and height must be positive\n");
        return 64;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare page");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // Software rendering, as the application's web view host draws on this machine, so the two
    // differ only in what the application adds.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    evaluations.window = window;
    g_object_set_data(G_OBJECT(view), "evaluations", &evaluations);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &evaluations);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, pageUri(argv[1]).c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
