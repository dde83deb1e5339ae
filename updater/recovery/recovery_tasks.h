// Armed recoveries: a protected copy of the helper, a hidden SYSTEM task that runs it at every
// boot and logon, a machine RunOnce value as the second route, and the registry and system
// volume flushed so the arming survives a power cut; cleared when the work is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::updater {

inline constexpr char16_t kRecoveryTaskAuthor[] = u"KOVA Setup";
inline constexpr char16_t kRecoveryTaskDescription[] =
    u"Protected KOVA update recovery authority. KOVA removes this task when recovery reaches a terminal state.";
inline constexpr char16_t kRecoveryTaskSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr char16_t kBootTriggerId[] = u"KOVA recovery at boot";
inline constexpr char16_t kLogonTriggerId[] = u"KOVA recovery at logon";

bool armUpdateRecovery(std::u16string_view installDir);
bool armInstallerDriverRecovery(std::u16string_view installDir);
bool armInstallerMarkerRelease(std::u16string_view installDir);
bool armInstallerDriverVerify(std::u16string_view installDir, std::u16string_view infVersion, std::u16string_view infDate);

bool armRecoveryTask(unsigned kind, std::u16string_view installDir, std::u16string_view arguments,
                     std::u16string_view relocationOption, std::u16string_view runOnceBase);
// The same with the copy made of `source` instead of the running program.
bool armRecoveryTaskFrom(std::u16string_view source, unsigned kind, std::u16string_view installDir,
                         std::u16string_view arguments, std::u16string_view relocationOption, std::u16string_view runOnceBase);
bool registerRecoveryTask(unsigned kind, std::u16string_view installDir, std::u16string_view program,
                          std::u16string_view arguments, std::u16string_view workingDirectory);
bool flushRecoveryRegistration();

// Each kind of the mask: its task (with its copy folder) and this installation's RunOnce values.
void clearRecoveryTasks(std::u16string_view installDir, unsigned mask);

// A drive path made full, '/' as '\', trailing separators gone; empty when it is no drive path.
std::u16string normalizeDrivePath(std::u16string_view path);

// At exit of a relocated run: a recovery copy stays for its task, any other relocation folder
// (and the running program in it) goes at the next restart.
void cleanupRelocationDir(std::u16string_view relocationDir);
// Marks a file, or a folder's whole tree (links themselves, never their targets), for deletion
// at the next restart.
void queueDeleteAtReboot(std::u16string_view path);

}  // namespace kova::updater
