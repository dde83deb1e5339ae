// bin/sim/pnp_tool: the device world from the command line (see kova/platform/devices/device_world.h).
//   pnp_tool seed installed|two-roots|ghost-live|disabled|upper-hwid|none
//       installed: one present root ROOT\MEDIA\0000 bound to oem5.inf (26.8.10.5, service
//       KovaAudio), its driver started and its twenty endpoints in the audio service; the
//       others vary it
//   pnp_tool start <instance id> | stop <instance id>     the node's driver; its endpoints are
//                                                          present while it runs
//   pnp_tool disable <instance id> | enable <instance id>  as Device Manager would
//   pnp_tool start <instance id> --build <n>              the driver with another resident build
//                                                          (an old image still loaded)
//   pnp_tool problem <instance id> <code>                  stopped with that problem code, as a
//                                                          node that fails to start (28, 10)
//   pnp_tool add-devices <n>                                other ROOT devices (no product id)
//   pnp_tool fault <operation> <error> [<instance id>] | fault clear
//   pnp_tool pending <instance id> <published name> <date> <version> <service>
//                                                          a package bound at the next restart
//   pnp_tool activate-pending <instance id>                that package bound now (the driver is
//                                                          not restarted here)
//   pnp_tool renumber <instance id> <n>                     the first n of the node's endpoints
//                                                          (render, then capture, by cable) get
//                                                          new ids, as after a driver that
//                                                          changed their identity
//   pnp_tool reboot                                        what the restart completes: nodes whose
//                                                          removal waited are gone, waiting
//                                                          packages bound, every other enabled
//                                                          node's driver started afresh
//   pnp_tool list
//   pnp_tool manage [<handed-over change>]                 the world's PnP manager: accepts the
//                                                          change, then makes whole every change
//                                                          handed to it (the layer starts one
//                                                          for each change)
// Starting a node whose endpoints the audio service does not know yet adds its twenty, as the
// endpoint builder does for a new device.
// Exit 0 on success, 1 with a line on standard error otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_host.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/guid.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/audio_service/endpoint_state.h"

namespace {

namespace p = kova::platform;
namespace pnp = kova::platform::pnp;

// The instance id that seed gives its main root. Seed also ties the endpoints it installs to this
// id, so the node it starts by this id is the one that owns them.
constexpr char16_t kRootId[] = u"ROOT\\MEDIA\\0000";
// startNode polls for an interface of this class under the node's id and takes its appearance as
// the sign that the driver is up. If the value differed from the class the driver publishes, each
// start would run into its timeout.
constexpr p::GUID kControlClass = {0xA3F2B8C1, 0x7D4E, 0x4F5A, {0x9B, 0x2C, 0x1E, 0x8D, 0x6F, 0x3A, 0x4B, 0x5C}};

// The returned 1 serves both as the process exit code and as the failure result of the helpers, so
// a caller can write "return fail(...)" in one step.
int fail(const std::string& why) {
    std::fprintf(stderr, "pnp_tool: %s\n", why.c_str());
    return 1;
}

// Builds the record in memory only; seed writes it. Status, problem and driver pid keep their
// defaults until startNode or seed fills them. The last package field repeats the fourth part of
// the version, but startNode takes the build from the version text, so the two must be changed
// together.
pnp::DeviceNode productRoot(const std::u16string& id) {
    pnp::DeviceNode node;
    node.instanceId = id;
    node.hardwareIds = {u"Root\\KovaAudio"};
    node.bound = true;
    node.package = {u"oem5.inf", u"03/14/2026", u"26.8.10.5", u"KovaAudio", 5};
    return node;
}

// startNode looks for cable_driver in this directory, so both programs must sit side by side. A
// tool at /opt/sim/pnp_tool yields "/opt/sim".
std::string programDir() {
    char path[4096] = {};
    // readlink adds no terminating zero, so the string is built from the returned length; a failed
    // call gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// Signal 0 only asks whether the pid exists, and a zombie still does, hence the second look at the
// state letter in /proc. Pids of zero or below are refused first, because kill would read them as
// process groups.
bool alive(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search runs from the end. In "412 (cat) S 1" the last parenthesis is at index 8 and
    // the state letter at index 10.
    const std::size_t close = text.rfind(')');
    // A stat line that cannot be read or is too short counts as alive, since the signal probe has
    // already succeeded. The callers that poll simply ask again.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

std::uint32_t versionWord(const std::u16string& version, std::uint32_t& build) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(p::narrow(version).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    build = d;
    return (a << 16) | (b << 8) | c;
}

// Both sides go through deviceKey, so ids are compared in one form. A listing that fails reads as
// "not published", which makes startNode's wait go on rather than end.
bool controlPublishedFor(const std::u16string& id) {
    std::vector<p::PublishedInterface> list;
    if (!p::listDeviceInterfaces(kControlClass, list)) return false;
    for (const auto& entry : list) {
        if (pnp::deviceKey(entry.device) == pnp::deviceKey(id)) return true;
    }
    return false;
}

// A node's endpoints are there while its driver runs (the audio service keeps their records).
void setEndpointsPresent(const std::u16string& id, bool present) {
    const std::u16string key = pnp::deviceKey(id);
    for (const std::u16string& endpoint : kova::platform::audio_service::deviceIds()) {
        const std::u16string connected = pnp::deviceKey(kova::platform::audio_service::connectedDeviceId(endpoint));
        const std::size_t at = connected.find(key);
        if (at == std::u16string::npos) continue;
        // The key may sit anywhere in the connected id, but it must be followed by the end or by
        // '#'. Otherwise a node ending in 0001 would also switch the endpoints of one ending in
        // 00010.
        const std::size_t after = at + key.size();
        if (after != connected.size() && connected[after] != u'#') continue;
        kova::platform::audio_service::setDevicePresent(endpoint, present);
    }
}

// Asks only whether records exist, not whether the endpoints are present. Since stopNode merely
// marks them absent, a restarted node finds its old records here and keeps their ids.
bool hasEndpointsOf(const std::u16string& id) {
    const std::u16string key = pnp::deviceKey(id);
    for (const std::u16string& endpoint : kova::platform::audio_service::deviceIds()) {
        if (pnp::deviceKey(kova::platform::audio_service::connectedDeviceId(endpoint)).find(key) != std::u16string::npos) {
            return true;
        }
    }
    return false;
}

// Finds the node, forks the driver, waits for its interface, records it as started and then brings
// up its endpoints. A negative residentBuild means the build comes from the package version.
// Returns 0 once the driver runs, or if it already did.
int startNode(const std::u16string& id, long residentBuild = -1) {
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) return fail("device state unreadable");
    pnp::DeviceNode* node = nullptr;
    for (auto& n : nodes) {
        // The pointer stays valid because this vector is a private copy that is not changed again;
        // the stored state is edited later through updateDevices.
        if (pnp::deviceKey(n.instanceId) == pnp::deviceKey(id)) node = &n;
    }
    if (!node) return fail("no such node");
    // Only presence and a bound package are required. A problem code does not stop the start, and
    // a successful one clears it.
    if (!node->present || !node->bound) return fail("node not present or not bound");
    // A running driver is left as it is, whatever build was asked for, so a caller that wants
    // another build must stop the node first.
    if (pnp::driverRuns(*node)) return 0;
    std::uint32_t build = 0;
    const std::uint32_t word = versionWord(node->package.driverVersion, build);
    if (residentBuild >= 0) build = static_cast<std::uint32_t>(residentBuild);
    const std::string driver = programDir() + "/cable_driver";
    const std::string log = p::worldPath("pnp/driver.log");
    const std::string instance = p::narrow(node->instanceId);
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        // Detached, as a driver belongs to the system and not to whoever started the node.
        ::setsid();
        ::signal(SIGCHLD, SIG_DFL);
        // The drivers of a world share this log, so each one appends instead of overwriting.
        // Close-on-exec applies to the original descriptors; the copies dup2 makes on 0, 1 and 2
        // do not inherit it and stay open in the driver.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // If the exec below fails, the child leaves with 127 through _exit, without running the
        // parent's exit handlers. The parent then sees the pid vanish and stops waiting.
        const std::string wordText = std::to_string(word), buildText = std::to_string(build);
        ::execl(driver.c_str(), driver.c_str(), "--instance", instance.c_str(), "--version", wordText.c_str(),
                "--build", buildText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The intermediate is the child itself here; it is reaped when it ends (SIGCHLD ignored).
    for (int waited = 0; !controlPublishedFor(id); waited += 10) {
        // Gives the driver about ten seconds in 10 ms steps, but gives up at once when the process
        // has ended.
        if (waited > 10000 || !alive(pid)) return fail("driver did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The record is written only after the interface has appeared, so a node is not shown as
    // started while its driver is still coming up.
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (auto& n : list) {
            if (pnp::deviceKey(n.instanceId) != pnp::deviceKey(id)) continue;
            n.driverPid = pid;
            // The pid alone could later belong to another process; the start time kept with it
            // lets driverRuns tell the two apart.
            n.driverStartTicks = p::processStartTicks(static_cast<p::DWORD>(pid));
            n.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
            n.problem = 0;
        }
    });
    if (!ok) return fail("device state unwritable");
    // Endpoints are created only when the service knows none for this node. Installing them on
    // every start would ignore records that an earlier start or renumber left behind.
    if (!hasEndpointsOf(id)) {
        kova::sim::audio::VirtualEndpointOptions options;
        options.devnodeKey = pnp::deviceKey(id);
        if (!kova::sim::audio::installVirtualEndpoints(options)) return fail("audio endpoints");
    }
    setEndpointsPresent(id, true);
    return 0;
}

// Walks flow 0 across all cables and then flow 1, until count endpoints are done. With ten cables,
// a count of 12 covers the whole first flow and two of the second. A count of zero or less changes
// nothing and succeeds, and one above the total stops at the last endpoint.
int renumber(const std::u16string& id, int count) {
    namespace sa = kova::sim::audio;
    namespace as = kova::platform::audio_service;
    sa::VirtualEndpointOptions options;
    options.devnodeKey = pnp::deviceKey(id);
    int done = 0;
    for (unsigned flow = 0; flow < 2 && done < count; ++flow) {
        for (unsigned cable = 0; cable < sa::kCables && done < count; ++cable, ++done) {
            const std::u16string old = sa::virtualEndpointId(cable, flow);
            // The lookup uses the id an endpoint was first installed with, so an endpoint that was
            // already renumbered is no longer found and the command fails. Endpoints handled
            // before the failure stay changed.
            if (!as::hasDevice(old)) return fail("no such endpoint");
            // Read before the removal below, because the new record must carry the same state:
            // endpoints of a stopped node have to stay absent.
            const p::DWORD state = as::deviceState(old);
            as::DeviceDeclaration renewed = sa::virtualEndpointDeclaration(cable, flow, options);
            renewed.id = old;
            renewed.id.replace(9, 8, u"00000001");  // "{0.0.f.00000000}" -> "{0.0.f.00000001}"
            renewed.state = state;
            // The calls run in this order and stop at the first failure, so the cable index is set
            // only on a record that was really added.
            if (!as::removeDevice(old) || !as::addDevice(renewed) ||
                !as::setProperty(renewed.id, sa::kCableIndexKey, {p::VT_UI4, cable, {}})) {
                return fail("endpoint renumbering");
            }
        }
    }
    return 0;
}

// Declared ahead because reboot uses them before their definitions.
int activatePending(const std::u16string& id);
int stopNode(const std::u16string& id);
std::string pendingFile(const std::u16string& id);

// Each node is stopped first, then either removed or given its waiting package, and then started
// if it qualifies. A failing node does not end the loop; the others are still handled and the
// result becomes 1.
int reboot() {
    // What the PnP manager was handed before the restart is made first.
    pnp::finishPendingChanges();
    // The loop runs over this snapshot, so erasing a node from the stored list below does not
    // disturb the iteration.
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) return fail("device state unreadable");
    int result = 0;
    for (const pnp::DeviceNode& node : nodes) {
        const std::string removal = p::worldPath("pnp/pending-remove-" + p::narrow(pnp::deviceKey(node.instanceId)));
        if (stopNode(node.instanceId) != 0) result = 1;
        // Only the existence of the marker file counts, not its content. It is tested before the
        // pending package, so removal wins when a node has both.
        if (::access(removal.c_str(), F_OK) == 0) {
            pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (pnp::deviceKey(it->instanceId) == pnp::deviceKey(node.instanceId)) {
                        // Erasing invalidates the iterator, so the loop must end here.
                        list.erase(it);
                        break;
                    }
                }
            });
            std::remove(removal.c_str());
            // The waiting package goes with the node. If the file stayed, a node created later
            // under the same id would pick it up at the next restart.
            std::remove(pendingFile(node.instanceId).c_str());
            continue;
        }
        // Comes before the start, so the driver is launched with the version of the newly bound
        // package.
        if (activatePending(node.instanceId) != 0) result = 1;
        if (node.present && node.problem != pnp::CM_PROB_DISABLED) {
            std::vector<pnp::DeviceNode> current;
            // Read again because the snapshot predates activatePending, which may have bound the
            // node or changed its package. Nodes still unbound are passed over here; startNode
            // would report them as failures.
            pnp::readDevices(current);
            for (const auto& n : current) {
                if (pnp::deviceKey(n.instanceId) == pnp::deviceKey(node.instanceId) && n.bound && startNode(n.instanceId) != 0) {
                    result = 1;
                }
            }
        }
    }
    return result;
}

// The name is built from the device key, so setPending, activatePending and reboot reach the same
// file for one node.
std::string pendingFile(const std::u16string& id) { return p::worldPath("pnp/pending-" + p::narrow(pnp::deviceKey(id))); }

// Expects five words: the instance id, then published name, date, version and service. The last
// four become one line each, in the order activatePending reads them. An earlier waiting package
// for the node is overwritten.
int setPending(char** words) {
    const std::u16string id = p::widen(words[0]);
    std::ofstream out(pendingFile(id), std::ios::trunc);
    out << words[1] << '\n' << words[2] << '\n' << words[3] << '\n' << words[4] << '\n';
    return out.good() ? 0 : fail("pending record");
}

// A missing file or one with fewer than four lines counts as nothing to do and returns 0, which
// lets reboot call this for each node it keeps.
int activatePending(const std::u16string& id) {
    std::ifstream in(pendingFile(id));
    std::string name, date, version, service;
    if (!in || !std::getline(in, name) || !std::getline(in, date) || !std::getline(in, version) ||
        !std::getline(in, service)) {
        return 0;  // nothing pending
    }
    in.close();
    std::uint32_t build = 0;
    versionWord(p::widen(version), build);
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (auto& n : list) {
            if (pnp::deviceKey(n.instanceId) != pnp::deviceKey(id)) continue;
            // Set explicitly, so a waiting package also binds a node that had none; reboot can
            // then start it.
            n.bound = true;
            n.package = {p::widen(name), p::widen(date), p::widen(version), p::widen(service), build};
        }
    });
    std::remove(pendingFile(id).c_str());
    return ok ? 0 : fail("device state unwritable");
}

// Clears the driver from the record first, then ends the process and marks the endpoints absent.
// An id that matches no node changes no record and still returns 0. The problem code is left
// alone, but status is reset, so callers that set a problem must do so afterwards.
int stopNode(const std::u16string& id) {
    int pid = 0;
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (auto& n : list) {
            if (pnp::deviceKey(n.instanceId) != pnp::deviceKey(id)) continue;
            // Only the driver this node started: a recorded pid may be another process's now.
            pid = pnp::driverRuns(n) ? n.driverPid : 0;
            // pid was copied out just before, since these fields are the only record of which
            // process to signal.
            n.driverPid = 0;
            n.driverStartTicks = 0;
            n.status = 0;
        }
    });
    if (!ok) return fail("device state unwritable");
    if (pid > 0 && alive(pid)) {
        ::kill(pid, SIGTERM);
        // Waits for the process to go because startNode accepts any published interface of this
        // node as proof of a start. One left by the old driver could end its wait too early.
        for (int waited = 0; alive(pid) && waited < 10000; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    setEndpointsPresent(id, false);
    return 0;
}

// Disabling stops the node before marking it, because stopNode resets the status and would wipe
// the problem flag. Enabling clears the problem and then starts the driver, so its result is that
// of the start.
int setProblem(const std::u16string& id, bool disable) {
    if (disable && stopNode(id) != 0) return 1;
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (auto& n : list) {
            if (pnp::deviceKey(n.instanceId) != pnp::deviceKey(id)) continue;
            n.status = disable ? pnp::DN_HAS_PROBLEM : 0;
            n.problem = disable ? pnp::CM_PROB_DISABLED : 0;
        }
    });
    if (!ok) return fail("device state unwritable");
    return disable ? 0 : startNode(id);
}

// Replaces the whole device list with the scenario's nodes, then rebuilds the endpoints and starts
// the main root where the scenario asks for it.
int seed(const std::string& scenario) {
    if (!p::ensureWorldDir("pnp")) return fail("no world (KOVA_SIM_ROOT)");
    std::vector<pnp::DeviceNode> nodes;
    pnp::DeviceNode root = productRoot(kRootId);
    bool startRoot = true;
    if (scenario == "installed") {
        nodes.push_back(root);
    } else if (scenario == "two-roots") {
        nodes.push_back(root);
        // The second root is recorded as bound but not started, and no endpoints are installed for
        // it; only the main root gets both.
        nodes.push_back(productRoot(u"ROOT\\MEDIA\\0001"));
    } else if (scenario == "ghost-live") {
        pnp::DeviceNode ghost = productRoot(u"ROOT\\MEDIA\\0001");
        ghost.present = false;
        // The absent node goes into the list before the live one and has the same hardware id and
        // package, so code that takes the first match without checking presence picks the wrong
        // node.
        nodes.push_back(ghost);
        nodes.push_back(root);
    } else if (scenario == "disabled") {
        // Written straight into the record, as there is no driver of this new node to stop. The
        // endpoints are still installed below and then marked absent.
        root.status = pnp::DN_HAS_PROBLEM;
        root.problem = pnp::CM_PROB_DISABLED;
        nodes.push_back(root);
        startRoot = false;
    } else if (scenario == "upper-hwid") {
        // Differs from the usual hardware id only in letter case, which shows up any comparison
        // that is case-sensitive.
        root.hardwareIds = {u"ROOT\\KOVAAUDIO"};
        nodes.push_back(root);
    } else if (scenario == "none") {
        // The empty list is still written below, so this scenario also clears the nodes of an
        // earlier seed.
        startRoot = false;
    } else {
        return fail("unknown scenario " + scenario);
    }
    if (!pnp::writeDevices(nodes)) return fail("device state unwritable");
    if (scenario != "none") {
        kova::sim::audio::VirtualEndpointOptions options;
        options.devnodeKey = pnp::deviceKey(kRootId);
        for (unsigned flow = 0; flow < 2; ++flow) {
            for (unsigned cable = 0; cable < kova::sim::audio::kCables; ++cable) {
                // Takes away the endpoints of an earlier seed so the install below starts afresh.
                // The result is ignored because a new world has none to remove.
                kova::platform::audio_service::removeDevice(kova::sim::audio::virtualEndpointId(cable, flow));
            }
        }
        if (!kova::sim::audio::installVirtualEndpoints(options)) return fail("audio endpoints");
    }
    // The endpoints already exist by now, so startNode does not install them a second time and
    // only marks them present.
    if (startRoot) return startNode(kRootId);
    setEndpointsPresent(kRootId, false);
    return 0;
}

// Stops the node first, since stopNode resets the status and would undo the problem flag set here.
// Unlike setProblem, it stores whatever code it is given.
int failStart(const std::u16string& id, unsigned long code) {
    if (stopNode(id) != 0) return 1;
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (auto& n : list) {
            if (pnp::deviceKey(n.instanceId) != pnp::deviceKey(id)) continue;
            n.status = pnp::DN_HAS_PROBLEM;
            n.problem = static_cast<p::DWORD>(code);
        }
    });
    return ok ? 0 : fail("device state unwritable");
}

int addDevices(int count) {
    const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& list) {
        for (int i = 0; i < count; ++i) {
            pnp::DeviceNode n;
            char id[64];
            // The index is padded to four digits, so the eighth device becomes ROOT\SYSTEM\0007.
            std::snprintf(id, sizeof id, "ROOT\\SYSTEM\\%04d", i);
            n.instanceId = p::widen(id);
            n.classGuid = u"{4d36e97d-e325-11ce-bfc1-08002be10318}";
            // The first hardware id is different for each device of one call, while the second is
            // shared by all of them, so a search can match one or many.
            n.hardwareIds = {p::widen("Root\\Other" + std::to_string(i)), u"Root\\Generic"};
            // The nodes claim a started driver but record no pid: there is no process behind them.
            n.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
            list.push_back(std::move(n));
        }
    });
    return ok ? 0 : fail("device state unwritable");
}

}  // namespace

constexpr char kUsage[] =
    "usage: pnp_tool seed installed|two-roots|ghost-live|disabled|upper-hwid|none\n"
    "       pnp_tool start|stop|disable|enable <instance id>\n"
    "       pnp_tool start <instance id> --build <n>\n"
    "       pnp_tool problem <instance id> <code>\n"
    "       pnp_tool add-devices <n>\n"
    "       pnp_tool fault <operation> <error> [<instance id>] | fault clear\n"
    "       pnp_tool pending <instance id> <published name> <date> <version> <service>\n"
    "       pnp_tool activate-pending <instance id>\n"
    "       pnp_tool renumber <instance id> <n>\n"
    "       pnp_tool reboot | list | manage [<handed-over change>]\n";

// A verb is accepted only with its exact number of arguments. A known verb with too few or too
// many falls through to the "unknown command" failure at the end.
int main(int argc, char** argv) {
    ::signal(SIGCHLD, SIG_IGN);  // the started drivers are not waited for
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string verb = argv[1];
    if (verb == "seed" && argc == 3) return seed(argv[2]);
    if ((verb == "start" || verb == "stop" || verb == "disable" || verb == "enable") && argc == 3) {
        const std::u16string id = p::widen(argv[2]);
        if (verb == "start") return startNode(id);
        if (verb == "stop") return stopNode(id);
        return setProblem(id, verb == "disable");
    }
    if (verb == "start" && argc == 5 && std::string(argv[3]) == "--build") {
        const std::u16string id = p::widen(argv[2]);
        // Needed because startNode returns at once for a running driver, and the requested build
        // would then have no effect.
        if (stopNode(id) != 0) return 1;
        return startNode(id, std::strtol(argv[4], nullptr, 10));
    }
    // Base 0 lets the code be given in decimal or hex: 28 and 0x1C are the same problem.
    if (verb == "problem" && argc == 4) return failStart(p::widen(argv[2]), std::strtoul(argv[3], nullptr, 0));
    if (verb == "pending" && argc == 7) return setPending(argv + 2);
    if (verb == "reboot" && argc == 2) return reboot();
    if (verb == "manage" && (argc == 2 || argc == 3)) {
        // The change is accepted before the pending ones are worked through, so it is part of the
        // same run. Without an argument only changes already waiting are made.
        if (argc == 3 && !pnp::acceptHandedChange(argv[2])) return fail("not a handed-over change");
        return pnp::finishPendingChanges() ? 0 : fail("pnp manager requests");
    }
    if (verb == "renumber" && argc == 4) return renumber(p::widen(argv[2]), std::atoi(argv[3]));
    if (verb == "activate-pending" && argc == 3) return activatePending(p::widen(argv[2]));
    if (verb == "add-devices" && argc == 3) return addDevices(std::atoi(argv[2]));
    if (verb == "fault" && argc == 3 && std::string(argv[2]) == "clear") {
        pnp::clearFaults();
        return 0;
    }
    if (verb == "fault" && (argc == 4 || argc == 5)) {
        pnp::Fault fault{argv[2], static_cast<p::DWORD>(std::strtoul(argv[3], nullptr, 0)),
                         argc == 5 ? p::widen(argv[4]) : std::u16string()};
        return pnp::addFault(fault) ? 0 : fail("fault");
    }
    if (verb == "list" && argc == 2) {
        std::vector<pnp::DeviceNode> nodes;
        if (!pnp::readDevices(nodes)) return fail("device state unreadable");
        std::fputs(pnp::devicesText(nodes).c_str(), stdout);
        return 0;
    }
    return fail("unknown command " + verb);
}
