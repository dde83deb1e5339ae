// The names a recovery of one kind and installation goes by: its scheduled task, its RunOnce
// value and its protected copy folder, all ending in the installation folder's task hash.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// Kinds as bit values, so that one clearing can name several.
inline constexpr unsigned kRecoveryUpdate = 1;
inline constexpr unsigned kRecoveryInstallerDriver = 2;
inline constexpr unsigned kRecoveryMarkerRelease = 4;
inline constexpr unsigned kRecoveryDriverVerify = 8;
inline constexpr unsigned kRecoveryActivationValue = 16;  // clearing only: one fixed RunOnce value

inline constexpr char16_t kRecoveryFolderPrefix[] = u".kova-update-recovery-";
inline constexpr char16_t kRunOnceKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char16_t kActivationValueName[] = u"!KOVA Driver Activation Verification";

// 0 to 3 for the four armable kinds, -1 for anything else.
int recoveryKindIndex(unsigned kind);
// "KOVA <word> Recovery <hash>"; empty for another kind or a folder without a hash.
std::u16string recoveryTaskName(unsigned kind, std::u16string_view installDir);
// The RunOnce base name and a space before the task name's hash; empty when there is none.
std::u16string recoveryRunOnceBaseName(unsigned kind);
std::u16string recoveryRunOnceName(unsigned kind, std::u16string_view installDir);
// The second value name a run of the recovery copy writes: base + " Next " + hash. The shell
// deletes a "!" value after the command it started ended, so a route that run rewrote under
// its own name would be gone; this one is not the value that started the run.
std::u16string recoveryRunOnceNextName(std::u16string_view runOnceBase, std::u16string_view ownName);
// ".kova-update-recovery-<word>-<hash>" for kind index 0 to 3; empty otherwise.
std::u16string recoveryCopyFolderName(int kindIndex, std::u16string_view installDir);

}  // namespace kova::updater
