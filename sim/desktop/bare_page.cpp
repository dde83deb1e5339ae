// bare_page: one GTK window holding one WebKitGTK view that shows one page, and nothing else:
// no page glue, no scripts, no messages, no timers. What it costs to keep a page shown is the
// floor against which the desktop application's idle cost is measured.
//   bare_page <page file or URL> [width height]
// Prints "window <id>" once the window is mapped and "loaded" once the page has finished
// loading; ends when its window is closed or on SIGTERM.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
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
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: bare_page <page file or URL> [width height]\n");
        return 64;
    }
    gtk_init(&argc, &argv);
    const int width = argc == 4 ? std::atoi(argv[2]) : 1024;
    const int height = argc == 4 ? std::atoi(argv[3]) : 700;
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
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, pageUri(argv[1]).c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
