// pipe_client <pipe name> [--open-ms N] [--request JSON | --request-file PATH]... [--frames N] [--hold]
//             [--non-dumpable]
// A control-pipe client in its own process, for tests of the engine's pipe. Opens the
// pipe and prints "open ok" or "open failed <error>"; sends each request (given on the
// command line, or the whole of a file for requests too long for one) as one frame and
// prints "reply <body>" or "no reply"; with --frames reads N more frames and prints each
// as "frame <body>"; with --hold prints "holding" and keeps the connection until standard
// input ends, then prints "closed". --non-dumpable hides the process's environment from
// other users' processes and from non-root ones of its own user, as a hardened client would.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/text.h"

namespace {

using namespace kova::platform;

bool readAll(PipeClient& client, void* buffer, int count, int timeoutMs) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        const int n = client.read(bytes, count, timeoutMs);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

bool writeAll(PipeClient& client, const void* buffer, int count) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (count > 0) {
        const int n = client.write(bytes, count, 10000);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

bool readFrame(PipeClient& client, std::string& body, int timeoutMs) {
    unsigned char header[4];
    if (!readAll(client, header, 4, timeoutMs)) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                                 (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    if (length == 0 || length > 16777216) return false;
    body.assign(length, '\0');
    return readAll(client, body.data(), static_cast<int>(length), 10000);
}

bool writeFrame(PipeClient& client, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    return writeAll(client, header, 4) && writeAll(client, body.data(), static_cast<int>(body.size()));
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr char kUsage[] = "usage: pipe_client <pipe name> [--open-ms N] [--request JSON | --request-file PATH]... [--frames N] "
                              "[--hold]\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::u16string name;
    utf8ToUtf16(argv[1], name);
    DWORD openMs = 5000;
    std::vector<std::string> requests;
    int frames = 0;
    bool hold = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--open-ms") == 0 && i + 1 < argc) openMs = static_cast<DWORD>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--request") == 0 && i + 1 < argc) requests.emplace_back(argv[++i]);
        else if (std::strcmp(argv[i], "--request-file") == 0 && i + 1 < argc) {
            std::ifstream file(argv[++i], std::ios::binary);
            if (!file) {
                say(std::string("cannot read ") + argv[i]);
                return 2;
            }
            std::ostringstream text;
            text << file.rdbuf();
            requests.push_back(text.str());
        }
        else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--hold") == 0) hold = true;
        else if (std::strcmp(argv[i], "--non-dumpable") == 0 && ::prctl(PR_SET_DUMPABLE, 0) != 0) return 2;
    }

    PipeClient client;
    DWORD error = 0;
    if (!client.openExisting(name.c_str(), openMs, error)) {
        say("open failed " + std::to_string(error));
        return 1;
    }
    say("open ok");
    for (const std::string& request : requests) {
        std::string reply;
        if (!writeFrame(client, request) || !readFrame(client, reply, 30000)) {
            say("no reply");
            return 1;
        }
        say("reply " + reply);
    }
    for (int i = 0; i < frames; ++i) {
        std::string frame;
        if (!readFrame(client, frame, 30000)) {
            say("no frame");
            return 1;
        }
        say("frame " + frame);
    }
    if (hold) {
        say("holding");
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        say("closed");
    }
    return 0;
}
