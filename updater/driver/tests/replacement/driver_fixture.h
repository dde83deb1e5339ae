// An installation in a stand-in world for the driver steps: trusted roots, the device world's
// product node on its stand-in driver, the old package in "driver", a new one in "driver.new",
// the stand-in device-node helper in both, and the scaled clock.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/driver_package.h"
#include "updater/tests/signature/signature_support.h"
#include "updater/transaction_journal.h"

namespace kova::updater::driver_test {

namespace fs = std::filesystem;

inline constexpr const char* kInstall = "C:\\Program Files\\KOVA";
inline constexpr const char* kOldVersion = "26.8.10.5";
inline constexpr const char* kOldDate = "03/14/2026";
inline constexpr const char* kNewVersion = "26.8.11.0";
inline constexpr const char* kNewDate = "04/01/2026";
inline constexpr char16_t kInstallW[] = u"C:\\Program Files\\KOVA";

// Package folders made once per test program, copied into each world.
inline const std::string& templatePackage(const std::string& version, const std::string& date) {
    static std::map<std::string, std::string> made;
    const std::string key = version + "@" + date;
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const std::string dir =
        fs::temp_directory_path() / ("kova-driver-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(made.size()));
    fs::remove_all(dir);
    EXPECT_TRUE(test::makeDriverPackageAt(dir, version, date));
    return made.emplace(key, dir).first->second;
}

class DriverWorldTest : public signature_test::SignatureWorldTest {
public:
    void SetUp() override {
        SignatureWorldTest::SetUp();
        setPolicy("time-scale", "1000");
        ASSERT_TRUE(test::seedInstalledDevice(world));
        placePackage("driver", kOldVersion, kOldDate);
    }
    static void TearDownTestSuite() {
        for (int i = 0; i < 8; ++i) {
            fs::remove_all(fs::temp_directory_path() /
                           ("kova-driver-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
        }
    }
    std::string host(const std::string& relative = "") const {
        return world.hostPath(std::string(kInstall) + (relative.empty() ? "" : "\\" + relative));
    }
    void placePackage(const std::string& folder, const std::string& version, const std::string& date) {
        const std::string to = host(folder);
        fs::remove_all(to);
        fs::create_directories(to);
        fs::copy(templatePackage(version, date), to, fs::copy_options::recursive);
    }
    // The stand-in device-node helper in the engine's place: its scenario's "--driver-probe"
    // rules answer the probe.
    void installProbeStandIn() {
        fs::create_directories(host("engine"));
        fs::copy_file(host("driver") + "/kova_devnode.exe", host("engine") + "/kova_engine.exe",
                      fs::copy_options::overwrite_existing);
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
