// Test control of the host: a local socket (named by KOVA_WEBVIEW_TEST_CONTROL) that takes
// one JSON request per line and answers one JSON line. It evaluates scripts in the page,
// lists the last native calls with their answers, injects process failures, loads a page
// past the navigation guard, terminates the web process and reports its pid.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace kova::web::host {

class WebHost;

class TestControl {
public:
    TestControl(WebHost& host, const std::string& path);
    ~TestControl();
    TestControl(const TestControl&) = delete;
    TestControl& operator=(const TestControl&) = delete;

    void recordInvoke(const std::string& payloadJson);
    void recordCompletion(std::int64_t resultId, const std::string& resultJson);

private:
    struct Client {
        TestControl* owner;
        int fd;
        guint watch;
        std::string input;
    };
    struct NativeCall {
        std::string payload;
        std::int64_t resultId;
        std::string result;  // empty until completed
        int completions = 0;
    };

    static gboolean onAccept(gint fd, GIOCondition, gpointer self);
    static gboolean onClientReadable(gint fd, GIOCondition, gpointer client);
    void handle(Client* client, const std::string& line);
    static void reply(Client* client, const std::string& json);
    std::string callsJson() const;

    WebHost& host_;
    std::string path_;
    int listenFd_ = -1;
    guint acceptWatch_ = 0;
    std::deque<NativeCall> calls_;
};

}  // namespace kova::web::host
