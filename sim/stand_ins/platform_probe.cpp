// platform_probe: drives the layer's cross-process facilities from a second process.
//   event-create <name> <manual|auto> <set|unset>  prints "created" or "existed", then
//       obeys stdin lines "set", "reset", "wait <ms>", "quit" (EOF quits too)
//   event-open <name> [set]   prints "opened" (and "set"), or ends with the Win32 error
//   event-wait <name> <ms>    prints "waiting", then "signalled" or "timeout"
//   console                   as a GUI program: attaches to the parent's console and
//                             prints "attached", or ends with the Win32 error
//   debug <text>              passes <text> to OutputDebugStringW
//   tick-wait <ms>            waits <ms> on an event nobody sets, then sleeps <ms>; prints
//                             "waited <ticks> slept <ticks>" (GetTickCount64 differences)
//   command-line ...          prints "line=" and its GetCommandLineW on standard output and
//                             "error-stream" on standard error
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova/platform/clock.h"
#include "kova/platform/processes/command_line.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"

namespace {

using namespace kova::platform;

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

const char* waitWord(DWORD result) {
    if (result == WAIT_OBJECT_0) return "signalled";
    if (result == WAIT_TIMEOUT) return "timeout";
    return "failed";
}

int eventCreate(const std::u16string& name, bool manual, bool set) {
    HANDLE event = CreateEventW(nullptr, manual, set, name.c_str());
    if (!event) ExitProcess(GetLastError());
    say(GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created");
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "set", 3) == 0) {
            SetEvent(event);
            say("done");
        } else if (std::strncmp(line, "reset", 5) == 0) {
            ResetEvent(event);
            say("done");
        } else if (std::strncmp(line, "wait ", 5) == 0) {
            auto ms = static_cast<DWORD>(std::strtoul(line + 5, nullptr, 10));
            say(waitWord(WaitForSingleObject(event, ms)));
        } else if (std::strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    CloseHandle(event);
    return 0;
}

int eventOpen(const std::u16string& name, bool set) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    if (!event) ExitProcess(GetLastError());
    say("opened");
    if (set) {
        if (!SetEvent(event)) ExitProcess(GetLastError());
        say("set");
    }
    CloseHandle(event);
    return 0;
}

int eventWait(const std::u16string& name, DWORD ms) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) ExitProcess(GetLastError());
    say("waiting");
    DWORD result = WaitForSingleObject(event, ms);
    say(waitWord(result));
    CloseHandle(event);
    return result == WAIT_OBJECT_0 ? 0 : 1;
}

int console() {
    initialiseGuiSubsystemProcess();
    say("before attach");  // goes nowhere: a GUI program has no console yet
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) ExitProcess(GetLastError());
    say("attached");
    return 0;
}

int tickWait(DWORD ms) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const ULONGLONG start = GetTickCount64();
    const DWORD result = WaitForSingleObject(event, ms);
    const ULONGLONG waited = GetTickCount64();
    Sleep(ms);
    const ULONGLONG slept = GetTickCount64();
    CloseHandle(event);
    std::printf("%s waited %llu slept %llu\n", waitWord(result), static_cast<unsigned long long>(waited - start),
                static_cast<unsigned long long>(slept - waited));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    std::u16string name = argc > 2 ? widen(argv[2]) : std::u16string();
    if (command == "event-create" && argc == 5) {
        return eventCreate(name, std::strcmp(argv[3], "manual") == 0, std::strcmp(argv[4], "set") == 0);
    }
    if (command == "event-open" && (argc == 3 || argc == 4)) return eventOpen(name, argc == 4);
    if (command == "event-wait" && argc == 4) {
        return eventWait(name, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    }
    if (command == "console") return console();
    if (command == "command-line") {
        std::printf("line=%s\n", narrow(GetCommandLineW()).c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "error-stream\n");
        return 0;
    }
    if (command == "tick-wait" && argc == 3) return tickWait(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    if (command == "debug" && argc == 3) {
        OutputDebugStringW(name.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: platform_probe event-create|event-open|event-wait|console|debug ...\n");
    return 2;
}
