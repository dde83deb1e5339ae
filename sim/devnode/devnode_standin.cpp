// bin/sim/devnode_standin: the device-node helper as the update helper sees it, installed in
// driver packages as kova_devnode.exe until the real one binds packages.
//   install "<inf>" ["<state>"] [--rollback]   binds the package (DriverVer of the INF): the
//       world's device node restarts its stand-in driver on it, devnode/bound.json records it
//       and the state file (default: ".kova-driver-activation-state" in the folder above the
//       INF's) is written protected for administrators
//   verify "<version>" "<date>" ["<state>"]     the bound package, the state file and the
//       running driver all carry that identity
//   resume-endpoints                            recorded
//   remove "<inf>"                              recorded; the bound record goes
// Every call is counted per command and logged to devnode/calls.log with its command line;
// the world's policy/devnode (scenario.h) picks exit codes, hangs, missing state or a broken
// device per call. One line "kova_devnode: RESULT=<word>" goes to standard output.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/setupapi/inf_file.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/devnode/scenario.h"
#include "sim/devnode/sim_bin_dir.h"

namespace {

namespace p = kova::platform;
namespace pnp = kova::platform::pnp;
namespace dn = kova::sim::devnode;
using json = nlohmann::json;

// Administrators own the file, inherited entries are blocked, and full access goes to the system
// and administrators alone.
constexpr char16_t kStateSddl[] = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr unsigned kMismatch = 18;

// A code without a word of its own, such as 99, prints FAILED, yet the process still exits with
// that code.
const char* resultWord(unsigned code) {
    switch (code) {
        case 0: return "OK";
        case 1: return "USAGE";
        case 2: return "BAD_ARGUMENTS";
        case 3: return "UNAUTHENTICATED";
        case 10: return "REBOOT_REQUIRED";
        case 11: return "ENDPOINTS_MISSING";
        case 12: return "NOT_STARTED";
        case 13: return "REMOVE_FAILED";
        case 14: return "RESTART_NEEDED";
        case 15: return "HOT_SWAP_FAILED";
        case 16: return "BIND_REFUSED";
        case 17: return "REMOVE_BUSY";
        case kMismatch: return "VERIFY_MISMATCH";
        default: return "FAILED";
    }
}

// Gives the code back as the exit status, so a command ends with "return finish(code)" and prints
// its result line once.
int finish(unsigned code) {
    std::printf("kova_devnode: RESULT=%s\n", resultWord(code));
    std::fflush(stdout);
    return static_cast<int>(code);
}

// A file that cannot be opened reads as empty text, which callers then see as no earlier count or
// as no JSON object.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The call number of this command (from 1) and its line in the calls log, under one lock.
unsigned countCall(const std::string& command, const std::vector<std::string>& args) {
    // Without the folder the call passes as the first one and nothing is logged.
    if (!p::ensureWorldDir("devnode/calls")) return 1;
    const int fd = ::open(p::worldPath("devnode/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Held from reading the counter to writing the log line, so processes running at once get
    // different numbers. Closing the descriptor releases it; if the lock file cannot be opened,
    // the count goes on unlocked.
    if (fd >= 0) ::flock(fd, LOCK_EX);
    const std::string counter = p::worldPath("devnode/calls/" + command);
    unsigned call = 1;
    {
        std::istringstream in(readText(counter));
        unsigned previous = 0;
        // A stored 3 makes this call 4; a missing or unreadable counter leaves it at 1.
        if (in >> previous) call = previous + 1;
    }
    std::ofstream(counter, std::ios::trunc) << call << "\n";
    json line = {{"command", command}, {"call", call}, {"commandLine", p::narrow(p::GetCommandLineW())}, {"args", args}};
    std::ofstream(p::worldPath("devnode/calls.log"), std::ios::app) << line.dump() << "\n";
    if (fd >= 0) ::close(fd);
    return call;
}

void hangForever() {
    // pause returns once a signal handler has run, so it takes the loop to stay here.
    for (;;) ::pause();
}

// Gives the tool's exit code, or -1 when the fork fails or a signal ends the tool; 127 means it
// could not be executed.
int runTool(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        // The tool's output is dropped, so that it does not mix with the result line on standard
        // output. The copy made by dup2 stays open across exec although the original descriptor
        // closes.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 1);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then taken up again.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string simTool(const char* name) { return dn::simBinDir() + "/" + name; }

// Hardware ids are compared without regard to ASCII case, and a node that is not present does not
// count.
bool isProductRoot(const pnp::DeviceNode& node) {
    for (const std::u16string& id : node.hardwareIds) {
        std::u16string upper = id;
        for (char16_t& c : upper) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        }
        if (upper == u"ROOT\\KOVAAUDIO" && node.present) return true;
    }
    return false;
}

// The world's product node restarts its driver on the package; a world without one only keeps
// the record.
bool activateOnDevice(const std::u16string& published, const std::u16string& date, const std::u16string& version) {
    // The package fields change only between the tool's stop and start, so the driver is told to
    // stop before its record is rewritten. False means that reading the devices, the stop, the
    // update or the start failed.
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) return false;
    std::u16string id;
    for (const pnp::DeviceNode& node : nodes) {
        if (isProductRoot(node)) id = node.instanceId;
    }
    // With no product node there is nothing to restart, and that is a success.
    if (id.empty()) return true;
    if (runTool({simTool("pnp_tool"), "stop", p::narrow(id)}) != 0) return false;
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (pnp::DeviceNode& node : list) {
            // The update works on its own list, so the node is looked up again, with both ids
            // brought to the same key form.
            if (pnp::deviceKey(node.instanceId) != pnp::deviceKey(id)) continue;
            node.bound = true;
            node.package.publishedName = published;
            node.package.driverDate = date;
            node.package.driverVersion = version;
            node.package.service = u"KovaAudio";
            unsigned a = 0, b = 0, c = 0, d = 0;
            std::sscanf(p::narrow(version).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
            node.package.loadedBuild = d;
        }
    });
    return ok && runTool({simTool("pnp_tool"), "start", p::narrow(id)}) == 0;
}

// The running driver of the product node, when the world has one.
bool deviceRuns(const std::u16string& version, bool& hasDevice) {
    // Set before anything can fail, so a caller can tell two kinds of false apart: with hasDevice
    // true the driver is not running this version, with it false the devices could not be read. A
    // world without a product node gives true.
    hasDevice = false;
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) return false;
    for (const pnp::DeviceNode& node : nodes) {
        if (!isProductRoot(node)) continue;
        hasDevice = true;
        return pnp::driverRuns(node) && (node.status & pnp::DN_STARTED) && node.package.driverVersion == version;
    }
    return true;
}

bool readDriverVer(const std::u16string& inf, std::u16string& date, std::u16string& version) {
    p::HINF handle = p::SetupOpenInfFileW(inf.c_str(), nullptr, p::INF_STYLE_WIN4, nullptr);
    if (handle == p::INVALID_HANDLE_VALUE) return false;
    p::INFCONTEXT context{};
    // DriverVer holds the date as field 1 and the version as field 2; an INF that lacks either is
    // refused.
    bool ok = p::SetupFindFirstLineW(handle, u"Version", u"DriverVer", &context) && p::SetupGetFieldCount(&context) >= 2;
    char16_t field[256];
    if (ok && p::SetupGetStringFieldW(&context, 1, field, 256, nullptr)) date = field; else ok = false;
    if (ok && p::SetupGetStringFieldW(&context, 2, field, 256, nullptr)) version = field; else ok = false;
    p::SetupCloseInfFile(handle);
    return ok;
}

// Cuts at the last slash of either kind: "C:\pkg\driver\a.inf" gives "C:\pkg\driver", and a bare
// name gives an empty string.
std::u16string parentFolder(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Written whole under a temporary name with its descriptor, then moved over the target.
bool writeProtected(const std::u16string& path, const std::string& bytes) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateSddl, 1, &descriptor, nullptr)) return false;
    // The descriptor is applied as the file is created, so the protection is there before the
    // first byte is written.
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
    // The process id keeps two helpers running at once from writing the same temporary file. It
    // lies beside the target, so the move stays within one folder.
    const std::u16string temporary = path + u".tmp." + p::widen(std::to_string(::getpid()));
    p::HANDLE file = p::CreateFileW(temporary.c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_ALWAYS,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    p::LocalFree(descriptor);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::DWORD written = 0;
    const bool ok = p::WriteFile(file, bytes.data(), static_cast<p::DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && p::FlushFileBuffers(file);
    p::CloseHandle(file);
    // The target is replaced only after a complete, flushed write; on failure the temporary file
    // is deleted and the old target is left as it was.
    if (!ok || !p::MoveFileExW(temporary.c_str(), path.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH)) {
        p::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool readJson(const std::string& text, json& out) {
    // Parses without exceptions: broken text gives a discarded value, which is no object, and
    // arrays or plain numbers are turned down the same way. The output is overwritten even then.
    out = json::parse(text, nullptr, false);
    return out.is_object();
}

bool readStateFile(const std::u16string& path, json& out) {
    // The path is a Windows one and has to be mapped to the host before plain file reading can
    // find it. A missing file reads as empty and so gives false.
    std::string host;
    return p::mapWindowsPath(path, host) && readJson(readText(host), out);
}

// Used for paths, where Windows does not tell upper from lower case.
bool sameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Runs in a fixed order: arguments and INF are checked, scripted refusals leave, then the package
// goes to the store, bound.json is written, the device restarts and the state file comes last. A
// failure late in the chain leaves the earlier results in place.
int install(const std::vector<std::string>& args, const dn::Actions& actions) {
    if (args.empty() || args.size() > 3) return finish(1);
    const std::u16string inf = p::widen(args[0]);
    std::u16string state;
    bool rollback = false;
    // The state path is accepted only directly after the INF, while --rollback may stand in either
    // place. So "a.inf --rollback state" ends as USAGE.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--rollback") {
            rollback = true;
        } else if (state.empty() && i == 1) {
            state = p::widen(args[i]);
        } else {
            return finish(1);
        }
    }
    // Two steps up from the INF: "C:\pkg\driver\a.inf" puts the file in "C:\pkg".
    if (state.empty()) state = parentFolder(parentFolder(inf)) + u"\\.kova-driver-activation-state";
    std::u16string date, version;
    if (!readDriverVer(inf, date, version)) return finish(2);
    // Codes 1 to 14 and 18 do not stop the install here: the package is still bound, and the code
    // is returned at the end unless a later step fails first.
    const unsigned code = actions.exitCode.value_or(0);
    // Codes that leave the node on its previous package bind nothing.
    if (code == 15 || code == 16 || code == 17 || code == 99 || (code > 18 && code != 0)) return finish(code);

    char16_t destination[260] = {};
    char16_t* component = nullptr;
    std::u16string published;
    // On success component points at the bare file name inside destination; published stays empty
    // otherwise.
    if (p::SetupCopyOEMInfW(inf.c_str(), nullptr, p::SPOST_PATH, 0, destination, 260, nullptr, &component) && component) {
        published = component;
    }
    const bool pending = code == 10 || code == 14;
    json bound = {{"inf", p::narrow(inf)},          {"publishedName", p::narrow(published)},
                  {"driverVersion", p::narrow(version)}, {"driverDate", p::narrow(date)},
                  {"rollback", rollback},           {"statePath", p::narrow(state)},
                  {"pending", pending}};
    if (pending) {
        // Windows starts the package at the next restart: a marker that the restart deletes.
        const std::u16string marker = u"C:\\Windows\\Temp\\kova-devnode-pending-" + p::widen(std::to_string(::getpid()));
        // A move without a target, delayed until restart, means deletion at restart. verify later
        // takes the marker's absence as the sign that the restart happened.
        if (!writeProtected(marker, "pending\n") ||
            !p::MoveFileExW(marker.c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT)) {
            return finish(99);
        }
        bound["pendingMarker"] = p::narrow(marker);
    }
    if (!p::ensureWorldDir("devnode")) return finish(99);
    // Written before the device is touched, so a driver that fails to start (12) still leaves a
    // record. A pending install leaves the device alone; verify activates it after the restart.
    std::ofstream(p::worldPath("devnode/bound.json"), std::ios::trunc) << bound.dump(2) << "\n";
    if (!pending && !activateOnDevice(published, date, version)) return finish(12);
    // Sent after activation, so that the fault meets the new driver; the tool's own result does
    // not change the outcome.
    if (actions.broken) runTool({simTool("cable_tool"), "send", "open-fault error=31"});
    // When the state file is skipped the install still reports its code, and verify then meets no
    // file or one from an earlier install.
    if (!actions.noState) {
        json record = {{"schema", "com.kova.devnode.activation-state"}, {"version", 1},
                       {"infPath", p::narrow(inf)}, {"publishedName", p::narrow(published)},
                       {"driverVersion", p::narrow(version)}, {"driverDate", p::narrow(date)},
                       {"rollback", rollback}};
        if (!writeProtected(state, record.dump(2) + "\n")) return finish(99);
    }
    return finish(code);
}

int verify(const std::vector<std::string>& args, const dn::Actions& actions) {
    if (args.size() < 2 || args.size() > 3) return finish(1);
    // A scripted code, even 0, replaces all the checks below.
    if (actions.exitCode) return finish(*actions.exitCode);
    json bound;
    // No readable record means nothing was bound, reported as NOT_STARTED.
    if (!readJson(readText(p::worldPath("devnode/bound.json")), bound)) return finish(12);
    // Without a third argument the path that install recorded is used, so the path comparison
    // below holds by itself.
    const std::string state = args.size() == 3 ? args[2] : bound.value("statePath", std::string());
    if (bound.value("pending", false)) {
        std::string markerHost;
        const std::u16string marker = p::widen(bound.value("pendingMarker", std::string()));
        // While the marker exists the restart has not come, and the package counts as not started.
        if (p::GetFileAttributesW(marker.c_str()) != p::INVALID_FILE_ATTRIBUTES) return finish(12);
        // The restart came: the node runs the package now.
        if (!activateOnDevice(p::widen(bound.value("publishedName", std::string())),
                              p::widen(bound.value("driverDate", std::string())),
                              p::widen(bound.value("driverVersion", std::string())))) {
            return finish(12);
        }
        // Cleared only after activation worked: a failed attempt is tried again by the next
        // verify, and a successful one does not restart the driver twice.
        bound["pending"] = false;
        std::ofstream(p::worldPath("devnode/bound.json"), std::ios::trunc) << bound.dump(2) << "\n";
    }
    json record;
    if (!readStateFile(p::widen(state), record)) return finish(kMismatch);
    const bool identity = bound.value("driverVersion", "") == args[0] && bound.value("driverDate", "") == args[1] &&
                          record.value("driverVersion", "") == args[0] && record.value("driverDate", "") == args[1] &&
                          sameNoCase(bound.value("statePath", ""), state);
    if (!identity) return finish(kMismatch);
    bool hasDevice = false;
    // A product node whose driver is not running this version gives 12; an unreadable device list
    // gives the mismatch code. A world without the node passes on its records alone.
    if (!deviceRuns(p::widen(args[0]), hasDevice)) return finish(hasDevice ? 12 : kMismatch);
    return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return finish(1);
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // Counted before anything else, so calls that hang, wait or fail on their arguments also use
    // up a number, and the scenario can address them by it.
    const unsigned call = countCall(command, args);
    const dn::Actions actions =
        dn::actionsFor(dn::parseScenario(readText(p::worldPath("policy/devnode"))), command, call);
    // Any command may be told to hang (a program installed in another's place too).
    if (actions.hang) hangForever();
    // Looks every 20 ms for a file in the world and has no time limit: whoever set the scenario
    // must create it to let the call go on.
    if (!actions.waitFor.empty()) {
        while (::access(p::worldPath(actions.waitFor).c_str(), F_OK) != 0) ::usleep(20000);
    }
    if (command == "install") return install(args, actions);
    if (command == "verify") return verify(args, actions);
    if (command == "resume-endpoints" || command == "remove") {
        // remove insists on exactly one argument; resume-endpoints takes whatever it is given.
        if (command == "remove" && args.size() != 1) return finish(1);
        const unsigned code = actions.exitCode.value_or(0);
        // A scripted failure keeps the bound record, so a later verify still finds the package. A
        // record that is already gone does not make the removal fail.
        if (command == "remove" && code == 0) std::remove(p::worldPath("devnode/bound.json").c_str());
        return finish(code);
    }
    // Installed in another program's place (the engine's probe, say): the scenario's code.
    return finish(actions.exitCode.value_or(1));
}
