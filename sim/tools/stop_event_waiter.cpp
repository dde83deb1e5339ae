// Stands in for a running engine's stop event: creates the named event in this
// process's session, says "ready", and reports whether it was set within the time.
// usage: stop_event_waiter <event name> <milliseconds>
#include <cstdio>
#include <cstdlib>

#include "kova/platform/sync.h"
#include "kova/platform/text.h"

int main(int argc, char** argv) {
    namespace p = kova::platform;
    if (argc != 3) {
        std::fprintf(stderr, "usage: stop_event_waiter <event name> <milliseconds>\n");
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
    p::DWORD result = p::WaitForSingleObject(event, static_cast<p::DWORD>(std::strtoul(argv[2], nullptr, 10)));
    std::printf(result == p::WAIT_OBJECT_0 ? "signalled\n" : "timeout\n");
    std::fflush(stdout);
    p::CloseHandle(event);
    return result == p::WAIT_OBJECT_0 ? 0 : 1;
}
