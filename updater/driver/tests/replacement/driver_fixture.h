// An installation in a stand-in world for the driver steps: trusted roots, the device world's
// product node on its stand-in driver, the old package in "driver", a new one in "driver.new",
// the stand-in device-node helper in both, and the scaled clock.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/driver_package.h"
#include "updater/tests/signature/signature_support.h"
#include "updater/state/transaction_journal.h"

namespace kova::updater::driver_test {

namespace fs = std::filesystem;

inline constexpr const char* kInstall = "C:\\Program Files\\KOVA";
inline constexpr const char* kOldVersion = "26.8.10.5";
inline constexpr const char* kOldDate = "03/14/2026";
inline constexpr const char* kNewVersion = "26.8.11.0";
inline constexpr const char* kNewDate = "04/01/2026";
inline constexpr char16_t kInstallW[] = u"C:\\Program Files\\KOVA";

// Package folders made once per test program, copied into each world, removed at its exit.
struct TemplatePackages {
    std::map<std::string, std::string> made;
    ~TemplatePackages() {
        for (const auto& entry : made) fs::remove_all(entry.second);
    }
};
inline const std::string& templatePackage(const std::string& version, const std::string& date, bool realHelper = false) {
    static TemplatePackages packages;
    const std::string key = version + "@" + date + (realHelper ? "@real" : "");
    auto it = packages.made.find(key);
    if (it != packages.made.end()) return it->second;
    const std::string dir = fs::temp_directory_path() /
                            ("kova-driver-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(packages.made.size()));
    fs::remove_all(dir);
    test::DriverPackageOptions options;
    options.realHelper = realHelper;
    EXPECT_TRUE(test::makeDriverPackageAt(dir, version, date, options));
    return packages.made.emplace(key, dir).first->second;
}

class DriverWorldTest : public signature_test::SignatureWorldTest {
public:
    // Every limit and wait of the helper runs this many times faster (read once per process).
    virtual std::string timeScale() const { return "20"; }
    void SetUp() override {
        SignatureWorldTest::SetUp();
        setPolicy("time-scale", timeScale());
        ASSERT_TRUE(test::seedInstalledDevice(world));
        placePackage("driver", kOldVersion, kOldDate);
    }
    std::string host(const std::string& relative = "") const {
        return world.hostPath(std::string(kInstall) + (relative.empty() ? "" : "\\" + relative));
    }
    void placePackage(const std::string& folder, const std::string& version, const std::string& date,
                      bool realHelper = false) {
        const std::string to = host(folder);
        fs::remove_all(to);
        fs::create_directories(to);
        fs::copy(templatePackage(version, date, realHelper), to, fs::copy_options::recursive);
    }
    // The stand-in device-node helper in the engine's place: its scenario's "--driver-probe"
    // rules answer the probe.
    void installProbeStandIn() {
        fs::create_directories(host("engine"));
        fs::copy_file(host("driver") + "/kova_devnode.exe", host("engine") + "/kova_engine.exe",
                      fs::copy_options::overwrite_existing);
    }
    // The installed engine: the product build signed by the release signer.
    void installRealEngine() {
        int status = -1;
        signature_test::run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + test::productEngine() + " '" +
                                host("engine") + "/kova_engine.exe' " + signature_test::pkiDir() + "/signing/release.pem " +
                                signature_test::pkiDir() + "/signing/release.key",
                            &status);
        ASSERT_EQ(status, 0);
    }
    // The signed-in user's shell (an app_stub as explorer.exe of the Windows folder) in session 1,
    // by default as an unprivileged account; children started with its token run as that
    // account too. The product engine cannot: its ONNX Runtime lies in root's own cache folder.
    void signIn(const std::string& token = "uid=65534") {
        fs::permissions(world.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        // The stand-ins it starts keep their call records where that account can write.
        for (const char* folder : {"/devnode", "/devnode/calls"}) {
            fs::create_directories(world.root() + folder);
            fs::permissions(world.root() + folder, fs::perms::all);
        }
        test::writeFile(world.root() + "/devnode/calls.log", test::devnodeCalls(world));
        fs::permissions(world.root() + "/devnode/calls.log", fs::perms::all);
        const std::string explorer = world.hostPath("C:\\Windows\\explorer.exe");
        if (!fs::exists(explorer)) fs::copy_file(test::simTool("app_stub"), explorer);
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = "1";
        if (!token.empty()) options.env["KOVA_SIM_TOKEN"] = token;
        options.timeoutMs = 120000;
        shells_.push_back(std::make_unique<test::Child>(world, explorer, std::vector<std::string>{"--shell"}, options));
        const std::string own = "pid=" + std::to_string(shells_.back()->pid()) + " ";
        bool started = false;
        for (int i = 0; i < 6000 && !started; ++i) {
            std::istringstream in(test::fileExists(world.root() + "/log/app-starts.log")
                                      ? test::readFile(world.root() + "/log/app-starts.log")
                                      : std::string());
            for (std::string line; std::getline(in, line);) started = started || line.rfind(own, 0) == 0;
            if (!started) ::usleep(10000);
        }
        ASSERT_TRUE(started) << "the shell never recorded its start";
    }
    TransactionJournal journal() const {
        TransactionJournal j;
        j.transactionId = u"0123456789abcdef0123456789abcdef";
        j.originalVersions = {{"driver", kOldVersion}};
        j.desiredVersions = {{"driver", kNewVersion}};
        return j;
    }
    // The log lines written since `from`.
    std::vector<std::string> linesSince(std::size_t from) const {
        const auto all = messages();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The stand-in device-node helper's calls of one command, as JSON lines.
    std::vector<std::string> calls(const std::string& command) const {
        std::vector<std::string> out;
        std::istringstream in(test::devnodeCalls(world));
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"command\":\"" + command + "\"") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    std::vector<std::unique_ptr<test::Child>> shells_;
    void setPolicy(const std::string& name, const std::string& text) {
        if (text.empty()) {
            fs::remove(world.root() + "/policy/" + name);
        } else {
            fs::create_directories(world.root() + "/policy");
            test::writeFile(world.root() + "/policy/" + name, text + "\n");
        }
    }
};

}  // namespace kova::updater::driver_test
