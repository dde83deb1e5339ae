// Relaunching the desktop application as the signed-in user, never with the helper's own
// (elevated) token: through a medium, non-elevated token of a user's explorer.exe, else by
// asking the desktop shell of this session to start it as the shell itself runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr int kRelaunchRounds = 15;
inline constexpr platform::DWORD kRelaunchRoundWaitMs = 2000;

struct ShellCandidate {
    platform::DWORD processId = 0;
    platform::DWORD sessionId = 0;
    int rank = 1;  // 3 this process's session, 2 the console's, 1 any other
};

// Ranks and orders explorer.exe processes: by rank from high to low, then session id and
// process id from low to high. Sessions 0 and 0xFFFFFFFF are no candidates.
std::vector<ShellCandidate> orderShellCandidates(std::vector<ShellCandidate> shells, platform::DWORD ownSession,
                                                 platform::DWORD consoleSession);
// The explorer.exe processes of the snapshot, ranked and ordered.
std::vector<ShellCandidate> collectShellCandidates();

// A primary, not elevated, medium-integrity token of the Windows folder's explorer.exe.
bool findShellToken(platform::DWORD processId, platform::HANDLE& token);
bool findInteractiveShellToken(platform::HANDLE& token, platform::DWORD& sessionId);
// The desktop's shell window of this session runs the application (no arguments, the
// installation as its folder, no verb, shown normally). S_OK, or the first failing step's
// result; a step that answers without its object gives E_NOTFOUND.
platform::HRESULT shellExecuteFromDesktop(std::u16string_view appPath, std::u16string_view installDir);
bool relaunchApp(std::u16string_view appPath, std::u16string_view installDir);

// Owned by the apply pipeline: when it leaves scope armed and no recovery state is left in
// the installation, the application is started again.
struct PreflightRelaunchGuard {
    std::u16string installDir;
    bool armed = false;

    ~PreflightRelaunchGuard();
};

}  // namespace kova::updater
