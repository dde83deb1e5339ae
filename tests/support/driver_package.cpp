/*
 * Builds driver packages by running a shell script over a host folder, and reads or sets up the
 * device-node side of a test world. makeDriverPackage only maps the world's folder to a host path
 * and hands over to makeDriverPackageAt, which does the work. The other functions share nothing in
 * memory: they meet through files under the world's root and through the exit code of a child
 * tool.
 */
#include "tests/support/driver_package.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/build_paths.h"

namespace kova::test {
namespace {

// Wraps text as one POSIX shell word. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

bool makeDriverPackage(const SimWorld& world, const std::string& windowsFolder, const std::string& version,
                       const std::string& date, const DriverPackageOptions& options) {
    return makeDriverPackageAt(world.hostPath(windowsFolder), version, date, options);
}

bool makeDriverPackageAt(const std::string& host, const std::string& version, const std::string& date,
                         const DriverPackageOptions& options) {
    std::filesystem::create_directories(host);
    std::string command = quoted(sourceTreeDir() + "/sim/devnode/make_driver_package.sh") + " " + quoted(host) + " " +
                          quoted(version) + " " + quoted(date) + " --pki " + quoted(buildTreeDir() + "/sim/pki") +
                          " --devnode " +
                          quoted(options.realHelper ? buildTreeDir() + "/bin/kova_devnode" : simTool("devnode_standin"));
    // Options left at their defaults add no argument, so the script's own defaults apply to them.
    if (options.realHelper) command += " --shipped-inf";
    if (!options.marker.empty()) command += " --marker " + quoted(options.marker);
    if (options.pad != 0) command += " --pad " + std::to_string(options.pad);
    if (!options.signer.empty()) command += " --signer " + quoted(options.signer);
    return std::system(command.c_str()) == 0;
}

bool seedInstalledDevice(const SimWorld& world) {
    // A child that ended without exiting normally counts as failure, whatever its exitCode holds.
    const ChildResult result = runChild(world, simTool("pnp_tool"), {"seed", "installed"});
    return result.exited && result.exitCode == 0;
}

std::string devnodeCalls(const SimWorld& world) {
    // If the log cannot be opened, the stream yields nothing and the result is an empty string.
    std::ifstream in(world.root() + "/devnode/calls.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void setDevnodeScenario(const SimWorld& world, const std::string& text) {
    const std::string path = world.root() + "/policy/devnode";
    if (text.empty()) {
        // Removing a file that does not exist is no error, so clearing twice is fine.
        std::filesystem::remove(path);
        return;
    }
    std::filesystem::create_directories(world.root() + "/policy");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace kova::test
