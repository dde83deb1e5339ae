/*
 * Builds the names of tasks, RunOnce values and copy folders from one table and the installation's
 * hash. The RunOnce and folder names take their hash from the finished task name, so all three
 * agree, and a missing hash makes each of them empty.
 */
#include "updater/recovery/recovery_names.h"

#include "common/install_dir_hash.h"

namespace kova::updater {

namespace {

struct KindNames {
    const char16_t* taskWord;
    const char16_t* folderWord;
    const char16_t* runOnceBase;
};

// The order must match recoveryKindIndex and the kind bits: index 2 belongs to bit 1 << 2 = 4, the
// marker release.
constexpr KindNames kKinds[] = {
    {u"OTA", u"ota", u"!KOVA Update Recovery"},
    {u"Installer Driver", u"installer", u"!KOVA Installer Driver Recovery"},
    {u"Marker Release", u"marker", u"!KOVA Installer Marker Release"},
    {u"Driver Verify", u"verify", u"!KOVA Installer Driver Verify"},
};

// The 16 units after the task name's last space, or empty.
std::u16string hashOfTaskName(const std::u16string& name) {
    // In "KOVA OTA Recovery " plus 16 hash units the last space is at 17 and the size is 34, so 34
    // - 17 - 1 = 16 passes.
    const std::size_t space = name.rfind(u' ');
    if (space == std::u16string::npos || name.size() - space - 1 != 16) return {};
    return name.substr(space + 1);
}

}  // namespace

int recoveryKindIndex(unsigned kind) {
    // The match is exact, so a mask of several kinds, such as 3, gives -1.
    switch (kind) {
        case kRecoveryUpdate: return 0;
        case kRecoveryInstallerDriver: return 1;
        case kRecoveryMarkerRelease: return 2;
        case kRecoveryDriverVerify: return 3;
        default: return -1;
    }
}

std::u16string recoveryTaskName(unsigned kind, std::u16string_view installDir) {
    const int index = recoveryKindIndex(kind);
    const std::u16string hash = installDirTaskHash(installDir);
    if (index < 0 || hash.empty()) return {};
    return std::u16string(u"KOVA ") + kKinds[index].taskWord + u" Recovery " + hash;
}

std::u16string recoveryRunOnceBaseName(unsigned kind) {
    const int index = recoveryKindIndex(kind);
    return index < 0 ? std::u16string() : std::u16string(kKinds[index].runOnceBase);
}

std::u16string recoveryRunOnceName(unsigned kind, std::u16string_view installDir) {
    const std::u16string hash = hashOfTaskName(recoveryTaskName(kind, installDir));
    if (hash.empty()) return {};
    return recoveryRunOnceBaseName(kind) + u" " + hash;
}

std::u16string recoveryRunOnceNextName(std::u16string_view runOnceBase, std::u16string_view ownName) {
    const std::size_t space = ownName.rfind(u' ');
    if (runOnceBase.empty() || space == std::u16string_view::npos) return {};
    // The suffix keeps its leading space: "!KOVA Update Recovery <hash>" becomes "!KOVA Update
    // Recovery Next <hash>".
    return std::u16string(runOnceBase) + u" Next" + std::u16string(ownName.substr(space));
}

std::u16string recoveryCopyFolderName(int kindIndex, std::u16string_view installDir) {
    if (kindIndex < 0 || kindIndex > 3) return {};
    const std::u16string hash = hashOfTaskName(recoveryTaskName(1u << kindIndex, installDir));
    if (hash.empty()) return {};
    return std::u16string(kRecoveryFolderPrefix) + kKinds[kindIndex].folderWord + u"-" + hash;
}

}  // namespace kova::updater
