// A whole stand-in world for the apply pipeline: installation 1.0.0.0 laid out as the installer
// leaves it (the signed development helper, the app stub as KOVA.exe, the engine, driver
// package 1.4.0.1 with the device-node stand-in, versions.json, the uninstall entry), the fake
// release authority, signed update archives with their plan, a signed-in user in session 1,
// and readers of the end states.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/driver_package.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/install_tree.h"
#include "updater/driver/tests/replacement/driver_fixture.h"

namespace kova::updater::apply_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kInstall = "C:\\Program Files\\KOVA";
inline constexpr const char* kUpdates = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates";
inline constexpr const char* kOldDriver = "1.4.0.1";
inline constexpr const char* kOldDriverDate = "03/14/2026";
inline constexpr const char* kNewDriver = "1.4.0.2";
inline constexpr const char* kNewDriverDate = "04/01/2026";

struct Package {
    std::string component;
    std::string version;
    std::string zip;  // Windows path in the world
    std::string sha256;
    unsigned long long size = 0;
};

// The stamp of what an archive is made from: the packaging tool, the signing authority and the
// programs packed (a rebuilt helper makes new archives).
inline std::string archiveMakerStamp() {
    std::string stamp;
    const std::string bin = test::buildTreeDir() + "/bin";
    for (const std::string& file : {test::simTool("installer"), signature_test::pkiDir() + "/signing-roots.pem",
                                    bin + "/dev/kova_updater", bin + "/sim/app_stub", bin + "/product/kova_engine"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return {};
        stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
                 std::to_string(st.st_size) + "-";
    }
    return stamp;
}

// Archives are made once per build of their maker (signing is the slow part) and kept in the
// build tree, where every test process of this build finds them; each world gets copies. An
// archive with its description is published as one folder, so a reader sees both or neither.
inline const std::string& templateArchive(const std::string& component, const std::string& version,
                                          std::string& info) {
    static std::map<std::string, std::pair<std::string, std::string>> made;
    const std::string key = component + "-" + version;
    auto it = made.find(key);
    if (it != made.end()) {
        info = it->second.second;
        return it->second.first;
    }
    const std::string cache = test::buildTreeDir() + "/test-cache/apply-archives-" + archiveMakerStamp();
    const std::string folder = cache + "/" + key;
    if (!fs::exists(folder + "/info")) {
        const std::string building = cache + "/." + key + "-" + std::to_string(::getpid());
        fs::create_directories(building);
        int status = -1;
        const std::string out = signature_test::run(
            test::simTool("installer") + " make-package " + component + " " + version + " '" + building + "/archive.zip'",
            &status);
        EXPECT_EQ(status, 0) << out;
        test::writeFile(building + "/info", out);
        // Another process may have published it first: then its copy serves.
        if (::rename(building.c_str(), folder.c_str()) != 0) fs::remove_all(building);
    }
    it = made.emplace(key, std::make_pair(folder + "/archive.zip", test::readFile(folder + "/info"))).first;
    info = it->second.second;
    return it->second.first;
}

class ApplyWorldTest : public driver_test::DriverWorldTest {
public:
    std::string timeScale() const override { return "20"; }
    void SetUp() override {
        DriverWorldTest::SetUp();
        tree_ = std::make_unique<test::InstallTree>(world, 5);
        tree_->registerLocation(platform::registry_host::View::Machine64, platform::widen(kInstall));
        layOut();
        service_ = std::make_unique<test::FakeUpdateService>(world);
        // The service put the TLS root in place; the code-signing roots go beside it.
        test::writeFile(world.root() + "/trust/roots.pem", test::readFile(world.root() + "/trust/roots.pem") +
                                                               test::readFile(signature_test::pkiDir() + "/signing-roots.pem"));
        fs::create_directories(world.hostPath(kUpdates));
        signIn("");
    }
    // Installation 1.0.0.0: the pieces of the app and engine archives of that version in place.
    void layOut() {
        for (const char* name : {"KOVA.exe", "kova_updater.exe", "ui", "engine"}) fs::remove_all(host(name));
        unpack("app", "1.0.0.0", host());
        unpack("engine", "1.0.0.0", host("engine"));
        placePackage("driver", kOldDriver, kOldDriverDate);
        test::writeFile(host("versions.json"), originalVersions().dump(2) + "\n");
    }
    void unpack(const std::string& component, const std::string& version, const std::string& into) {
        std::string info;
        const std::string zip = templateArchive(component, version, info);
        fs::create_directories(into);
        int status = -1;
        const std::string out = signature_test::run("/usr/bin/python3 -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\" '" +
                                                        zip + "' '" + into + "' 2>&1",
                                                    &status);
        ASSERT_EQ(status, 0) << out;
        for (const auto& entry : fs::recursive_directory_iterator(into)) {
            if (entry.is_regular_file() && entry.path().extension() == ".exe") {
                fs::permissions(entry.path(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::add);
            }
        }
    }
    std::string hostOf(const std::string& windowsPath) const { return world.hostPath(windowsPath); }
    static json originalVersions() {
        return {{"app", "1.0.0.0"}, {"channel", "stable"}, {"driver", kOldDriver}, {"engine", "1.0.0.0"}};
    }

    // A staged archive in the user's Updates folder, known to the release authority.
    Package stage(const std::string& component, const std::string& version) {
        std::string info;
        const std::string zip = templateArchive(component, version, info);
        Package p;
        p.component = component;
        p.version = version;
        p.zip = std::string(kUpdates) + "\\" + component + "-" + version + ".zip";
        fs::copy_file(zip, world.hostPath(p.zip), fs::copy_options::overwrite_existing);
        std::istringstream in(info);
        std::string word;
        in >> word >> p.size >> word >> p.sha256;
        authorised_.push_back(p);
        answerAuthority();
        return p;
    }
    void answerAuthority() {
        json scenario = json::object();
        for (const Package& p : authorised_) {
            const json body = {{"component", p.component}, {"version", p.version}, {"channel", "stable"},
                               {"sha256", p.sha256}, {"size", p.size}};
            scenario["GET /v1/update/verify/" + p.component + "/" + p.version] = {{"body", body.dump()}};
        }
        service_->setScenario(scenario.dump());
    }
    // plan.json in the Updates folder; its Windows path.
    std::string writePlan(const std::vector<Package>& packages, bool relaunch = true, bool quiet = false,
                          const std::string& name = "plan.json") {
        json components = json::array();
        for (const Package& p : packages) {
            components.push_back({{"component", p.component}, {"version", p.version}, {"zip", p.zip}, {"sha256", p.sha256}});
        }
        const json plan = {{"installDir", kInstall}, {"relaunchApp", relaunch}, {"quiet", quiet}, {"components", components}};
        const std::string path = std::string(kUpdates) + "\\" + name;
        test::writeFile(world.hostPath(path), plan.dump(2));
        return path;
    }

    // The application as the user runs it, in session 1.
    void startApp() {
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = "1";
        options.timeoutMs = 120000;
        apps_.push_back(std::make_unique<test::Child>(world, host("KOVA.exe"), std::vector<std::string>{}, options));
        waitForStart(apps_.back()->pid());
    }
    void waitForStart(int pid) {
        const std::string own = "pid=" + std::to_string(pid) + " ";
        for (int i = 0; i < 6000; ++i) {
            for (const std::string& line : appStarts()) {
                if (line.rfind(own, 0) == 0) return;
            }
            ::usleep(10000);
        }
        ADD_FAILURE() << "the program never recorded its start";
    }
    std::vector<std::string> appStarts() const {
        std::vector<std::string> lines;
        const std::string path = world.root() + "/log/app-starts.log";
        if (!test::fileExists(path)) return lines;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Starts of the installed KOVA.exe, by the cwd and argument-less command line they record.
    std::vector<std::string> appRelaunches(std::size_t from) const {
        std::vector<std::string> out;
        const auto all = appStarts();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].find(" argv= ") != std::string::npos && all[i].find("cwd=" + host() + " ") != std::string::npos)
                out.push_back(all[i]);
        }
        return out;
    }

    // Waits (bounded) for the relaunched application to record its start.
    std::vector<std::string> waitForRelaunches(std::size_t from, std::size_t count = 1) const {
        std::vector<std::string> found;
        for (int i = 0; i < 3000 && (found = appRelaunches(from)).size() < count; ++i) ::usleep(10000);
        return found;
    }
    // The helper as the "runas" route starts it: elevated, in the user's session.
    test::ChildResult runHelper(const std::vector<std::string>& args, const std::string& crashAt = "",
                                const std::string& program = "") {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        if (!crashAt.empty()) options.env["KOVA_TEST_CRASH_AT"] = crashAt;
        options.timeoutMs = 60000;
        return test::runChild(world, program.empty() ? host("kova_updater.exe") : program, args, options);
    }
    // The exit code of the run that did the work: the helper's own, or when it handed the
    // work to a relocated copy, that copy's (from its exit line).
    int applyThrough(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        const std::size_t exitsBefore = countOf(installLog(), "---- kova_updater exit ");
        const std::size_t handoffsBefore = countOf(messages(), "self-relocate: handed off");
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        for (const auto& [name, value] : env) options.env[name] = value;
        options.timeoutMs = 60000;
        const test::ChildResult original = test::runChild(world, host("kova_updater.exe"), args, options);
        if (!original.exited) return -1;
        if (original.exitCode != 0 || countOf(messages(), "self-relocate: handed off") == handoffsBefore) {
            return static_cast<int>(original.exitCode);
        }
        std::vector<std::string> exits;
        for (int i = 0; i < 6000; ++i) {
            exits.clear();
            for (const std::string& line : installLog()) {
                if (line.rfind("---- kova_updater exit ", 0) == 0) exits.push_back(line);
            }
            if (exits.size() >= exitsBefore + 2) return std::stoi(exits.back().substr(23));
            ::usleep(10000);
        }
        return -1;
    }
    // A helper of this world that stopped itself at a stop point (KOVA_TEST_STOP_AT): the given
    // process, or any of the world's when `pid` is 0; waits up to a minute, 0 when none did.
    int waitForStoppedHelper(int pid = 0) const {
        for (int i = 0; i < 6000; ++i) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                if (pid != 0 && name != std::to_string(pid)) continue;
                std::ifstream stat(entry.path() / "stat");
                std::string text;
                std::getline(stat, text);
                const std::size_t close = text.rfind(')');
                if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') continue;
                if (text.find("(kova_updater") == std::string::npos) continue;
                std::ifstream environ(entry.path() / "environ");
                bool ours = false;
                for (std::string variable; !ours && std::getline(environ, variable, '\0');)
                    ours = variable == "KOVA_SIM_ROOT=" + world.root();
                if (ours) return std::stoi(name);
            }
            ::usleep(10000);
        }
        return 0;
    }
    // Keeps a stopped helper stopped for `holdMs` after it stopped, then lets it go on.
    static void holdStopped(int pid, int holdMs) {
        ::usleep(static_cast<useconds_t>(holdMs) * 1000);
        ::kill(pid, SIGCONT);
    }
    // A process of the world that has `windowsPath` open as a writer has, until the row ends.
    void holdOpenAsWriter(const std::string& windowsPath) {
        test::ChildOptions keepOpen;
        keepOpen.closeStdin = false;
        markerWriter = std::make_unique<test::Child>(world, test::simTool("hold_file"),
                                                     std::vector<std::string>{windowsPath, "rw", "-", "-1"}, keepOpen);
        EXPECT_TRUE(markerWriter->waitForOutput("held", 20000)) << markerWriter->output();
    }
    // A text's lines, without their line ends.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // The log of the installation, time stamps cut off.
    std::vector<std::string> installLog() const {
        std::vector<std::string> out;
        const std::string path = host("logs") + "/updater.log";
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 26 ? line.substr(26) : line);
        return out;
    }
    // Waits until `count` helper processes have written their exit line; the lines.
    std::vector<std::string> waitForExits(std::size_t count) const {
        std::vector<std::string> exits;
        for (int i = 0; i < 12000; ++i) {
            exits.clear();
            for (const std::string& line : installLog()) {
                if (line.rfind("---- kova_updater exit ", 0) == 0) exits.push_back(line);
            }
            if (exits.size() >= count) return exits;
            ::usleep(10000);
        }
        ADD_FAILURE() << "the helper did not end";
        return exits;
    }
    static std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == line) return i;
        }
        return std::string::npos;
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    json outcome() const {
        const std::string path = host(".kova-apply-outcome.json");
        return test::fileExists(path) ? json::parse(test::readFile(path), nullptr, false) : json();
    }
    std::map<std::string, std::string> outcomeWords() const {
        std::map<std::string, std::string> words;
        const json record = outcome();
        if (!record.is_object() || !record.contains("components")) return words;
        for (const json& c : record["components"]) words[c.value("component", "")] = c.value("outcome", "");
        return words;
    }
    json versions() const { return json::parse(test::readFile(host("versions.json")), nullptr, false); }
    std::string cohortOf(const std::string& relative) const {
        const std::string text = test::readFile(host(relative));
        const std::size_t at = text.rfind("KOVA-COHORT ");
        return at == std::string::npos ? std::string() : text.substr(at + 12, text.find('\n', at) - at - 12);
    }
    std::string infVersion() const {
        const std::string inf = test::readFile(host("driver") + "/kova_audio.inf");
        const std::size_t at = inf.find("DriverVer=");
        if (at == std::string::npos) return {};
        const std::size_t comma = inf.find(',', at);
        return inf.substr(comma + 1, inf.find('\r', at) - comma - 1);
    }
    std::string boundVersion() const {
        const std::string path = world.root() + "/devnode/bound.json";
        if (!fs::exists(path)) return {};
        return json::parse(test::readFile(path), nullptr, false).value("driverVersion", std::string());
    }
    // Names beside and in the installation that belong to an unfinished swap; the residue folder
    // and what waits for deletion at the next restart are allowed.
    std::vector<std::string> strayNames() const {
        std::vector<std::string> stray;
        const std::string pending = fs::exists(world.root() + "/pending-renames") ? test::readFile(world.root() + "/pending-renames") : "";
        for (const std::string& folder : {host(), fs::path(host()).parent_path().string()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (name.find(".new") == std::string::npos && name.find(".bak") == std::string::npos) continue;
                if (pending.find(name) != std::string::npos) continue;
                stray.push_back(name);
            }
        }
        return stray;
    }
    // The names of the machine's RunOnce values.
    std::vector<std::string> runOnceNames() const {
        std::vector<std::string> names;
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                                    platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) != 0)
            return names;
        for (platform::DWORD i = 0;; ++i) {
            char16_t name[300] = {};
            platform::DWORD units = 300;
            if (platform::RegEnumValueW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.push_back(platform::narrow(name));
        }
        platform::RegCloseKey(key);
        return names;
    }
    bool hasTask(const std::string& prefix) const {
        if (!fs::exists(world.root() + "/tasks")) return false;
        for (const auto& entry : fs::directory_iterator(world.root() + "/tasks")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".json") return true;
        }
        return false;
    }

    std::unique_ptr<test::InstallTree> tree_;
    std::unique_ptr<test::FakeUpdateService> service_;
    std::vector<Package> authorised_;
    std::vector<std::unique_ptr<test::Child>> apps_;
    std::unique_ptr<test::LeaseOwner> liveOwner;  // a row's live marker owner
    std::unique_ptr<test::Child> markerWriter;    // a row's writer that has the marker open
    std::string arrangedPlan;                     // a row's plan path
    std::string arrangedVersions;                 // a row's own versions.json, to be left byte for byte
};

}  // namespace kova::updater::apply_test
