/*
 * Starts the application under the token of a running explorer.exe, so that it gets that user's
 * rights. relaunchApp pins the image and then goes through rounds of three routes: a shell in this
 * process's session, the ranked shells of the user sessions, and a COM call that has the desktop
 * shell start it. Both token routes list processes through explorerProcesses and accept a token
 * only from findShellToken; the route closes that token after the start. PreflightRelaunchGuard
 * calls relaunchApp from its destructor when armed and neither the maintenance marker nor the
 * journal is present.
 */
#include "updater/process/relaunch.h"

#include <algorithm>

#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/security/security.h"
#include "kova/platform/shell/shell_windows.h"
#include "kova/platform/processes/toolhelp.h"
#include "kova/platform/system/version_info.h"
#include "updater/trust/install_paths.h"
#include "updater/process/process_control.h"
#include "updater/state/transaction_journal.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace p = kova::platform;
namespace {

// Windows reports this value when no session is attached to the console; ownSession returns it for
// a failed lookup too, so isUserSession rejects both cases with one test.
constexpr p::DWORD kNoSession = 0xFFFFFFFFu;
constexpr p::DWORD kShellTokenAccess = p::TOKEN_ASSIGN_PRIMARY | p::TOKEN_DUPLICATE | p::TOKEN_QUERY |
                                       p::TOKEN_ADJUST_DEFAULT | p::TOKEN_ADJUST_SESSIONID;

bool isUserSession(p::DWORD session) { return session != 0 && session != kNoSession; }

unsigned long code(p::DWORD value) { return static_cast<unsigned long>(value); }

p::DWORD ownSession() {
    p::DWORD session = kNoSession;
    if (!p::ProcessIdToSessionId(p::GetCurrentProcessId(), &session)) return kNoSession;
    return session;
}

struct Shell {
    p::DWORD pid;
    p::DWORD session;
};

// The explorer.exe processes of one snapshot, in its order, with their sessions.
std::vector<Shell> explorerProcesses() {
    std::vector<Shell> shells;
    p::HANDLE snapshot = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
    if (snapshot == p::INVALID_HANDLE_VALUE) return shells;
    p::PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = p::Process32FirstW(snapshot, &entry); more; more = p::Process32NextW(snapshot, &entry)) {
        // szExeFile is a bare file name, so this is only a first filter; findShellToken compares
        // the full path.
        if (!equalsIgnoringCase(entry.szExeFile, u"explorer.exe")) continue;
        p::DWORD session = kNoSession;
        if (!p::ProcessIdToSessionId(entry.th32ProcessID, &session)) continue;
        shells.push_back({entry.th32ProcessID, session});
    }
    p::CloseHandle(snapshot);
    return shells;
}

bool startWithToken(p::HANDLE token, std::u16string_view appPath, std::u16string_view installDir) {
    // Quoted, so a path with spaces stays one argument, and kept in a mutable string because
    // CreateProcessWithTokenW may write to the command line buffer.
    std::u16string line = quoteArgument(appPath);
    const std::u16string app(appPath);
    const std::u16string folder(installDir);
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION child{};
    if (!p::CreateProcessWithTokenW(token, 0, app.c_str(), line.data(), 0, nullptr, folder.c_str(), &startup, &child)) {
        return false;
    }
    p::CloseHandle(child.hThread);
    p::CloseHandle(child.hProcess);
    return true;
}

// Same-session shell: every explorer.exe of this process's session, each only through the
// checks of findShellToken, so an elevated one never lends its token.
bool relaunchViaSameSessionShell(std::u16string_view appPath, std::u16string_view installDir) {
    const p::DWORD session = ownSession();
    if (!isUserSession(session)) return false;
    for (const Shell& shell : explorerProcesses()) {
        if (shell.session != session) continue;
        p::HANDLE token = nullptr;
        if (!findShellToken(shell.pid, token)) continue;
        const bool started = startWithToken(token, appPath, installDir);
        // Read before CloseHandle, which may overwrite the last error.
        const p::DWORD error = p::GetLastError();
        p::CloseHandle(token);
        if (started) {
            logLine(u"relaunched via shell token");
            return true;
        }
        logLine(u"CreateProcessWithTokenW failed (error 0x%08lX)", code(error));
        // Once a token was accepted, a failed start ends this route without trying further shells;
        // relaunchApp then goes on to the next route.
        return false;
    }
    return false;
}

// The candidates include this process's own session, ranked first, so after a failed same-session
// start this route may try the same shell again.
bool relaunchViaInteractiveSession(std::u16string_view appPath, std::u16string_view installDir) {
    p::HANDLE token = nullptr;
    p::DWORD session = 0;
    if (!findInteractiveShellToken(token, session)) return false;
    const bool started = startWithToken(token, appPath, installDir);
    const p::DWORD error = p::GetLastError();
    p::CloseHandle(token);
    if (started) {
        logLine(u"relaunched into interactive session %lu via standard-user token", code(session));
        return true;
    }
    logLine(u"cross-session relaunch failed (error 0x%08lX)", code(error));
    return false;
}

// A counted string or a VARIANT that frees what it holds.
struct Text {
    p::BSTR value;
    explicit Text(std::u16string_view text) : value(p::SysAllocString(std::u16string(text).c_str())) {}
    ~Text() { p::SysFreeString(value); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};
struct Variant {
    p::VARIANT value;
    Variant() { p::VariantInit(&value); }
    // Frees by type: a string is released only when vt says VT_BSTR, so vt has to match the member
    // that was filled.
    ~Variant() { p::VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Walks from the shell's window list to the desktop window, its browser, its view and the view's
// background object, and from there to the Application object. These objects live in explorer.exe,
// so the final ShellExecute starts the program from there and not from this process.
p::HRESULT desktopShellExecute(std::u16string_view appPath, std::u16string_view installDir) {
    p::ComPtr<p::IShellWindows> windows;
    p::HRESULT hr = p::CoCreateInstance(p::CLSID_ShellWindows, nullptr, p::CLSCTX_LOCAL_SERVER, p::IID_IShellWindows,
                                        windows.putVoid());
    if (p::FAILED(hr)) return hr;
    Variant location;
    location.value.vt = p::VT_I4;
    location.value.lVal = 0;  // the desktop
    Variant root;
    p::LONG window = 0;
    p::ComPtr<p::IDispatch> desktop;
    hr = windows->FindWindowSW(&location.value, &root.value, p::SWC_DESKTOP, &window, p::SWFO_NEEDDISPATCH, desktop.put());
    if (p::FAILED(hr)) return hr;
    // FindWindowSW can answer S_FALSE when it finds no window, which FAILED does not catch.
    if (hr != p::S_OK || !desktop) return p::E_NOTFOUND;
    p::ComPtr<p::IServiceProvider> services;
    if (hr = desktop->QueryInterface(p::IID_IServiceProvider, services.putVoid()); p::FAILED(hr)) return hr;
    p::ComPtr<p::IShellBrowser> browser;
    hr = services->QueryService(p::SID_STopLevelBrowser, p::IID_IShellBrowser, browser.putVoid());
    if (p::FAILED(hr)) return hr;
    p::ComPtr<p::IShellView> view;
    if (hr = browser->QueryActiveShellView(view.put()); p::FAILED(hr)) return hr;
    if (!view) return p::E_NOTFOUND;
    p::ComPtr<p::IDispatch> background;
    if (hr = view->GetItemObject(p::SVGIO_BACKGROUND, p::IID_IDispatch, background.putVoid()); p::FAILED(hr)) return hr;
    p::ComPtr<p::IShellFolderViewDual> folderView;
    if (hr = background->QueryInterface(p::IID_IShellFolderViewDual, folderView.putVoid()); p::FAILED(hr)) return hr;
    p::ComPtr<p::IDispatch> application;
    if (hr = folderView->get_Application(application.put()); p::FAILED(hr)) return hr;
    if (!application) return p::E_NOTFOUND;
    p::ComPtr<p::IShellDispatch2> shell;
    if (hr = application->QueryInterface(p::IID_IShellDispatch2, shell.putVoid()); p::FAILED(hr)) return hr;
    const Text file(appPath);
    Variant arguments;
    Variant folder;
    folder.value.vt = p::VT_BSTR;
    folder.value.bstrVal = p::SysAllocString(std::u16string(installDir).c_str());
    Variant verb;
    Variant show;
    show.value.vt = p::VT_I4;
    show.value.lVal = 1;  // normal
    if (file.value == nullptr || folder.value.bstrVal == nullptr) return p::E_OUTOFMEMORY;
    return shell->ShellExecute(file.value, arguments.value, folder.value, verb.value, show.value);
}

}  // namespace

p::HRESULT shellExecuteFromDesktop(std::u16string_view appPath, std::u16string_view installDir) {
    const p::HRESULT init = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED);
    // The COM pointers are locals of the called function, so they are released before
    // CoUninitialize runs.
    const p::HRESULT hr = desktopShellExecute(appPath, installDir);
    // Only a successful init is paid back, S_FALSE for an already initialized thread included.
    // When the thread already has a different apartment, init fails but COM is usable, so the
    // attempt above goes ahead regardless.
    if (p::SUCCEEDED(init)) p::CoUninitialize();
    return hr;
}

std::vector<ShellCandidate> orderShellCandidates(std::vector<ShellCandidate> shells, p::DWORD own, p::DWORD console) {
    std::vector<ShellCandidate> out;
    for (ShellCandidate c : shells) {
        if (!isUserSession(c.sessionId)) continue;
        // The incoming rank is overwritten. With own session 2 and console session 1, shells in
        // sessions 0, 1, 2 and 3 come out as 2 (rank 3), 1 (rank 2), 3 (rank 1), and session 0 is
        // dropped. When own and console are the same session, rank 3 wins.
        c.rank = isUserSession(own) && c.sessionId == own ? 3 : isUserSession(console) && c.sessionId == console ? 2 : 1;
        out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(), [](const ShellCandidate& a, const ShellCandidate& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.sessionId != b.sessionId) return a.sessionId < b.sessionId;
        return a.processId < b.processId;
    });
    return out;
}

std::vector<ShellCandidate> collectShellCandidates() {
    std::vector<ShellCandidate> shells;
    for (const Shell& s : explorerProcesses()) shells.push_back({s.pid, s.session, 1});
    return orderShellCandidates(std::move(shells), ownSession(), p::WTSGetActiveConsoleSessionId());
}

// Opens the process, checks its image path, duplicates its token and then examines the duplicate.
// The token is null on every failure; on success the caller owns it and must close it.
bool findShellToken(p::DWORD processId, p::HANDLE& token) {
    token = nullptr;
    char16_t windows[260] = {};
    const p::UINT length = p::GetWindowsDirectoryW(windows, 260);
    if (length == 0 || length >= 260) return false;
    const std::u16string expected = std::u16string(windows, length) + u"\\explorer.exe";
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, processId);
    if (process == nullptr) return false;
    std::u16string image;
    const bool isShell = processImagePath(process, image) && equalsIgnoringCase(image, expected);
    p::HANDLE own = nullptr;
    const bool opened = isShell && p::OpenProcessToken(process, p::TOKEN_DUPLICATE, &own);
    p::CloseHandle(process);
    if (!opened) return false;
    p::HANDLE primary = nullptr;
    const bool duplicated =
        p::DuplicateTokenEx(own, kShellTokenAccess, nullptr, p::SecurityImpersonation, p::TokenPrimary, &primary);
    p::CloseHandle(own);
    if (!duplicated) return false;
    p::TOKEN_ELEVATION elevation{};
    p::DWORD size = 0;
    bool ok = p::GetTokenInformation(primary, p::TokenElevation, &elevation, sizeof elevation, &size) &&
              elevation.TokenIsElevated == 0;
    if (ok) {
        p::DWORD needed = 0;
        // This call is meant to fail: with no buffer it only reports the size needed.
        p::GetTokenInformation(primary, p::TokenIntegrityLevel, nullptr, 0, &needed);
        // Eight-byte elements keep the label structure, which holds a pointer, aligned. 28 needed
        // bytes give (28 + 7) / 8 + 1 = 5 elements, or 40 bytes; 0 still gives one element, and
        // the needed > 0 test below then rejects it.
        std::vector<std::uint64_t> buffer((needed + 7) / 8 + 1);
        auto* label = reinterpret_cast<p::TOKEN_MANDATORY_LABEL*>(buffer.data());
        ok = needed > 0 &&
             p::GetTokenInformation(primary, p::TokenIntegrityLevel, label, static_cast<p::DWORD>(buffer.size() * 8), &size) &&
             label->Label.Sid != nullptr && *p::GetSidSubAuthorityCount(label->Label.Sid) > 0;
        if (ok) {
            // The last subauthority of the label's SID is the integrity level.
            const p::DWORD rid = *p::GetSidSubAuthority(label->Label.Sid, *p::GetSidSubAuthorityCount(label->Label.Sid) - 1u);
            // Medium starts at 0x2000 and high at 0x3000, so 0x2100 passes while 0x1000 (low) and
            // 0x3000 are refused.
            ok = rid >= 0x2000 && rid <= 0x2FFF;
        }
    }
    if (!ok) {
        p::CloseHandle(primary);
        return false;
    }
    token = primary;
    return true;
}

bool findInteractiveShellToken(p::HANDLE& token, p::DWORD& sessionId) {
    for (const ShellCandidate& c : collectShellCandidates()) {
        if (findShellToken(c.processId, token)) {
            sessionId = c.sessionId;
            return true;
        }
    }
    return false;
}

bool relaunchApp(std::u16string_view appPath, std::u16string_view installDir) {
    // Held through all rounds, so the image that was pinned cannot be replaced before a later
    // round starts it.
    PinnedExecutable pin;
    if (!pinExecutable(pin, appPath)) {
        logLine(u"relaunch refused an untrusted or unpinnable app image");
        return false;
    }
    for (int round = 0; round < kRelaunchRounds; ++round) {
        // No wait before the first round: 15 rounds have 14 waits of 2000 ms, which gives a shell
        // 28 seconds of waiting in which to appear.
        if (round > 0) p::Sleep(kRelaunchRoundWaitMs);
        if (relaunchViaSameSessionShell(appPath, installDir)) return true;
        if (relaunchViaInteractiveSession(appPath, installDir)) return true;
        // The shell starts it as itself: its token, never this process's, reaches the app.
        if (p::SUCCEEDED(shellExecuteFromDesktop(appPath, installDir))) {
            logLine(u"relaunched via desktop shell fallback");
            return true;
        }
    }
    return false;
}

PreflightRelaunchGuard::~PreflightRelaunchGuard() {
    if (!armed) return;
    const std::u16string folder = trimTrailingSeparators(installDir);
    const std::u16string marker = folder + u"\\.kova-maintenance";
    // The journal is written before files are swapped, so its presence can mean a half-replaced
    // installation; either file is enough to hold the application back.
    if (p::GetFileAttributesW(marker.c_str()) != p::INVALID_FILE_ATTRIBUTES ||
        p::GetFileAttributesW(otaJournalPath(folder).c_str()) != p::INVALID_FILE_ATTRIBUTES) {
        logLine(u"automatic relaunch suppressed: recovery state is active");
        return;
    }
    const std::u16string app = installedAppPath(folder);
    if (p::GetFileAttributesW(app.c_str()) == p::INVALID_FILE_ATTRIBUTES) return;
    // A destructor has no result to return, so a failure only reaches the log. Leaving the scope
    // can take as long as all the rounds together.
    if (!relaunchApp(app, folder)) logLine(u"automatic preflight-failure relaunch did not succeed");
}

}  // namespace kova::updater
