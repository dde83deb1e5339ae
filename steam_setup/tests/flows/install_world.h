// A machine for the store setup's flows: the depot of a build, the VC runtime, pnputil in the
// system folder, the trusted roots and the scaled clock; the setup program run as the store's
// install script runs it (elevated), and what it leaves behind read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_depot.h"
#include "tests/support/build_paths.h"
#include "tests/support/driver_package.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup::install_world {

namespace fs = std::filesystem;
namespace p = kova::platform;
using namespace store_depot;
using p::registry_host::View;

inline const std::u16string kSteamKeyW = u"SOFTWARE\\KOVA\\Steam";
inline constexpr const char* kLog = "C:\\Program Files\\KOVA Steam Driver\\logs\\kova_steam_setup.log";

// The product build, or the development build with its crash and failure points.
inline std::string setupProgram(bool development = true) {
    return test::buildTreeDir() + (development ? "/bin/dev/kova_steam_setup" : "/bin/kova_steam_setup");
}

class InstallWorld : public test::SimWorldTest {
protected:
    void SetUp() override {
        fs::create_directories(world.root() + "/policy");
        // The clock runs 25 times real time: a helper run's 600 s limit is 24 s, which a loaded machine running
        // many tests at once still meets; at 100 it was 6 s and the removal helper missed it.
        test::writeFile(world.root() + "/policy/time-scale", "25\n");
        trustRoots(world);
        ASSERT_TRUE(p::registry_host::setDword(View::Machine64, u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
                                               u"Installed", 1));
        place(world, test::simTool("pnputil"), "C:\\Windows\\System32\\pnputil.exe");
        fs::permissions(world.hostPath("C:\\Windows\\System32\\pnputil.exe"), fs::perms::owner_all);
    }

    // The store's install script: the setup with the administrator's full token.
    test::ChildResult setup(const std::vector<std::string>& args, const char* token = "elevated",
                            const std::string& crashAt = "", const std::string& failAt = "") {
        test::ChildOptions options;
        options.separateStreams = true;
        options.timeoutMs = 60000;
        if (token) options.env["KOVA_SIM_TOKEN"] = token;
        if (!crashAt.empty()) options.env["KOVA_TEST_CRASH_AT"] = crashAt;
        if (!failAt.empty()) options.env["KOVA_TEST_FAIL_AT"] = failAt;
        return test::runChild(world, setupProgram(), args, options);
    }
    test::ChildResult install(const Build& build, const std::string& failAt = "", const std::string& crashAt = "") {
        return setup({"install", kDepot, std::to_string(build.number)}, "elevated", crashAt, failAt);
    }

    std::string text(const std::string& name, View view = View::Machine64) const {
        const test_world::RawValue value =
            test_world::readRaw(kSteamKeyW, p::widen(name), view == View::Machine64 ? p::KEY_WOW64_64KEY : p::KEY_WOW64_32KEY);
        if (!value.present) return "(none)";
        if (value.type == p::REG_DWORD && value.bytes.size() == 4) {
            p::DWORD number = 0;
            std::memcpy(&number, value.bytes.data(), 4);
            return std::to_string(number);
        }
        std::u16string wide(reinterpret_cast<const char16_t*>(value.bytes.data()), value.bytes.size() / 2);
        while (!wide.empty() && wide.back() == 0) wide.pop_back();
        return p::narrow(wide);
    }
    // The store key's values by name, in one text: "Name=value;..." for the names given.
    std::string values(const std::vector<std::string>& names) const {
        std::string out;
        for (const std::string& name : names) out += name + "=" + text(name) + ";";
        return out;
    }
    void clearStoreKey() {
        p::registry_host::deleteKey(View::Machine64, kSteamKeyW);
        p::registry_host::deleteKey(View::Machine32, kSteamKeyW);
    }
    std::string logText() const {
        const std::string host = world.hostPath(kLog);
        return fs::exists(host) ? test::readFile(host) : std::string();
    }
    // The log's messages without their stamps; the helper's own lines as they came.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> out;
        const std::string all = logText();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t close = line.find("] ");
            if (line.size() > 20 && line[19] == 'Z' && close != std::string::npos) line = line.substr(close + 2);
            out.push_back(line);
            start = end + 1;
        }
        return out;
    }
    // The setup's console lines without their prefix; the helpers' own lines as they came.
    static std::vector<std::string> consoleMessages(const test::ChildResult& run) {
        std::vector<std::string> out;
        std::size_t start = 0;
        const std::string& all = run.stderrText;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            if (line.rfind("kova_steam_setup: ", 0) == 0) line = line.substr(18);
            out.push_back(line);
            start = end + 1;
        }
        return out;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1u : 0u;
        return n;
    }
    std::vector<std::string> listing(const std::string& windowsFolder) const {
        std::vector<std::string> names = test::listDir(world.hostPath(windowsFolder));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Ends a run's log between rows.
    void clearLog() { fs::remove(world.hostPath(kLog)); }
    // The signed-in user's shell in session 1, where the setup runs; and its end.
    void signInUser() {
        place(world, test::simTool("app_stub"), "C:\\Windows\\explorer.exe");
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    }
    void quitApps() {
        fs::create_directories(world.root() + "/log");
        test::writeFile(world.root() + "/log/app-quit", "");
    }
    // The store key is gone from both views.
    bool keyGone() const {
        for (const p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
            p::HKEY key = nullptr;
            if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKeyW.c_str(), 0, view | p::KEY_QUERY_VALUE, &key) == 0) {
                p::RegCloseKey(key);
                return false;
            }
        }
        return true;
    }
};

// Whether a child process is stopped (SIGSTOP) or gone, from its state in /proc.
inline bool isStopped(int pid) {
    const std::string all = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || (close + 2 < all.size() && (all[close + 2] == 'T' || all[close + 2] == 'Z'));
}

}  // namespace kova::steam_setup::install_world
