/*
 * Serves test commands over a Unix stream socket from the GLib main loop, and keeps a log of
 * native calls with their results. An accepted connection gets a heap-allocated Client, whose
 * bytes gather in onClientReadable until a newline; handle then runs the command, and reply writes
 * one line, closes the descriptor and frees the Client. A connection thus carries one request, and
 * nothing may touch its Client after reply. The log is filled from outside through recordInvoke
 * and recordCompletion, and is read back by the nativeCalls command.
 */
#include "test_control.h"

#include <dirent.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "json_text.h"
#include "web_host.h"

namespace kova::web::host {
namespace {

constexpr std::size_t kKeptCalls = 4096;

// WebKit names no pid of its web process; it is a child of this host named WebKitWebProcess.
long webProcessPid() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    long found = 0;
    const long self = static_cast<long>(getpid());
    while (dirent* entry = readdir(proc)) {
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        // Entries such as "self" or ".." convert to 0 and are passed over here.
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        // The name may itself hold spaces and parentheses, so the last one ends it: "12 (a) b) S
        // 7" gives the name "a) b", and the scan from two characters further on skips S and reads
        // parent 7.
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        long parent = 0;
        std::sscanf(line.c_str() + close + 2, "%*c %ld", &parent);
        // The kernel keeps 15 characters of a process name, so the 16-letter WebKitWebProcess
        // appears without its final s.
        if (parent == self && name.rfind("WebKitWebProces", 0) == 0) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

TestControl::TestControl(WebHost& host, const std::string& path) : host_(host), path_(path) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, since the zeroed address must keep one
    // byte for the terminating NUL.
    if (listenFd_ < 0 || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "kova-webview-host: test control unavailable at %s\n", path.c_str());
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 8) != 0) {
        std::fprintf(stderr, "kova-webview-host: test control unavailable at %s\n", path.c_str());
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    acceptWatch_ = g_unix_fd_add(listenFd_, G_IO_IN, &TestControl::onAccept, this);
}

TestControl::~TestControl() {
    // The watch goes before the descriptor is closed, so the main loop never polls a closed one.
    if (acceptWatch_ != 0)
        g_source_remove(acceptWatch_);
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(path_.c_str());
    }
}

void TestControl::recordInvoke(const std::string& payloadJson) {
    JsonObject payload(host_.jsonContext(), payloadJson);
    // A call without an integer resultId is still logged, under -1.
    calls_.push_back({payloadJson, payload.integer("resultId").value_or(-1), "", 0});
    if (calls_.size() > kKeptCalls)
        calls_.pop_front();
}

void TestControl::recordCompletion(std::int64_t resultId, const std::string& resultJson) {
    // Newest first, so when a resultId is used again the completion goes to the latest call. Only
    // the first answer is stored and later ones are just counted: two answers leave completions at
    // 2 with the first result.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->resultId == resultId) {
            if (it->completions++ == 0)
                it->result = resultJson;
            return;
        }
    }
}

std::string TestControl::callsJson() const {
    std::string out = "[";
    for (const NativeCall& call : calls_) {
        if (out.size() > 1)
            out += ",";
        // Payload and result are already JSON and go in unquoted; a call not yet completed shows
        // null.
        out += "{\"call\":" + call.payload + ",\"completions\":" + std::to_string(call.completions) +
               ",\"result\":" + (call.result.empty() ? "null" : call.result) + "}";
    }
    return out + "]";
}

gboolean TestControl::onAccept(gint fd, GIOCondition, gpointer self) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        auto* state = new Client{static_cast<TestControl*>(self), client, 0, {}};
        state->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &TestControl::onClientReadable, state);
    }
    return G_SOURCE_CONTINUE;
}

gboolean TestControl::onClientReadable(gint fd, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        close(fd);
        delete client;
        return G_SOURCE_REMOVE;
    }
    client->input.append(buffer, static_cast<std::size_t>(n));
    const auto newline = client->input.find('\n');
    // A request may arrive in several reads; the watch stays until its newline comes.
    if (newline == std::string::npos)
        return G_SOURCE_CONTINUE;
    const std::string line = client->input.substr(0, newline);
    // One request per connection; the answer closes it.
    client->watch = 0;
    // The Client may be freed before this returns, which is why the line is a copy and the watch
    // is ended by the return value alone.
    client->owner->handle(client, line);
    return G_SOURCE_REMOVE;
}

void TestControl::reply(Client* client, const std::string& json) {
    const std::string line = json + "\n";
    std::size_t sent = 0;
    // A write may take only part of the line, so the rest is sent from where it stopped.
    while (sent < line.size()) {
        const ssize_t n = write(client->fd, line.data() + sent, line.size() - sent);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    close(client->fd);
    delete client;
}

void TestControl::handle(Client* client, const std::string& line) {
    JsonObject request(host_.jsonContext(), line);
    const std::string command = request.string("cmd").value_or("");
    if (command == "evaluate") {
        // The answer may come after handle has returned; the Client lives on until the callback
        // passes it to reply. Error text is quoted, while a result is inserted as JSON, with null
        // standing for undefined.
        host_.evaluate(request.string("script").value_or(""), [client](bool ok, bool undefined, const std::string& text) {
            if (!ok)
                reply(client, "{\"ok\":false,\"error\":" + quote(text) + "}");
            else
                reply(client, std::string("{\"ok\":true,\"result\":") + (undefined ? "null" : text) + "}");
        });
    } else if (command == "nativeCalls") {
        reply(client, "{\"ok\":true,\"calls\":" + callsJson() + "}");
    } else if (command == "injectFailure") {
        const std::string kind = request.string("kind").value_or("UNKNOWN");
        const std::string reason = request.string("reason").value_or("0");
        const std::string exitCode = request.string("exitCode").value_or("unavailable");
        const std::string process = request.string("process").value_or("unknown");
        host_.reportProcessFailed("ProcessFailed kind=" + kind + " reason=" + reason + " exitCode=" + exitCode +
                                  " process=" + process);
        reply(client, "{\"ok\":true}");
    } else if (command == "terminateWebProcess") {
        host_.terminateWebProcess();
        reply(client, "{\"ok\":true}");
    } else if (command == "webProcessPid") {
        // The pid is 0 when no matching child is found.
        reply(client, "{\"ok\":true,\"pid\":" + std::to_string(webProcessPid()) + "}");
    } else if (command == "forceLoad") {
        host_.forceLoad(request.string("url").value_or("about:blank"));
        reply(client, "{\"ok\":true}");
    } else if (command == "uri") {
        reply(client, "{\"ok\":true,\"uri\":" + quote(host_.currentUri()) + "}");
    } else {
        reply(client, "{\"ok\":false,\"error\":\"unknown command\"}");
    }
}

}  // namespace kova::web::host
