// Recording stand-ins for the installation, removal and activation bodies. Each appends one
// line "<body>|<argument>|..." to C:\Windows\Temp\kova-devnode-seam-calls.txt, so that a
// test sees which body the dispatcher reached with which arguments.
// KOVA_DEVNODE_SEAM_EXIT gives the bodies' exit code (default 0).
#include <string>

#include "devnode/command_bodies.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

// Joins the fields with '|' and appends them as one line: removeDevice with a.inf and b.inf gives
// "removeDevice|a.inf|b.inf". An empty argument keeps its place, as in "installDevice|a.inf||0",
// provided the first field, the body's name, is not empty.
void record(std::initializer_list<std::u16string> fields) {
    std::string line;
    for (const std::u16string& field : fields) {
        if (!line.empty()) line += '|';
        line += platform::narrow(field);
    }
    line += '\n';
    namespace p = kova::platform;
    // OPEN_ALWAYS keeps existing content, so lines from earlier runs remain until someone deletes
    // the file. Share mode 0 excludes other openers meanwhile; if the open fails, the line is
    // dropped and the exit code does not change.
    const p::HANDLE file = p::CreateFileW(u"C:\\Windows\\Temp\\kova-devnode-seam-calls.txt", p::GENERIC_WRITE, 0,
                                          nullptr, p::OPEN_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return;
    p::LARGE_INTEGER zero{};
    p::DWORD wrote = 0;
    if (p::SetFilePointerEx(file, zero, nullptr, p::FILE_END)) {
        p::WriteFile(file, line.data(), static_cast<p::DWORD>(line.size()), &wrote, nullptr);
    }
    p::CloseHandle(file);
}

// Read again on each call, and shared by all four bodies.
int seamExit() { return platform::wtoi(platform::environmentVariable(u"KOVA_DEVNODE_SEAM_EXIT").c_str()); }

std::u16string flag(bool value) { return value ? u"1" : u"0"; }

}  // namespace

int installDevice(const std::u16string& snapshotInf, const std::u16string& statePath, bool rollback) {
    record({u"installDevice", snapshotInf, statePath, flag(rollback)});
    return seamExit();
}

// Has the same signature as the real body in remove_device.cpp, so a program can link only one of
// the two.
int removeDevice(const std::u16string& snapshotInf, const std::u16string& inputInf) {
    record({u"removeDevice", snapshotInf, inputInf});
    return seamExit();
}

int verifyActivation(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    record({u"verifyActivation", version, date, statePath});
    return seamExit();
}

// Takes the same arguments as verifyActivation; only the first field tells the two apart in the
// file.
int hotActivate(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    record({u"hotActivate", version, date, statePath});
    return seamExit();
}

}  // namespace kova::devnode
