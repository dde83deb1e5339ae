// The host's one view and the state of its requests awaiting the application's answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kova::web::host {

class HostChannel;
class JsonObject;
class TestControl;

class WebHost {
public:
    WebHost(int socketFd, unsigned long embedWindow);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Reads the application's settings and shows the view; false when there are none.
    bool start();

    // For the test control.
    void evaluate(const std::string& script, std::function<void(bool ok, bool undefined, const std::string&)> done);
    void forceLoad(const std::string& url);
    void terminateWebProcess();
    void reportProcessFailed(const std::string& text);
    std::string currentUri() const;
    JSCContext* jsonContext() const { return jsonContext_; }

private:
    void applyBrowserArguments();
    bool onAppOrigin() const;
    void send(const std::string& json);
    void onMessage(const std::string& json, std::deque<int>& fds);
    void onResource(const JsonObject& message, std::deque<int>& fds);
    void onDecision(const JsonObject& message);
    void onErrorPage(const JsonObject& message);
    void onComplete(const JsonObject& message, const std::string& raw);
    void onEmit(const JsonObject& message);
    void onEvaluate(const JsonObject& message);
    static void finishResource(WebKitURISchemeRequest* request, bool found, const std::string& mime, GBytes* body);

    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void onResourceLoadStarted(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void onResponsiveChanged(GObject*, GParamSpec*, gpointer self);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void onPlugRealized(GtkWidget* widget, gpointer);
    void showPlug();

    unsigned long embedWindow_;
    JSCContext* jsonContext_ = nullptr;
    std::unique_ptr<HostChannel> channel_;
    std::unique_ptr<TestControl> testControl_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* plug_ = nullptr;
    std::int64_t nextId_ = 0;
    std::map<std::int64_t, WebKitURISchemeRequest*> pendingResources_;
    std::map<std::int64_t, WebKitPolicyDecision*> pendingDecisions_;
    std::map<std::int64_t, std::string> failedLoadTexts_;
    bool loadFailed_ = false;
    // WebKitGTK names no frame in a navigation decision, so the application is asked about
    // frames' navigations too. These are the addresses it allowed that have started no load
    // yet: a main-frame load clears them, a frame's document load shows which were frames'.
    std::map<std::int64_t, std::string> pendingDecisionUrls_;
    std::deque<std::string> unplacedNavigations_;
    bool mainFrameLoading_ = false;
    // Prefixes every message of the top page's glue; a frame, which has no glue, cannot know it.
    std::string messageToken_;
    bool bypassGuardOnce_ = false;
    bool inspectorRequested_ = false;
};

}  // namespace kova::web::host
