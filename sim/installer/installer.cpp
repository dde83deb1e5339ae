// installer <command>  — the product's installer as the update helper meets it, in the world
// named by KOVA_SIM_ROOT (the real one stands outside the system).
//
//   install [<version>]
//          lays out "C:\Program Files\KOVA" at that version (1.0.0.0 when absent): KOVA.exe (the
//          app stub) and kova_updater.exe (the development helper) and a ui folder, the product
//          engine, each signed by the test release signer as in the update archives; driver package
//          1.4.0.1 with the device-node stand-in; versions.json; the uninstall entry
//          ("InstallLocation", "DisplayVersion"); the app stub as C:\Windows\explorer.exe, the
//          shell `world logon <session>` starts; then registers the broker task through the
//          installed helper, elevated
//   make-package <component> <version> <out.zip> [--pad <bytes>] [--files <count>]
//          builds the signed update archive of the component ("app", "engine", "driver"; its
//          programs, or the driver image, grown by that many random bytes; the app's ui with that
//          many small files more) and
//          prints "size <bytes> sha256 <hex>" for the fake service, the release authority and
//          the plan
//   setup <packages> [--fresh] [--crash-after <step>]
//          a full installer run from unpacked packages (setup_run.cpp says its steps)
//   uninstall
//          stops the product, removes the driver and what Setup wrote, and the uninstall entry
//
// Exit codes: 0 done, 1 failed, 2 usage, 3 a restart must finish the run (setup) or the device
// is in use (uninstall).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/installer/build_folders.h"
#include "sim/installer/installation_names.h"
#include "sim/installer/setup_run.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using kova::sim::installer::buildDir;
using kova::sim::installer::kInstall;
using kova::sim::installer::kUninstallKey;
using kova::sim::installer::sourceDir;

constexpr char kDriverVersion[] = "1.4.0.1";
constexpr char kDriverDate[] = "03/14/2026";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The output of a shell command, and whether it ended with 0.
bool run(const std::string& command, std::string& out) {
    out.clear();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    return ::pclose(pipe) == 0;
}

std::string tools() { return sourceDir() + "/sim"; }
std::string pkiOptions() {
    return " --pki " + quoted(buildDir() + "/sim/pki") + " --bin " + quoted(buildDir() + "/bin");
}

bool makePackage(const std::string& component, const std::string& version, const std::string& zip, std::string& info,
                 const std::string& pad = "0", const std::string& files = "0") {
    return run(quoted(tools() + "/installer/make_package.sh") + " " + component + " " + version + " " + quoted(zip) +
                   pkiOptions() + " --pad " + quoted(pad) + " --files " + quoted(files) + " 2>&1",
               info);
}

bool hostOf(const std::string& windowsPath, std::string& host) {
    return p::mapWindowsPath(p::widen(windowsPath), host);
}

// The archive's files unpacked into a folder of the world, programs runnable.
bool unpack(const std::string& component, const std::string& version, const std::string& into, const std::string& work) {
    const std::string zip = work + "/" + component + ".zip";
    std::string out;
    if (!makePackage(component, version, zip, out)) {
        std::fprintf(stderr, "installer: %s", out.c_str());
        return false;
    }
    fs::create_directories(into);
    // The system's interpreter: a version manager's shim found first on the search path would
    // cost a few shell scripts per call.
    if (!run("/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " + quoted(zip) + " " +
                 quoted(into) + " 2>&1",
             out)) {
        std::fprintf(stderr, "installer: %s", out.c_str());
        return false;
    }
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        if (entry.is_regular_file() && entry.path().extension() == ".exe") {
            fs::permissions(entry.path(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
        }
    }
    return true;
}

int install(const std::string& version) {
    std::string root;
    if (!hostOf(kInstall, root)) {
        std::fprintf(stderr, "installer: no world (KOVA_SIM_ROOT)\n");
        return 1;
    }
    char pattern[] = "/tmp/kova-installer-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return 1;
    const std::string work = made;
    bool ok = unpack("app", version, root, work) && unpack("engine", version, root + "/engine", work);
    std::string out;
    if (ok) {
        fs::remove_all(root + "/driver");
        ok = run(quoted(tools() + "/devnode/make_driver_package.sh") + " " + quoted(root + "/driver") + " " + kDriverVersion +
                     " " + kDriverDate + " --pki " + quoted(buildDir() + "/sim/pki") + " --devnode " +
                     quoted(buildDir() + "/bin/sim/devnode_standin") + " 2>&1",
                 out);
        if (!ok) std::fprintf(stderr, "installer: %s", out.c_str());
    }
    fs::remove_all(work);
    if (!ok) return 1;
    std::ofstream(root + "/versions.json") << "{\n  \"app\": \"" << version << "\",\n  \"channel\": \"stable\",\n  \"driver\": \""
                                           << kDriverVersion << "\",\n  \"engine\": \"" << version << "\"\n}\n";
    using p::registry_host::View;
    if (!p::registry_host::setString(View::Machine64, kUninstallKey, u"InstallLocation", p::widen(kInstall)) ||
        !p::registry_host::setString(View::Machine64, kUninstallKey, u"DisplayVersion", p::widen(version))) {
        std::fprintf(stderr, "installer: the uninstall entry could not be written\n");
        return 1;
    }
    // The user's shell for `world logon <session>` to start: the app stub as explorer.exe.
    std::string shell;
    if (hostOf("C:\\Windows\\explorer.exe", shell) && !fs::exists(shell)) {
        fs::create_directories(fs::path(shell).parent_path());
        fs::copy_file(buildDir() + "/bin/sim/app_stub", shell);
    }
    // The broker task, registered by the installed helper as the installer's elevated run does.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        const std::string helper = root + "/kova_updater.exe";
        ::execl(helper.c_str(), helper.c_str(), "register-broker", kInstall, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "installer: the broker task could not be registered\n");
        return 1;
    }
    std::printf("installed %s at \"%s\"\n", version.c_str(), kInstall);
    return 0;
}

}  // namespace

constexpr char kUsage[] = "usage: installer install [<version>] | make-package <component> <version> <out.zip> [--pad <bytes>]"
                          " [--files <count>]"
                          " | setup <packages> [--fresh] [--crash-after <step>] | uninstall\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Building an update archive needs no world; every other command works in one.
    if (argc < 2 || std::strcmp(argv[1], "make-package") != 0) {
        if (const std::string problem = kova::platform::worldProblem(); !problem.empty()) {
            std::fprintf(stderr, "installer: %s\n", problem.c_str());
            return 2;
        }
    }
    if (argc >= 3 && std::strcmp(argv[1], "setup") == 0) return kova::sim::installer::runSetup(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "uninstall") == 0) return kova::sim::installer::runUninstall();
    if (argc >= 2 && std::strcmp(argv[1], "install") == 0 && argc <= 3) return install(argc == 3 ? argv[2] : "1.0.0.0");
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "make-package") == 0) {
        std::string pad = "0", files = "0";
        bool known = true;
        for (int i = 5; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--pad") == 0) {
                pad = argv[i + 1];
            } else if (std::strcmp(argv[i], "--files") == 0) {
                files = argv[i + 1];
            } else {
                known = false;
            }
        }
        if (!known) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        std::string info;
        const bool made = makePackage(argv[2], argv[3], argv[4], info, pad, files);
        std::fputs(info.c_str(), made ? stdout : stderr);
        return made ? 0 : 1;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
