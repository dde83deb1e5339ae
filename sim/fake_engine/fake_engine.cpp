// fake_engine [--pipe NAME] [--script FILE] [--log FILE] [--idle-close MS] [--restore-ms MS] [--accept-delay MS]
//             [--meter-hz N] [--meter-frames N] [--meter-other K] [--meter-cables N]
//             [--meter-nest DEPTH] [--meter-nest-kind [|{] [--meter-nest-frames N]
// A stand-in for kova_engine's control pipe, in its own process, for tests of the desktop
// application's engine client. Serves every connection on a thread of its own with the
// engine's framing (4-byte little-endian length, then the body) and appends each request
// frame, header and body as received, to the log file. Prints "listening" once the pipe
// exists. Each script line is "<cmd or *> <action> <delay ms> [text]":
//   reply   text as the reply body           empty   a zero-length reply frame
//   close   closes after reading the request  header  the reply's header only, then closes
//   silent  never answers (the connection stays open)
//   huge    a reply header claiming 16 MiB + 1 bytes, and no body
//   nest    text "<[ or {> <depth> [times]": {"ok":true,"data":...} whose arrays or objects
//           lie <depth> levels deep, the reply object counted; with [times] only for the
//           first so many matches, later requests falling through to the next lines
// A match of "~<text>" matches every request whose body contains <text>. The first
// matching line wins; without one the reply is {"ok":true}.
// With --accept-delay MS each pipe instance starts taking clients only MS after it exists, and
// a client that arrives while it waits is taken MS later, as by an engine whose accept thread
// gets the processor late.
// For the first --restore-ms after start every command but getStatus and getAppIcons gets the
// session-restore refusal. An accepted "subscribeMeters" ({"ok":true}, or a scripted reply
// containing "ok":true) is followed by meter frames at --meter-hz (30) carrying a sequence
// number in "renderXruns" for each of --meter-cables (1) cables; every K-th push is a non-meter frame; after --meter-frames
// frames (0: no limit) the connection goes silent. The first --meter-nest-frames (1) frames
// of the process are "cables" frames nested --meter-nest levels deep (0: none).
// Installed as "<installation>\engine\kova_engine.exe" and started by the client with
// "--background", it takes its options from the world file "fake_engine/installed.args"
// (whitespace-separated flags and values), appends its command line and process id to
// "fake_engine/starts.log" and then, by --start-mode: "listen" (default); "late" waits
// --start-delay MS before it listens; "exit" ends at once with --exit-code; "never" runs
// without ever listening.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/tool_help.h"

namespace {

namespace p = kova::platform;

struct Rule {
    std::string match;
    std::string action;
    int delayMs = 0;
    std::string text;
    std::shared_ptr<std::atomic<long>> uses = std::make_shared<std::atomic<long>>(0);
};

struct Options {
    std::u16string pipe = u"\\\\.\\pipe\\KovaAudioEngine";
    std::vector<Rule> rules;
    std::string logPath;
    int idleCloseMs = 0;
    int restoreMs = 0;
    int acceptDelayMs = 0;
    int meterHz = 30;
    int meterFrames = 0;
    int meterOther = 0;
    int meterCables = 1;
    int meterNest = 0;
    char meterNestKind = '[';
    long meterNestFrames = 1;
    std::string startMode = "listen";
    int startDelayMs = 0;
    int exitCode = 0;
};

Options options;
const auto startedAt = std::chrono::steady_clock::now();

bool restoring(const std::string& command) {
    if (command == "getStatus" || command == "getAppIcons") return false;
    return std::chrono::steady_clock::now() - startedAt < std::chrono::milliseconds(options.restoreMs);
}
std::mutex logMutex;
std::atomic<long> meterFramesPushed{0};

// A value whose arrays or objects lie `depth` levels deep (at least 1).
std::string nestedValue(char kind, long depth) {
    if (depth < 1) depth = 1;
    std::string text;
    if (kind == '{') {
        text.reserve(static_cast<std::size_t>(depth) * 6);
        for (long i = 1; i < depth; ++i) text += "{\"a\":";
        text += "{}";
        text.append(static_cast<std::size_t>(depth - 1), '}');
    } else {
        text.append(static_cast<std::size_t>(depth), '[');
        text.append(static_cast<std::size_t>(depth), ']');
    }
    return text;
}

// The nest action's reply: the reply object is the first level.
std::string nestedReply(const std::string& shape) {
    std::istringstream words(shape);
    std::string kind;
    long depth = 0;
    words >> kind >> depth;
    return "{\"ok\":true,\"data\":" + nestedValue(kind == "{" ? '{' : '[', depth - 1) + "}";
}

// How many matches a nest rule answers, 0 for all.
long nestTimes(const Rule& rule) {
    std::istringstream words(rule.text);
    std::string kind;
    long depth = 0, times = 0;
    words >> kind >> depth >> times;
    return times;
}

std::vector<Rule> readScript(const std::string& path) {
    std::vector<Rule> rules;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Rule rule;
        if (!(words >> rule.match >> rule.action >> rule.delayMs)) continue;
        std::getline(words >> std::ws, rule.text);
        rules.push_back(rule);
    }
    return rules;
}

// The "cmd" text of a request, found by a plain scan: the fake must serve requests that
// are not JSON too.
std::string commandOf(const std::string& body) {
    const auto key = body.find("\"cmd\"");
    if (key == std::string::npos) return {};
    const auto open = body.find('"', body.find(':', key) + 1);
    const auto close = open == std::string::npos ? open : body.find('"', open + 1);
    if (close == std::string::npos) return {};
    return body.substr(open + 1, close - open - 1);
}

const Rule* ruleFor(const std::string& body) {
    const std::string command = commandOf(body);
    for (const Rule& rule : options.rules) {
        const bool matches = rule.match == "*" || rule.match == command ||
                             (rule.match.size() > 1 && rule.match[0] == '~' && body.find(rule.match.substr(1)) != std::string::npos);
        if (!matches) continue;
        if (rule.action == "nest" && nestTimes(rule) > 0 && rule.uses->fetch_add(1) >= nestTimes(rule)) continue;
        return &rule;
    }
    return nullptr;
}

void appendToLog(const unsigned char* header, const std::string& body) {
    if (options.logPath.empty()) return;
    std::lock_guard<std::mutex> lock(logMutex);
    const int fd = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string frame(reinterpret_cast<const char*>(header), 4);
    frame += body;
    (void)!::write(fd, frame.data(), frame.size());
    ::close(fd);
}

class Connection {
public:
    explicit Connection(p::HANDLE pipe) : pipe_(pipe), event_(p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr)) {}
    ~Connection() {
        p::CancelIoEx(pipe_, nullptr);
        p::DisconnectNamedPipe(pipe_);
        p::CloseHandle(pipe_);
        p::CloseHandle(event_);
    }

    // Bytes moved, 0 when the client has gone, -1 on time-out or failure.
    int transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) {
        p::OVERLAPPED overlapped;
        overlapped.hEvent = event_;
        p::ResetEvent(event_);
        p::DWORD moved = 0;
        const p::BOOL done =
            write ? p::WriteFile(pipe_, buffer, count, &moved, &overlapped) : p::ReadFile(pipe_, buffer, count, &moved, &overlapped);
        if (done) return static_cast<int>(moved);
        if (p::GetLastError() == p::ERROR_BROKEN_PIPE) return 0;
        if (p::GetLastError() != p::ERROR_IO_PENDING) return -1;
        while (p::WaitForSingleObject(event_, timeoutMs) == p::WAIT_OBJECT_0) {
            if (p::GetOverlappedResult(pipe_, &overlapped, &moved, p::FALSE)) return static_cast<int>(moved);
            if (p::GetLastError() != p::ERROR_IO_INCOMPLETE) return p::GetLastError() == p::ERROR_BROKEN_PIPE ? 0 : -1;
        }
        p::CancelIoEx(pipe_, &overlapped);
        (void)p::GetOverlappedResult(pipe_, &overlapped, &moved, p::FALSE);
        return -1;
    }

    bool all(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) {
        auto* bytes = static_cast<char*>(buffer);
        while (count > 0) {
            const int n = transfer(write, bytes, count, timeoutMs);
            if (n <= 0) return false;
            bytes += n;
            count -= static_cast<std::uint32_t>(n);
        }
        return true;
    }

    bool sendFrame(const std::string& body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
        if (!all(true, header, 4, 10000)) return false;
        return length == 0 || all(true, const_cast<char*>(body.data()), length, 10000);
    }

    void serve() {
        const std::uint32_t idleMs = options.idleCloseMs > 0 ? static_cast<std::uint32_t>(options.idleCloseMs) : 0xFFFFFFFFu;
        for (;;) {
            unsigned char header[4];
            if (!all(false, header, 4, idleMs)) return;
            const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
            if (length > 0x1000000u) return;
            std::string body(length, '\0');
            if (length > 0 && !all(false, body.data(), length, 10000)) return;
            appendToLog(header, body);
            if (restoring(commandOf(body))) {
                sendFrame(R"({"ok":false,"error":"engine session restore in progress"})");
                continue;
            }
            const Rule* rule = ruleFor(body);
            if (rule != nullptr && rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
            const std::string action = rule == nullptr ? "reply" : rule->action;
            if (action == "close") return;
            if (action == "silent") {
                char sink[256];
                while (transfer(false, sink, sizeof sink, 0xFFFFFFFFu) > 0) {
                }
                return;
            }
            if (action == "header") {
                unsigned char claimed[4] = {100, 0, 0, 0};
                all(true, claimed, 4, 10000);
                return;
            }
            if (action == "huge") {
                unsigned char claimed[4] = {1, 0, 0, 1};
                all(true, claimed, 4, 10000);
                continue;
            }
            if (action == "empty") {
                sendFrame({});
                continue;
            }
            const std::string reply =
                rule == nullptr ? std::string(R"({"ok":true})") : action == "nest" ? nestedReply(rule->text) : rule->text;
            if (!sendFrame(reply)) return;
            if (commandOf(body) == "subscribeMeters" && reply.find("\"ok\":true") != std::string::npos) {
                pushMeters();
                return;
            }
        }
    }

    void pushMeters() {
        const auto period = std::chrono::microseconds(1000000 / (options.meterHz > 0 ? options.meterHz : 30));
        auto next = std::chrono::steady_clock::now();
        for (long sequence = 1;; ++sequence) {
            next += period;
            std::this_thread::sleep_until(next);
            if (options.meterFrames > 0 && sequence > options.meterFrames) {
                char sink[256];
                while (transfer(false, sink, sizeof sink, 0xFFFFFFFFu) > 0) {
                }
                return;
            }
            std::string frame;
            if (options.meterNest > 0 && meterFramesPushed.fetch_add(1) < options.meterNestFrames) {
                frame = R"({"event":"cables","data":)" + nestedValue(options.meterNestKind, options.meterNest - 1) + "}";
            } else if (options.meterOther > 0 && sequence % options.meterOther == 0) {
                frame = R"({"event":"status","data":{}})";
            } else {
                frame = R"({"event":"cables","data":[)";
                for (int cable = 0; cable < std::max(1, options.meterCables); ++cable)
                    frame += std::string(cable > 0 ? "," : "") + R"({"cable":)" + std::to_string(cable) +
                             R"(,"peakL":0.5,"peakR":0.5,"clip":false,"gain":1.0,"muted":false,"renderXruns":)" +
                             std::to_string(sequence) + R"(,"captureXruns":0,"midiActivity":false})";
                frame += "]}";
            }
            if (!sendFrame(frame)) return;
        }
    }

private:
    p::HANDLE pipe_;
    p::HANDLE event_;
};

std::u16string ownDescriptor() {
    std::u16string sid;
    p::getProcessUserSidString(sid);
    return u"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + sid + u")";
}

int serveForever() {
    const std::u16string descriptor = ownDescriptor();
    p::HANDLE event = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    bool first = true;
    for (;;) {
        p::HANDLE pipe = p::CreateNamedPipeW(
            options.pipe.c_str(), p::PIPE_ACCESS_DUPLEX | p::FILE_FLAG_OVERLAPPED | (first ? p::FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            p::PIPE_REJECT_REMOTE_CLIENTS, p::PIPE_UNLIMITED_INSTANCES, 65536, 65536, 5000, descriptor.c_str());
        if (pipe == p::INVALID_HANDLE_VALUE) {
            if (first) {
                std::fprintf(stderr, "fake_engine: CreateNamedPipeW failed: %lu\n", static_cast<unsigned long>(p::GetLastError()));
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (first) {
            std::puts("listening");
            std::fflush(stdout);
            first = false;
        }
        if (options.acceptDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.acceptDelayMs));
        p::ResetEvent(event);
        p::OVERLAPPED overlapped;
        overlapped.hEvent = event;
        bool connected = p::ConnectNamedPipe(pipe, &overlapped) || p::GetLastError() == p::ERROR_PIPE_CONNECTED;
        if (!connected && p::GetLastError() == p::ERROR_IO_PENDING) {
            while (!connected && p::WaitForSingleObject(event, 0xFFFFFFFFu) == p::WAIT_OBJECT_0) {
                if (options.acceptDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.acceptDelayMs));
                p::DWORD moved = 0;
                if (p::GetOverlappedResult(pipe, &overlapped, &moved, p::FALSE)) connected = true;
                else if (p::GetLastError() != p::ERROR_IO_INCOMPLETE) break;
            }
        }
        if (!connected) {
            p::CloseHandle(pipe);
            continue;
        }
        std::thread([pipe] {
            Connection connection(pipe);
            connection.serve();
        }).detach();
    }
}

bool parseOptions(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--background") continue;
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "fake_engine: %s needs a value\n", flag.c_str());
            return false;
        }
        const std::string& value = args[++i];
        if (flag == "--pipe") {
            options.pipe.clear();
            kova::platform::utf8ToUtf16(value, options.pipe);
        } else if (flag == "--script") {
            options.rules = readScript(value);
        } else if (flag == "--log") {
            options.logPath = value;
        } else if (flag == "--idle-close") {
            options.idleCloseMs = std::atoi(value.c_str());
        } else if (flag == "--restore-ms") {
            options.restoreMs = std::atoi(value.c_str());
        } else if (flag == "--accept-delay") {
            options.acceptDelayMs = std::atoi(value.c_str());
        } else if (flag == "--meter-hz") {
            options.meterHz = std::atoi(value.c_str());
        } else if (flag == "--meter-frames") {
            options.meterFrames = std::atoi(value.c_str());
        } else if (flag == "--meter-other") {
            options.meterOther = std::atoi(value.c_str());
        } else if (flag == "--meter-cables") {
            options.meterCables = std::atoi(value.c_str());
        } else if (flag == "--meter-nest") {
            options.meterNest = std::atoi(value.c_str());
        } else if (flag == "--meter-nest-kind") {
            options.meterNestKind = value == "{" ? '{' : '[';
        } else if (flag == "--meter-nest-frames") {
            options.meterNestFrames = std::atol(value.c_str());
        } else if (flag == "--start-mode") {
            options.startMode = value;
        } else if (flag == "--start-delay") {
            options.startDelayMs = std::atoi(value.c_str());
        } else if (flag == "--exit-code") {
            options.exitCode = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "fake_engine: unknown option %s\n", flag.c_str());
            return false;
        }
    }
    return true;
}

// Started as the installed engine: the options the test left in the world, and a record of
// the start.
void addInstalledOptions(std::vector<std::string>& args, int argc, char** argv) {
    std::ifstream in(p::worldPath("fake_engine/installed.args"));
    for (std::string word; in >> word;) args.push_back(word);
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    line += "\tpid " + std::to_string(p::GetCurrentProcessId()) + "\n";
    if (!p::ensureWorldDir("fake_engine")) return;
    const int fd = ::open(p::worldPath("fake_engine/starts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: fake_engine [--pipe NAME] [--script FILE] [--log FILE] [--idle-close MS] [--restore-ms MS]\n"
                              "                   [--accept-delay MS] [--meter-hz N] [--meter-frames N] [--meter-other K]\n"
                              "                   [--meter-cables N] [--meter-nest DEPTH] [--meter-nest-kind [|{] [--meter-nest-frames N]\n"
                              "  A stand-in for the engine's control pipe; prints \"listening\" once the pipe exists (see the\n"
                              "  source for the script's lines). Installed as the engine and started with --background, it\n"
                              "  takes its options from <world>/fake_engine/installed.args.\n")) {
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool installed = std::find(args.begin(), args.end(), "--background") != args.end();
    if (installed) addInstalledOptions(args, argc, argv);
    if (!parseOptions(args)) return 2;
    if (options.startMode == "exit") return options.exitCode;
    if (options.startMode == "never") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (options.startMode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(options.startDelayMs));
    return serveForever();
}
