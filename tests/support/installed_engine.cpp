/*
 * Puts the engine program into a world's installation folder, composes the text of a maintenance
 * lease, and polls files for expected text. The lease is only returned as a string; writing it to
 * disk is left to the caller.
 */
#include "tests/support/installed_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"

namespace kova::test {

std::string installPath(const SimWorld& world, const std::string& name) {
    return world.hostPath(std::string(kInstallRoot) + "\\" + name);
}

std::string installEngine(const SimWorld& world, const std::string& program) {
    const std::string target = installPath(world, "engine\\kova_engine");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::error_code error;
    // link() fails when the target name exists, so an earlier engine has to go first. A missing
    // file is no problem here.
    std::filesystem::remove(target, error);
    // A symbolic link would not do: the program's own path would lead out of the world.
    if (::link(program.c_str(), target.c_str()) != 0) {
        // Hard links cannot cross file systems, so a copy takes over when linking fails.
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, error);
        ::chmod(target.c_str(), 0755);
    }
    return target;
}

std::string maintenanceLease(unsigned ownerPid, bool withStartTime) {
    std::string text = "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":" +
                       std::to_string(ownerPid);
    // The start time is a quoted decimal string, unlike the bare number of ownerPid. If the
    // process cannot be opened or queried, the field is left out and the lease is still returned.
    if (withStartTime) {
        namespace p = kova::platform;
        p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, ownerPid);
        p::FILETIME created{}, exited{}, kernel{}, user{};
        if (process && p::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
            text += ",\"ownerStartTime\":\"" + std::to_string(p::fileTimeValue(created)) + "\"";
        }
        if (process) p::CloseHandle(process);
    }
    return text + ",\"createdAt\":133000000000000000}";
}

bool waitForFileText(const std::string& hostPath, const std::string& needle, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(hostPath).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look after the deadline catches text that arrived during the final sleep, and gives a
    // timeout of 0 one check.
    return readFile(hostPath).find(needle) != std::string::npos;
}

}  // namespace kova::test
