/*
 * Turns the command line into one call of a command body and returns that body's exit code. The
 * commands that take an INF first have a package snapshot made and then work from the snapshot's
 * copy. Where no state path is given, install derives one from the INF's location, and verify and
 * hot-activate from the helper's own.
 */
#include "devnode/dispatch.h"

#include <vector>

#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/devnode_types.h"
#include "devnode/text_rules.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process_info.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

constexpr char16_t kStateFileName[] = u".kova-driver-activation-state";
constexpr p::DWORD kModuleBufferUnits = 32768;

std::u16string cutBeforeLastSeparator(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

// Steps shared by both defaults: drop the file name, then its folder.
std::u16string stateBesideParentOf(const std::u16string& fullPath) {
    // For "C:\a\pkg\x.inf" the two cuts give "C:\a\pkg" and then "C:\a", where the state file
    // goes. "C:\x.inf" leaves nothing after the second cut, so there is no default.
    const std::u16string parent = cutBeforeLastSeparator(cutBeforeLastSeparator(fullPath));
    if (parent.empty()) return {};
    return parent + u"\\" + kStateFileName;
}

void printUsage() {
    writeOutput(u"Usage:\n");
    writeOutput(u"  kova_devnode.exe install <path-to-kova_audio.inf> [state-path [--rollback]]\n");
    writeOutput(u"  kova_devnode.exe verify <expected-version> <expected-date> [state-path]\n");
    writeOutput(u"  kova_devnode.exe hot-activate <expected-version> <expected-date> [state-path]\n");
    writeOutput(u"  kova_devnode.exe audit-current <path-to-exact-INF>\n");
    writeOutput(u"  kova_devnode.exe audit-catalog\n");
    writeOutput(u"  kova_devnode.exe resume-endpoints\n");
    writeOutput(u"  kova_devnode.exe remove <path-to-exact-INF>\n");
}

}  // namespace

std::u16string defaultStatePathForInf(const std::u16string& infPath) {
    // The sizing call counts the terminating null but the second call does not, so a result that
    // reaches `size` means the path no longer fits.
    const p::DWORD size = p::GetFullPathNameW(infPath.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::vector<char16_t> buffer(size);
    const p::DWORD written = p::GetFullPathNameW(infPath.c_str(), size, buffer.data(), nullptr);
    if (written == 0 || written >= size) return {};
    return stateBesideParentOf(std::u16string(buffer.data(), written));
}

std::u16string defaultStatePathForHelper() {
    std::vector<char16_t> buffer(kModuleBufferUnits);
    const p::DWORD written = p::GetModuleFileNameW(nullptr, buffer.data(), kModuleBufferUnits);
    // GetModuleFileNameW returns the full buffer size when it cuts the path short, so that value
    // is refused along with 0.
    if (written == 0 || written >= kModuleBufferUnits) return {};
    return stateBesideParentOf(std::u16string(buffer.data(), written));
}

int main(int argc, const char16_t* const* argv) {
    std::vector<std::u16string> words;
    // The program name is skipped, and a null argument becomes an empty word because a string
    // cannot be built from null.
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : u"");
    const std::size_t n = words.size();
    const std::u16string command = n >= 1 ? words[0] : std::u16string();
    auto is = [&](const char16_t* word) { return n >= 1 && equalsIgnoringCase(command, word); };

    if (is(u"install") && n >= 2) {
        const std::u16string& inf = words[1];
        if (!privileged_input::isValidAbsolutePath(inf)) return kExitInputRefused;
        const std::u16string statePath = n >= 3 ? words[2] : defaultStatePathForInf(inf);
        // Both paths are checked before the snapshot is taken, so a refused state path leaves no
        // snapshot behind. This also covers an empty default.
        if (!privileged_input::isValidAbsolutePath(statePath)) return kExitInputRefused;
        if (!takePackageSnapshot(inf)) return kExitInputRefused;
        // The flag counts only as the fourth word, so a rollback needs an explicit state path; any
        // other fourth word is ignored.
        const bool rollback = n >= 4 && equalsIgnoringCase(words[3], u"--rollback");
        return installDevice(snapshotInfPath(), statePath, rollback);
    }
    // Unlike the other commands, remove accepts no extra words, and it reports a refused snapshot
    // with its own exit code.
    if (is(u"remove") && n == 2) {
        if (!takePackageSnapshot(words[1])) return kExitRemoveRefused;
        return removeDevice(snapshotInfPath(), words[1]);
    }
    if ((is(u"verify") || is(u"hot-activate")) && n >= 3) {
        const std::u16string statePath = n >= 4 ? words[3] : defaultStatePathForHelper();
        return is(u"verify") ? verifyActivation(words[1], words[2], statePath)
                             : hotActivate(words[1], words[2], statePath);
    }
    if (is(u"audit-current") && n >= 2) {
        if (!takePackageSnapshot(words[1])) return kExitInputRefused;
        return auditCurrent(snapshotInfPath());
    }
    if (is(u"audit-catalog")) return auditCatalog();
    if (is(u"resume-endpoints")) return resumeEndpoints();
    printUsage();
    return kExitUsage;
}

}  // namespace kova::devnode
