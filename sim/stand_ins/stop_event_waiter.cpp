// Stands in for a running engine's stop event: creates the named event in this
// process's session, says "ready", and reports whether it was set within the time.
// usage: stop_event_waiter <event name> <milliseconds|-1> [--exit-after <ms>] [--ignore]
//   -1 waits for ever; --exit-after: once the event is set, exits T ms later (on the world's
//   clock); --ignore: the event is there but changes nothing: it runs for the time given
//   (-1: never ends by itself) and then exits as "timeout".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: stop_event_waiter <event name> <milliseconds|-1> [--exit-after <ms>] [--ignore]\n"
                              "  Creates the named event, says \"ready\" and reports whether it was set within the time.\n")) {
        return 0;
    }
    namespace p = kova::platform;
    p::DWORD exitAfter = 0;
    bool ignore = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
            exitAfter = static_cast<p::DWORD>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--ignore") == 0) {
            ignore = true;
        } else {
            argc = 0;
        }
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: stop_event_waiter <event name> <milliseconds|-1> [--exit-after <ms>] [--ignore]\n");
        return 2;
    }
    std::u16string name = p::widen(argv[1]);
    p::HANDLE event = p::CreateEventW(nullptr, p::TRUE, p::FALSE, name.c_str());
    if (!event) {
        std::printf("create failed %u\n", p::GetLastError());
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto lifetime = static_cast<p::DWORD>(std::strtoul(argv[2], nullptr, 10));
    if (ignore) {
        p::Sleep(lifetime);
        std::printf("timeout\n");
        std::fflush(stdout);
        return 1;
    }
    p::DWORD result = p::WaitForSingleObject(event, lifetime);
    std::printf(result == p::WAIT_OBJECT_0 ? "signalled\n" : "timeout\n");
    std::fflush(stdout);
    if (result == p::WAIT_OBJECT_0 && exitAfter > 0) p::Sleep(exitAfter);
    p::CloseHandle(event);
    return result == p::WAIT_OBJECT_0 ? 0 : 1;
}
