// Recording stand-ins for the command bodies that are not linked in yet. Each appends one
// line "<body>|<argument>|..." to the world's devnode/seam-calls, so that a test sees which
// body the dispatcher reached with which arguments. KOVA_DEVNODE_SEAM_REFUSE=1 refuses the
// package snapshot; KOVA_DEVNODE_SEAM_EXIT gives the bodies' exit code (default 0).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "devnode/command_bodies.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::devnode {

namespace {

constexpr char16_t kSnapshotInf[] = u"C:\\Windows\\Temp\\kova-snapshot\\kova_audio.inf";

void record(std::initializer_list<std::u16string> fields) {
    std::string line;
    for (const std::u16string& field : fields) {
        if (!line.empty()) line += '|';
        line += platform::narrow(field);
    }
    line += '\n';
    if (!platform::ensureWorldDir("devnode")) return;
    const std::string path = platform::worldPath("devnode/seam-calls");
    // One write of the whole line with O_APPEND keeps lines whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

int seamExit() {
    const char* text = std::getenv("KOVA_DEVNODE_SEAM_EXIT");
    return text ? std::atoi(text) : 0;
}

std::u16string flag(bool value) { return value ? u"1" : u"0"; }

}  // namespace

bool takePackageSnapshot(const std::u16string& inputPath) {
    record({u"takePackageSnapshot", inputPath});
    const char* refuse = std::getenv("KOVA_DEVNODE_SEAM_REFUSE");
    return !(refuse && std::string(refuse) == "1");
}

std::u16string snapshotInfPath() { return kSnapshotInf; }

int installDevice(const std::u16string& snapshotInf, const std::u16string& statePath, bool rollback) {
    record({u"installDevice", snapshotInf, statePath, flag(rollback)});
    return seamExit();
}

int removeDevice(const std::u16string& snapshotInf, const std::u16string& inputInf) {
    record({u"removeDevice", snapshotInf, inputInf});
    return seamExit();
}

int verifyActivation(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    record({u"verifyActivation", version, date, statePath});
    return seamExit();
}

int hotActivate(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    record({u"hotActivate", version, date, statePath});
    return seamExit();
}

int auditCurrent(const std::u16string& snapshotInf) {
    record({u"auditCurrent", snapshotInf});
    return seamExit();
}

}  // namespace kova::devnode
