// A Setup run, step by step. Each step is named; "--crash-after <step>" ends the process at once
// after it (no clean-up), as a crash or a cut-off restart would. Steps of an upgrade:
//   helper-copy       the new helper into ".kova-setup-maintenance"
//   stop-setup        the copy's stop-setup, as this process's child (the lease names Setup)
//   backup-folder     ".kova-setup-backup", writable only by SYSTEM and Administrators
//   scratch-pre-copy  the temporary journal at "pre-copy", with Setup's own descriptor
//   protect-pre-copy  the copy's protect-setup-journal
//   move-cohort       the six cohort entries moved (never copied) into the backup
//   lay-out           the new cohort from <packages> (its app, engine and driver folders)
//   scratch-forward   the temporary journal at "forward-pending"
//   protect-forward   the copy's protect-setup-journal
//   arm               the copy's arm-installer-recovery
//   bind              the new package's device-node helper binds it; a restart answer ends the
//                     run (exit 3: the armed recovery finishes after the restart)
//   finish            the copy's recover-installer-driver with the new package's identity
//   register          the uninstall entry (a fresh run only; an upgrade keeps its own)
// A fresh run (--fresh) has no old cohort: it skips the pre-copy journal and the moves.
#include "sim/installer/setup_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/installer/installation_names.h"

namespace kova::sim::installer {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

const char* const kCohort[] = {"ui", "engine", "driver", "KOVA.exe", "kova_updater.exe", "versions.json"};
// SYSTEM and Administrators only, passed on to what is made inside.
constexpr char kBackupSecurity[] =
    "owner S-1-5-32-544\nace 0 3 0x1F01FF S-1-5-18\nace 0 3 0x1F01FF S-1-5-32-544\nprotected\n";
// Setup's own scratch: readable by users, its DACL not protected.
constexpr char kScratchSecurity[] = "owner S-1-5-32-544\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\n"
                                    "ace 0 0 0x120089 S-1-5-11\n";

bool hostOf(const std::string& windowsPath, std::string& host) { return p::mapWindowsPath(p::widen(windowsPath), host); }

struct Run {
    std::string root;       // the installation's host folder
    std::string packages;   // host folder with app, engine and driver
    bool fresh = false;
    std::string crashAfter;
    std::string version, date;  // the new package's DriverVer

    std::string host(const std::string& relative) const { return root + "/" + relative; }
    std::string copy() const { return host(".kova-setup-maintenance/kova_updater.exe"); }

    void step(const char* name) const {
        std::printf("setup: %s\n", name);
        std::fflush(stdout);
        if (crashAfter == name) {
            std::printf("setup: crashed after %s\n", name);
            std::fflush(stdout);
            ::_exit(99);
        }
    }
};

// A program of the world, elevated, as this process's child; its exit code (-1 when it did not end).
int runElevated(const std::string& program, const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool readDriverVer(const std::string& inf, std::string& version, std::string& date) {
    std::ifstream in(inf);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("DriverVer=", 0) != 0) continue;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) return false;
        date = line.substr(10, comma - 10);
        version = line.substr(comma + 1);
        return true;
    }
    return false;
}

std::string journalText(const char* phase, const Run& run) {
    const bool old = !run.fresh;
    return std::string("{\"schema\":1,\"phase\":\"") + phase + "\",\"forwardInfVersion\":\"" + run.version +
           "\",\"forwardInfDate\":\"" + run.date + "\",\"oldInfVersion\":\"" + (old ? "1.4.0.1" : "") +
           "\",\"oldInfDate\":\"" + (old ? "03/14/2026" : "") + "\",\"hasOldCohort\":" + (old ? "true" : "false") + "}";
}

bool writeScratch(const Run& run, const char* phase) {
    const std::string path = run.host(".kova-setup-backup/.transaction.json.tmp");
    std::error_code ec;
    fs::remove(path, ec);
    { std::ofstream(path) << journalText(phase, run); }
    const std::u16string windows = p::widen(std::string(kInstall) + "\\.kova-setup-backup\\.transaction.json.tmp");
    return p::setStandInFileSecurity(windows.c_str(), kScratchSecurity);
}

bool copyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

bool helperStep(const Run& run, const std::vector<std::string>& args) {
    const int code = runElevated(run.copy(), args);
    if (code != 0) std::fprintf(stderr, "setup: %s exited %d\n", args[0].c_str(), code);
    return code == 0;
}

}  // namespace

int runSetup(int argc, char** argv) {
    Run run;
    if (argc < 3 || !hostOf(kInstall, run.root)) return 2;
    run.packages = argv[2];
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fresh") == 0) {
            run.fresh = true;
        } else if (std::strcmp(argv[i], "--crash-after") == 0 && i + 1 < argc) {
            run.crashAfter = argv[++i];
        } else {
            return 2;
        }
    }
    if (!readDriverVer(run.packages + "/driver/kova_audio.inf", run.version, run.date)) return 1;
    const std::string install = kInstall;
    fs::create_directories(run.root);

    fs::create_directories(run.host(".kova-setup-maintenance"));
    fs::copy_file(run.packages + "/app/kova_updater.exe", run.copy(), fs::copy_options::overwrite_existing);
    run.step("helper-copy");
    if (!helperStep(run, {"stop-setup", install})) return 1;
    run.step("stop-setup");
    fs::create_directories(run.host(".kova-setup-backup"));
    if (!p::setStandInFileSecurity(p::widen(install + "\\.kova-setup-backup").c_str(), kBackupSecurity)) return 1;
    run.step("backup-folder");
    if (!run.fresh) {
        if (!writeScratch(run, "pre-copy")) return 1;
        run.step("scratch-pre-copy");
        if (!helperStep(run, {"protect-setup-journal", install})) return 1;
        run.step("protect-pre-copy");
        for (const char* entry : kCohort) {
            if (fs::exists(run.host(entry))) fs::rename(run.host(entry), run.host(std::string(".kova-setup-backup/") + entry));
        }
        run.step("move-cohort");
    }
    for (const char* entry : kCohort) fs::remove_all(run.host(entry));
    if (!copyTree(run.packages + "/app", run.root) || !copyTree(run.packages + "/engine", run.host("engine")) ||
        !copyTree(run.packages + "/driver", run.host("driver")))
        return 1;
    fs::copy_file(run.packages + "/versions.json", run.host("versions.json"), fs::copy_options::overwrite_existing);
    run.step("lay-out");
    if (!writeScratch(run, "forward-pending")) return 1;
    run.step("scratch-forward");
    if (!helperStep(run, {"protect-setup-journal", install})) return 1;
    run.step("protect-forward");
    if (!helperStep(run, {"arm-installer-recovery", install})) return 1;
    run.step("arm");
    const int bound = runElevated(run.host("driver/kova_devnode.exe"), {"install", install + "\\driver\\kova_audio.inf"});
    if (bound == 10 || bound == 14) {
        std::printf("setup: restart required to finish\n");
        return 3;
    }
    if (bound != 0) return 1;
    run.step("bind");
    if (!helperStep(run, {"recover-installer-driver", install, run.version, run.date})) return 1;
    run.step("finish");
    if (run.fresh) {
        using p::registry_host::View;
        if (!p::registry_host::setString(View::Machine64, kUninstallKey, u"InstallLocation", p::widen(install))) return 1;
        run.step("register");
    }
    std::printf("setup: done\n");
    return 0;
}

int runUninstall() {
    std::string root;
    if (!hostOf(kInstall, root)) return 2;
    const std::string install = kInstall;
    const std::string helper = root + "/kova_updater.exe";
    if (runElevated(helper, {"stop", install}) != 0) return 1;
    const int removed = runElevated(helper, {"remove-driver", install});
    if (removed != 0) {
        std::printf("uninstall: the driver stays (exit %d)\n", removed);
        return removed == 3 ? 3 : 1;
    }
    for (const char* entry : {"KOVA.exe", "kova_updater.exe", "versions.json", "driver", "logs", ".kova-setup-maintenance",
                              ".kova-maintenance", ".kova-residue"})
        fs::remove_all(root + "/" + entry);
    std::error_code ec;
    fs::remove(root, ec);
    p::registry_host::deleteKey(p::registry_host::View::Machine64, kUninstallKey);
    std::printf("uninstall: done\n");
    return 0;
}

}  // namespace kova::sim::installer
