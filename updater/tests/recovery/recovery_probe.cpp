// recovery_probe <action> [arguments], the recovery tasks in a process of their own. Tests sign
// it and install it as an installation's kova_updater.exe, so that the copies it stages are of a
// signed helper:
//   arm ota|installer|marker|verify <install> [<INF version> <INF date>]
//   clear <install> <mask>        cleanup <relocation folder>        queue <path>
//   relocate <operand> <install> apply|recovery                     selfRelocate
//   recover ... | apply ...       (what a recovery task, a RunOnce value or a relocation starts) appends its
//                                 command line, token and session to "$ROOT/log/recovery-runs.log";
//                                 KOVA_PROBE_RECOVER=rearm|clear then re-arms or clears the update recovery,
//                                 "list" appends the RunOnce value names present to "$ROOT/log/runonce-seen.log"
// KOVA_PROBE_FAULT names one fault set up first: registry-flush, copy-flush (the first file flush), runonce-open,
// runonce-write, connect, delete-self. Prints "ok" or "failed"; exits 0 or 1, 2 for a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/security/security.h"
#include "kova/platform/system/task_scheduler.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "updater/recovery/helper_copies.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

namespace {

int report(bool ok) {
    std::printf("%s\n", ok ? "ok" : "failed");
    u::closeLog();
    return ok ? 0 : 1;
}

void setFault() {
    const char* fault = std::getenv("KOVA_PROBE_FAULT");
    const std::string_view f = fault ? fault : "";
    if (f == "registry-flush") p::registry_host::failNextFlush(p::ERROR_ACCESS_DENIED);
    if (f == "copy-flush") p::failNextFileCall(p::FileCallFault::Flush, p::ERROR_WRITE_FAULT);
    if (f == "runonce-open") p::registry_host::failNextWriteOpen(p::registry_host::View::Machine64, p::ERROR_ACCESS_DENIED);
    if (f == "runonce-write") p::registry_host::failNextValueWrite(p::registry_host::View::Machine64, p::ERROR_ACCESS_DENIED);
    if (f == "connect") p::failNextTaskServiceConnect(p::E_ACCESSDENIED);
    // The running program's own file gone, as an uninstall racing the helper leaves it. Windows
    // refuses to delete a running image, so it goes from outside the world.
    if (f == "delete-self") {
        char16_t self[p::MAX_PATH] = {};
        std::string host;
        if (p::GetModuleFileNameW(nullptr, self, p::MAX_PATH) != 0 && p::mapWindowsPath(self, host)) ::unlink(host.c_str());
    }
}

void listRunOnceNames(const std::string& root) {
    std::ofstream out(root + "/log/runonce-seen.log", std::ios::app);
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u::kRunOnceKey, 0, p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY, &key) == 0) {
        for (p::DWORD i = 0;; ++i) {
            char16_t name[300] = {};
            p::DWORD units = 300;
            if (p::RegEnumValueW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != 0) break;
            out << p::narrow(name) << ";";
        }
        p::RegCloseKey(key);
    }
    out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view action = argv[1];
    if (action == "recover" || action == "apply") {
        const char* root = std::getenv("KOVA_SIM_ROOT");
        const char* session = std::getenv("KOVA_SIM_SESSION");
        std::ofstream(std::string(root ? root : ".") + "/log/recovery-runs.log", std::ios::app)
            << p::narrow(p::GetCommandLineW()) << " | system " << (p::standInTokenIsLocalSystem() ? 1 : 0) << " session "
            << (session ? session : "") << "\n";
        // KOVA_PROBE_RECOVER: "rearm" ends as an unfinished recovery does, "clear" as a finished one.
        const char* ending = std::getenv("KOVA_PROBE_RECOVER");
        if (action == "recover" && argc >= 3 && ending != nullptr) {
            u::openUserLog();
            if (std::string_view(ending) == "rearm") u::armUpdateRecovery(p::widen(argv[2]));
            if (std::string_view(ending) == "clear") u::clearRecoveryTasks(p::widen(argv[2]), u::kRecoveryUpdate);
            if (std::string_view(ending) == "list") listRunOnceNames(root ? root : ".");
            u::closeLog();
        }
        return 0;
    }
    u::openUserLog();
    setFault();
    if (action == "arm" && argc >= 4) {
        const std::u16string install = p::widen(argv[3]);
        const std::string_view kind = argv[2];
        if (kind == "ota") return report(u::armUpdateRecovery(install));
        if (kind == "installer") return report(u::armInstallerDriverRecovery(install));
        if (kind == "marker") return report(u::armInstallerMarkerRelease(install));
        if (kind == "verify" && argc == 6) return report(u::armInstallerDriverVerify(install, p::widen(argv[4]), p::widen(argv[5])));
    }
    if (action == "clear" && argc == 4) {
        u::clearRecoveryTasks(p::widen(argv[2]), static_cast<unsigned>(std::atoi(argv[3])));
        return report(true);
    }
    if (action == "cleanup" && argc == 3) {
        u::cleanupRelocationDir(p::widen(argv[2]));
        return report(true);
    }
    if (action == "relocate" && argc == 5) {
        const bool recovery = std::string_view(argv[4]) == "recovery";
        return report(u::selfRelocate(p::widen(argv[2]), p::widen(argv[3]), recovery));
    }
    // One process through several steps: "clear:<mask>", "arm-ota", "cleanup:<folder>".
    if (action == "steps" && argc >= 4) {
        const std::u16string install = p::widen(argv[2]);
        for (int i = 3; i < argc; ++i) {
            const std::string_view step = argv[i];
            if (step.rfind("clear:", 0) == 0) {
                u::clearRecoveryTasks(install, static_cast<unsigned>(std::atoi(argv[i] + 6)));
            } else if (step == "arm-ota") {
                if (!u::armUpdateRecovery(install)) return report(false);
            } else if (step.rfind("cleanup:", 0) == 0) {
                u::cleanupRelocationDir(p::widen(argv[i] + 8));
            }
        }
        return report(true);
    }
    if (action == "queue" && argc == 3) {
        u::queueDeleteAtReboot(p::widen(argv[2]));
        return report(true);
    }
    u::closeLog();
    return 2;
}
