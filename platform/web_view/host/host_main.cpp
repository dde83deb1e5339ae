// kova-webview-host: the browser process behind the application's web view. It shows one
// WebKit view in a plug embedded into the application's window, serves the "juce" scheme
// from the application's resource provider, and carries navigations, script messages and
// evaluations over the socket it was given.
//
//   kova-webview-host --socket-fd <n> --embed <x window id>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host_channel.h"
#include "json_text.h"
#include "page_glue.h"
#include "test_control.h"
#include "web_host.h"

namespace kova::web::host {
namespace {

constexpr const char* kScheme = "juce";
constexpr const char* kRoot = "juce://juce.backend/";

// 32 random hex digits, or empty when the system has no randomness to give.
std::string randomToken() {
    unsigned char bytes[16];
    // A short read counts as a failure too, so a token is either complete or empty.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return {};
    std::string token;
    for (unsigned char byte : bytes) {
        constexpr const char* kDigits = "0123456789abcdef";
        // High half first: the byte 0x3f becomes "3" and then "f".
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xfu];
    }
    return token;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && g_ascii_strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// Builds only the parser's context and the channel. Nothing is read from the socket, and no view
// or plug exists, until start() runs. When the channel closes, the main loop is ended, and with it
// the process.
WebHost::WebHost(int socketFd, unsigned long embedWindow) : embedWindow_(embedWindow) {
    // WebKit reads its inspector setting when it starts up.
    applyBrowserArguments();
    // WebKit must set up its main thread before any JavaScriptCore context exists, or its
    // views never start a load; making any WebKit object does that.
    g_object_unref(webkit_website_data_manager_new_ephemeral());
    jsonContext_ = jsc_context_new();
    channel_ = std::make_unique<HostChannel>(
        socketFd, [this](const std::string& json, std::deque<int>& fds) { onMessage(json, fds); },
        [] { gtk_main_quit(); });
}

// Requests and decisions still waiting for the application's answer each hold a reference taken
// when they were stored; those never answered are released here.
WebHost::~WebHost() {
    for (auto& [id, request] : pendingResources_)
        g_object_unref(request);
    for (auto& [id, decision] : pendingDecisions_)
        g_object_unref(decision);
    g_object_unref(jsonContext_);
}

// Sets everything up in dependency order: the init message, the web context with its scheme, the
// scripts, the view, the plug, and last the "ready" message. The first message has to be a valid
// "init"; otherwise, or when no token can be made, it returns false and main exits with 4.
bool WebHost::start() {
    std::string initText;
    if (!channel_->readBlocking(initText))
        return false;
    JsonObject init(jsonContext_, initText);
    if (!init.valid() || init.string("type").value_or("") != "init")
        return false;

    const std::string dataFolder = init.string("dataFolder").value_or("");
    WebKitWebsiteDataManager* data = nullptr;
    // With a folder, site data is kept there and the cache in its "Cache" subfolder; without one,
    // nothing is kept on disk.
    if (!dataFolder.empty()) {
        const std::string cache = dataFolder + "/Cache";
        data = webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, kScheme, &WebHost::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure, so that an https page including this scheme is not treated as mixing content; CORS
    // enabled, so that cross-origin requests to it are possible at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    messageToken_ = randomToken();
    // The token must not be empty: onScriptMessage compares a message's beginning with it, and an
    // empty prefix would match every message from any frame.
    if (messageToken_.empty())
        return false;
    content_ = webkit_user_content_manager_new();
    // Scripts run at document start, before the page's own. The manager keeps its own reference,
    // so ours is dropped at once.
    auto addScript = [this](const std::string& source, WebKitUserContentInjectedFrames frames) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    // The natives are the application page's alone: frames inside it get no glue.
    addScript(pageGlueScript(init.json("functions"), messageToken_), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    // Unlike the glue, these go into frames inside the page as well. They are added after the
    // glue, in the order the application listed them.
    for (const std::string& script : init.strings("scripts"))
        addScript(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content_, "script-message-received::__JUCE__backend", G_CALLBACK(&WebHost::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, "__JUCE__backend");

    // Both properties can be set only at construction, so the context and the content manager must
    // be complete enough to hand over here.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // No GPU here: software rendering, as on a machine without one.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (inspectorRequested_)
        webkit_settings_set_enable_developer_extras(settings, TRUE);

    // Opaque black stays in force when the colour is missing or is not eight characters long.
    GdkRGBA background{0, 0, 0, 1};
    if (auto colour = init.string("background"); colour && colour->size() == 8) {
        // The text is alpha, red, green, blue. For "ff204060" the shift by 16 gives 0x20, so red
        // is 32/255, about 0.13; green is 64/255, blue 96/255, and the shift by 24 gives alpha 1.
        const unsigned long argb = std::strtoul(colour->c_str(), nullptr, 16);
        auto channel = [argb](int shift) { return static_cast<double>((argb >> shift) & 0xffu) / 255.0; };
        background = {channel(16), channel(8), channel(0), channel(24)};
    }
    webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebHost::onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebHost::onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebHost::onLoadFailed), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(&WebHost::onResourceLoadStarted), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebHost::onWebProcessTerminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(&WebHost::onResponsiveChanged), this);

    plug_ = gtk_plug_new(static_cast<Window>(embedWindow_));
    gtk_container_add(GTK_CONTAINER(plug_), GTK_WIDGET(view_));
    // Connected before gtk_widget_show_all, which realizes the plug; connected later, the handler
    // would miss the signal and the windows would go without their class.
    g_signal_connect(plug_, "realize", G_CALLBACK(&WebHost::onPlugRealized), this);
    g_signal_connect(plug_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(plug_);

    // Stays null unless the variable holds a non-empty path, so each use of testControl_ checks it
    // first.
    if (const char* controlPath = std::getenv("KOVA_WEBVIEW_TEST_CONTROL"); controlPath != nullptr && *controlPath)
        testControl_ = std::make_unique<TestControl>(*this, controlPath);

    // Sent last because the application answers it with the component's bounds, and handling those
    // needs plug_.
    channel_->send("{\"type\":\"ready\"}");
    return true;
}

// Takes over the one WebView2 argument that has a counterpart here, the debugging port, and names
// every other one on stderr. It must run before the first WebKit object is made.
void WebHost::applyBrowserArguments() {
    const char* arguments = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    if (arguments == nullptr || *arguments == 0)
        return;
    gchar** words = g_strsplit_set(arguments, " \t", -1);
    for (gchar** word = words; *word != nullptr; ++word) {
        // Two separators in a row yield an empty word, which is no argument.
        if (**word == 0)
            continue;
        constexpr const char* kPort = "--remote-debugging-port=";
        // For "--remote-debugging-port=9222" the pointer is moved past the prefix, leaving "9222"
        // to follow the loopback address and its colon.
        if (g_str_has_prefix(*word, kPort)) {
            // WebKit's own inspector protocol, on loopback only.
            const std::string address = std::string("127.0.0.1:") + (*word + std::strlen(kPort));
            g_setenv("WEBKIT_INSPECTOR_SERVER", address.c_str(), TRUE);
            // start() reads this to enable the developer extras, without which the view offers
            // itself to no inspector.
            inspectorRequested_ = true;
            std::fprintf(stderr, "kova-webview-host: inspector server on %s\n", address.c_str());
        } else {
            std::fprintf(stderr, "kova-webview-host: browser argument not applied: %s\n", *word);
        }
    }
    g_strfreev(words);
}

void WebHost::onPlugRealized(GtkWidget* widget, gpointer self) {
    // The window the application's frame code looks for among its children: the plug, and
    // the embedder's window that holds it, which is the direct child of the application's.
    GdkWindow* window = gtk_widget_get_window(widget);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
    XClassHint hint;
    // The casts only satisfy the struct's non-const fields; XSetClassHint does not write to the
    // strings.
    hint.res_name = const_cast<char*>("kova-webview-host");
    hint.res_class = const_cast<char*>("Chrome_WidgetWin_1");
    XSetClassHint(display, GDK_WINDOW_XID(window), &hint);
    XSetClassHint(display, static_cast<Window>(static_cast<WebHost*>(self)->embedWindow_), &hint);
}

void WebHost::showPlug() {
    gtk_widget_show(plug_);
    // The plug unmaps itself when hidden, but its embedder maps it only when it sees the
    // mapped flag change, and it reads the flag late: a flag that went off and on again
    // before it looked reads as no change, and the plug would stay unmapped. Mapping it
    // here agrees with the flag either way.
    if (GdkWindow* window = gtk_widget_get_window(plug_)) {
        XMapWindow(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window));
        // XMapWindow only queues its request; the flush sends it now instead of with some later X
        // traffic.
        XFlush(GDK_WINDOW_XDISPLAY(window));
    }
}

std::string WebHost::currentUri() const {
    // Null until something has been loaded. It becomes an empty string, which callers take as no
    // page shown and which never matches the application's origin.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
}

// Judges the document in the main frame, not the frame a message came from; telling frames apart
// is the token's job in onScriptMessage.
bool WebHost::onAppOrigin() const {
    return startsWithNoCase(currentUri(), kRoot);
}

void WebHost::send(const std::string& json) {
    channel_->send(json);
}

// The application passes this text to pageLoadHadNetworkError and ignores the result, so no id is
// sent and no "errorPage" answer comes back, unlike for a failed load.
void WebHost::reportProcessFailed(const std::string& text) {
    send("{\"type\":\"processFailed\",\"text\":" + quote(text) + "}");
}

// ---- resources ----

void WebHost::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = std::string(kRoot).substr(0, std::strlen(kRoot) - 1);
    if (!startsWithNoCase(uri, origin)) {
        host->finishResource(request, false, "", nullptr);
        return;
    }
    // The provider sees the path with its query, as the browser asked for it.
    std::string path = uri.substr(origin.size());
    if (const auto hash = path.find('#'); hash != std::string::npos)
        path.erase(hash);
    const std::int64_t id = ++host->nextId_;
    // WebKit waits while the application looks the resource up; the added reference keeps the
    // request alive until onResource finds it by id. Ids come from one counter shared with
    // decisions and failed loads, so they never coincide between those maps.
    host->pendingResources_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    host->send("{\"type\":\"resourceRequest\",\"id\":" + std::to_string(id) + ",\"path\":" + quote(path) + "}");
}

void WebHost::finishResource(WebKitURISchemeRequest* request, bool found, const std::string& mime, GBytes* body) {
    // Takes a reference of its own, leaving the caller's untouched. No body becomes zero bytes,
    // since the response needs a stream either way.
    GBytes* bytes = body != nullptr ? g_bytes_ref(body) : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // When not found, the MIME type given is ignored and the answer is a plain 404.
    if (found) {
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Called by GLib when the last reference to the bytes goes, which can be long after onResource has
// returned, as the response stream reads straight from the mapping. munmap needs the length too,
// hence the pair.
static void unmapBody(gpointer data) {
    auto* mapping = static_cast<std::pair<void*, std::size_t>*>(data);
    munmap(mapping->first, mapping->second);
    delete mapping;
}

// The body comes in one of two forms: a memory file passed beside the message, marked by "memfd",
// or base64 text in "data". Either becomes a GBytes that is handed to the waiting request; an
// answer to an unknown id is dropped.
void WebHost::onResource(const JsonObject& message, std::deque<int>& fds) {
    const std::int64_t id = message.integer("id").value_or(0);
    GBytes* body = nullptr;
    const bool found = message.boolean("found").value_or(false);
    if (message.boolean("memfd").value_or(false)) {
        if (fds.empty())
            return;
        const int fd = fds.front();
        // Descriptors are matched to messages by order alone. This one is taken before the id is
        // looked up, so that even an answer nobody waits for uses up its own and the next message
        // finds the right one.
        fds.pop_front();
        struct stat info {};
        if (fstat(fd, &info) == 0 && info.st_size > 0) {
            // The mapping stays valid after its descriptor is closed, so the pages are served
            // without copying them. An empty file is kept out above because mmap refuses a length
            // of zero.
            void* data = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED)
                body = g_bytes_new_with_free_func(data, static_cast<gsize>(info.st_size), &unmapBody,
                                                  new std::pair<void*, std::size_t>(data, info.st_size));
        }
        ::close(fd);
    } else if (auto data = message.string("data")) {
        gsize size = 0;
        guchar* decoded = g_base64_decode(data->c_str(), &size);
        // The bytes take over the decoded buffer and free it themselves.
        body = g_bytes_new_take(decoded, size);
    }
    const auto it = pendingResources_.find(id);
    if (it != pendingResources_.end()) {
        finishResource(it->second, found, message.string("mime").value_or("application/octet-stream"), body);
        // Gives back the reference onSchemeRequest took.
        g_object_unref(it->second);
        pendingResources_.erase(it);
    }
    if (body != nullptr)
        g_bytes_unref(body);
}

// ---- navigation ----

gboolean WebHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    // Returning TRUE tells WebKit that the decision is ours, made now or later; FALSE leaves it to
    // WebKit's default.
    auto* host = static_cast<WebHost*>(self);
    if (std::getenv("KOVA_WEBVIEW_HOST_TRACE") != nullptr)
        std::fprintf(stderr, "kova-webview-host: policy decision %d\n", static_cast<int>(type));
    // New windows are refused here without asking the application.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // WebKitGTK 4.0 tells the UI process no frame for a navigation (the frame name is that of
    // a link's target, empty here for the main frame and for frames alike): frames inside the
    // page are asked about too, which refuses foreign frames as well. Which ones were frames'
    // shows once they load (onResourceLoadStarted).
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Set by forceLoad and used up by the next navigation asked about, so exactly one goes ahead
    // without the application's word.
    if (host->bypassGuardOnce_) {
        host->bypassGuardOnce_ = false;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Only a frame has a source document of its own: it is never a page load.
    if (url == "about:srcdoc") {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const std::int64_t id = ++host->nextId_;
    // The reference holds the decision open after this handler returns; the navigation waits until
    // onDecision uses or ignores it.
    host->pendingDecisions_[id] = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    // Kept because onDecision gets only the id back, yet needs the address to recognise a frame's
    // load later.
    host->pendingDecisionUrls_[id] = url;
    host->send("{\"type\":\"aboutToLoad\",\"id\":" + std::to_string(id) + ",\"url\":" + quote(url) + "}");
    return TRUE;
}

void WebHost::onDecision(const JsonObject& message) {
    const std::int64_t id = message.integer("id").value_or(0);
    const auto it = pendingDecisions_.find(id);
    // Each id is answered once: a repeated or unknown one finds no entry and changes nothing.
    if (it == pendingDecisions_.end())
        return;
    WebKitPolicyDecision* decision = it->second;
    pendingDecisions_.erase(it);
    std::string url;
    if (const auto named = pendingDecisionUrls_.find(id); named != pendingDecisionUrls_.end()) {
        url = std::move(named->second);
        pendingDecisionUrls_.erase(named);
    }
    // A message without "allow" counts as a refusal.
    if (message.boolean("allow").value_or(false)) {
        webkit_policy_decision_use(decision);
        // Fragment and same-document navigations load nothing; a bound keeps their entries few.
        unplacedNavigations_.push_back(url);
        // The 65th entry pushes out the oldest.
        if (unplacedNavigations_.size() > 64)
            unplacedNavigations_.pop_front();
    } else {
        webkit_policy_decision_ignore(decision);
        // The page still shown counts as loaded again, as the browser backend reports it.
        const std::string uri = currentUri();
        // Before the first load there is no page to report.
        if (!uri.empty())
            send("{\"type\":\"finished\",\"url\":" + quote(uri) + "}");
    }
    g_object_unref(decision);
}

void WebHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    if (std::getenv("KOVA_WEBVIEW_HOST_TRACE") != nullptr)
        std::fprintf(stderr, "kova-webview-host: load event %d at %s\n", static_cast<int>(event), host->currentUri().c_str());
    // A load start means the page itself is navigating, so the addresses noted so far are
    // forgotten; left in place, they could be taken for frames of the new page.
    if (event == WEBKIT_LOAD_STARTED) {
        host->loadFailed_ = false;
        host->mainFrameLoading_ = true;
        host->unplacedNavigations_.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        host->mainFrameLoading_ = false;
        // WebKit ends a failed load with this event too; the flag keeps that from being reported
        // as a finished page.
        if (!host->loadFailed_)
            host->send("{\"type\":\"finished\",\"url\":" + quote(host->currentUri()) + "}");
    }
}

// Finds out which allowed navigations were a frame's. Say page P is shown and a frame goes to F:
// the application allows F, which joins the list, and F then starts loading as something other
// than the main resource. The entry is removed and "finished" is sent for P, since the application
// had been told that F was about to load.
void WebHost::onResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    if (host->unplacedNavigations_.empty() || resource == webkit_web_view_get_main_resource(view))
        return;
    const char* uri = webkit_web_resource_get_uri(resource);
    if (uri == nullptr)
        return;
    const auto it = std::find(host->unplacedNavigations_.begin(), host->unplacedNavigations_.end(), std::string(uri));
    if (it == host->unplacedNavigations_.end())
        return;
    // Removes one entry only: two frames going to the same address have two entries, one for each
    // load.
    host->unplacedNavigations_.erase(it);
    // A frame's navigation, reported as the page's before it was known: the page still shown
    // counts as loaded again, as after a refused navigation. During a page load its own
    // finish does that.
    if (!host->mainFrameLoading_) {
        const std::string current = host->currentUri();
        if (!current.empty())
            host->send("{\"type\":\"finished\",\"url\":" + quote(current) + "}");
    }
}

gboolean WebHost::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    // A navigation we cancelled or replaced is not a failure of the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;
    // Read by onLoadChanged when the finish event of this same load arrives.
    host->loadFailed_ = true;
    // Domain D, code 7 and message "gone" give "Error code: D:7 gone".
    const std::string text = std::string("Error code: ") + g_quark_to_string(error->domain) + ":" +
                             std::to_string(error->code) + " " + (error->message != nullptr ? error->message : "");
    const std::int64_t id = ++host->nextId_;
    host->send("{\"type\":\"loadFailed\",\"id\":" + std::to_string(id) + ",\"url\":" +
               quote(failingUri != nullptr ? failingUri : "") + ",\"text\":" + quote(text) + "}");
    // Storing after sending is early enough: the answer is read from the main loop, which runs
    // again only once this handler has returned.
    host->failedLoadTexts_[id] = text;
    // The built-in error page never shows; the application decides.
    return TRUE;
}

// The application's answer to "loadFailed". The text is forgotten whether it is shown or not, so a
// second answer for the same id does nothing.
void WebHost::onErrorPage(const JsonObject& message) {
    const auto it = failedLoadTexts_.find(message.integer("id").value_or(0));
    if (it == failedLoadTexts_.end())
        return;
    const std::string text = it->second;
    failedLoadTexts_.erase(it);
    if (!message.boolean("show").value_or(false))
        return;
    // In a data URL a '#' would start the fragment and cut the text short, and a '%' would read as
    // an escape. "a #b" becomes "a%20%23b".
    gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    const std::string url = std::string("data:text/plain;charset=utf-8,") + escaped;
    g_free(escaped);
    // An ordinary load, so it passes through onDecidePolicy and the application is asked about the
    // data URL as well.
    webkit_web_view_load_uri(view_, url.c_str());
}

// ---- process failures ----

void WebHost::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    // A crash keeps 3; the two other reasons replace it below. The signal brings a reason but no
    // exit code, so the text says so.
    int code = 3;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
        code = 5;
    else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        code = 2;
    static_cast<WebHost*>(self)->reportProcessFailed("ProcessFailed kind=RENDER_PROCESS_EXITED reason=" +
                                                     std::to_string(code) +
                                                     " exitCode=unavailable process=WebKitWebProcess");
}

void WebHost::onResponsiveChanged(GObject*, GParamSpec*, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    // The signal tells of a change in either direction; only the turn to unresponsive is reported,
    // not the recovery.
    if (!webkit_web_view_get_is_web_process_responsive(host->view_))
        host->reportProcessFailed(
            "ProcessFailed kind=RENDER_PROCESS_UNRESPONSIVE reason=1 exitCode=unavailable process=WebKitWebProcess");
}

// ---- script messages and natives ----

void WebHost::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    // A message from the page is the token followed directly by JSON. It is passed on only if the
    // page is the application's, the value is a string, the token matches and the rest parses.
    auto* host = static_cast<WebHost*>(self);
    // Only the application's own documents may reach the natives.
    if (!host->onAppOrigin())
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    // Any frame can post to the handler; only the top page's glue knows the token.
    if (message.compare(0, host->messageToken_.size(), host->messageToken_) != 0)
        return;
    message.erase(0, host->messageToken_.size());
    // Parsed first because the text is then put unquoted into the frame: {"eventId":"x"} becomes
    // {"type":"pageEvent","message":{"eventId":"x"}}, and anything that is not JSON would spoil
    // the whole frame.
    JsonObject parsed(host->jsonContext_, message);
    if (!parsed.valid())
        return;
    host->send("{\"type\":\"pageEvent\",\"message\":" + message + "}");
    if (parsed.string("eventId").value_or("") == "__juce__invoke" && host->testControl_)
        host->testControl_->recordInvoke(parsed.json("payload"));
}

void WebHost::onComplete(const JsonObject& message, const std::string& raw) {
    (void)raw;
    const std::int64_t resultId = message.integer("resultId").value_or(-1);
    const std::string result = message.json("result");
    if (testControl_)
        testControl_->recordCompletion(resultId, result);
    // The result's JSON goes into the script as a literal. For id 7 and {"ok":true}, the page's
    // backend gets "__juce__complete" with {"promiseId":7,"result":{"ok":true}}. The leading test
    // makes the script do nothing on a page without the glue, such as the error text.
    const std::string script = "window.__JUCE__&&window.__JUCE__.backend.emitByBackend(\"__juce__complete\",{\"promiseId\":" +
                               std::to_string(resultId) + ",\"result\":" + result + "});";
    // No callback is given, so whatever the script returns or throws is dropped; -1 means the text
    // ends at its null character.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebHost::onEmit(const JsonObject& message) {
    // The event id is quoted into a string literal, while the payload is already JSON and is
    // inserted unchanged.
    const std::string script = "window.__JUCE__&&window.__JUCE__.backend.emitByBackend(" +
                               quote(message.string("eventId").value_or("")) + "," + message.json("payload") + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- evaluation ----

struct EvaluationRequest {
    WebHost* host;
    std::function<void(bool ok, bool undefined, const std::string& jsonOrError)> done;
};

// Runs the script and returns at once; `done` is called later from the main loop. Its text is the
// result's JSON when `ok` is true and the error message when it is not.
void WebHost::evaluate(const std::string& script,
                       std::function<void(bool ok, bool undefined, const std::string& jsonOrError)> done) {
    auto* request = new EvaluationRequest{this, std::move(done)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The request travelled through WebKit as a bare pointer. Ownership is taken back
            // first, so that every way out of the callback frees it.
            std::unique_ptr<EvaluationRequest> pending(static_cast<EvaluationRequest*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                pending->done(false, false, error != nullptr && error->message != nullptr ? error->message : "error");
                if (error != nullptr)
                    g_error_free(error);
                return;
            }
            // undefined has no form in JSON, so a flag carries it and "null" only fills the text.
            if (jsc_value_is_undefined(value)) {
                pending->done(true, true, "null");
            } else {
                char* json = jsc_value_to_json(value, 0);
                // The application compares this exact text to tell an unsupported type from a
                // script exception. A change here must be made in its onHostMessage too.
                if (json == nullptr)
                    pending->done(false, false, "unsupported return type");
                else
                    pending->done(true, false, json);
                g_free(json);
            }
            g_object_unref(value);
        },
        request);
}

void WebHost::onEvaluate(const JsonObject& message) {
    const std::int64_t id = message.integer("id").value_or(0);
    // The application sends "reply":false when it has no callback; without the field, an answer is
    // sent.
    if (!message.boolean("reply").value_or(true)) {
        webkit_web_view_evaluate_javascript(view_, message.string("script").value_or("").c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return;
    }
    evaluate(message.string("script").value_or(""), [this, id](bool ok, bool undefined, const std::string& text) {
        // The result travels as a string that holds JSON, not as nested JSON: the script "1+1"
        // with id 4 is answered by {"type":"evalResult","id":4,"json":"2"}.
        std::string reply = "{\"type\":\"evalResult\",\"id\":" + std::to_string(id);
        if (!ok)
            reply += ",\"error\":" + quote(text);
        else if (undefined)
            reply += ",\"undefined\":true";
        else
            reply += ",\"json\":" + quote(text);
        send(reply + "}");
    });
}

void WebHost::forceLoad(const std::string& url) {
    // Set before the load, which is what brings the decision that uses it up.
    bypassGuardOnce_ = true;
    webkit_web_view_load_uri(view_, url.c_str());
}

void WebHost::terminateWebProcess() {
    // WebKit answers with its terminated signal, so this ends in onWebProcessTerminated with code
    // 2.
    webkit_web_view_terminate_web_process(view_);
}

// ---- messages from the application ----

void WebHost::onMessage(const std::string& json, std::deque<int>& fds) {
    JsonObject message(jsonContext_, json);
    if (!message.valid())
        return;
    // A message without a type, or with one not listed below, matches no branch and is ignored.
    const std::string type = message.string("type").value_or("");
    if (type == "navigate") {
        // A load started here is put to the application as "aboutToLoad" like one started by the
        // page.
        webkit_web_view_load_uri(view_, message.string("url").value_or("about:blank").c_str());
    } else if (type == "reload") {
        webkit_web_view_reload(view_);
    } else if (type == "resource") {
        onResource(message, fds);
    } else if (type == "decision") {
        onDecision(message);
    } else if (type == "errorPage") {
        onErrorPage(message);
    } else if (type == "complete") {
        onComplete(message, json);
    } else if (type == "emit") {
        onEmit(message);
    } else if (type == "evaluate") {
        onEvaluate(message);
    } else if (type == "visible") {
        // The page stays loaded while hidden; only the plug is unmapped.
        if (message.boolean("visible").value_or(true))
            showPlug();
        else
            gtk_widget_hide(plug_);
    } else if (type == "bounds") {
        const auto width = static_cast<int>(message.integer("width").value_or(0));
        const auto height = static_cast<int>(message.integer("height").value_or(0));
        // A component without an area sends 0, which is no valid size for an X window; the plug
        // then keeps its last size.
        if (width > 0 && height > 0) {
            // This sets the size GTK lays the view out for. The X window is then resized directly,
            // if it exists yet, without waiting for the embedder to do it.
            gtk_window_resize(GTK_WINDOW(plug_), width, height);
            if (GdkWindow* window = gtk_widget_get_window(plug_))
                gdk_window_move_resize(window, 0, 0, width, height);
        }
    } else if (type == "quit") {
        gtk_main_quit();
    }
}

}  // namespace kova::web::host

// Exits with 2 for missing arguments, 3 without a display, 4 when start() fails, and 0 once the
// main loop ends, be it by "quit", a closed socket or the plug's destruction.
int main(int argc, char** argv) {
    int socketFd = -1;
    unsigned long embed = 0;
    // Options are read as pairs of name and value: a last name without a value is not looked at,
    // and unknown pairs are skipped. The window id may be decimal or hex, so "30" and "0x1e" name
    // the same window.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--socket-fd") == 0)
            socketFd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--embed") == 0)
            embed = std::strtoul(argv[i + 1], nullptr, 0);
    }
    // Both starting values are impossible ones, -1 for a descriptor and 0 for a window, so an
    // option left out is caught here.
    if (socketFd < 0 || embed == 0) {
        std::fprintf(stderr, "usage: kova-webview-host --socket-fd <n> --embed <window id>\n");
        return 2;
    }
    // The host draws into an X window it is given; no other display back-end applies.
    gdk_set_allowed_backends("x11");
    // GTK opens the display here, so the choice of back-end has to be made before this call.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "kova-webview-host: no display\n");
        return 3;
    }
    kova::web::host::WebHost host(socketFd, embed);
    if (!host.start())
        return 4;
    gtk_main();
    return 0;
}
