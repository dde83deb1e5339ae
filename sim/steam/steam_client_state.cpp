#include "sim/steam/steam_client_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kova::sim::steam {

namespace {

// The flag tells a file that could not be opened from an empty one, since both give an empty
// string.
std::string readWhole(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A cloud file name is one plain component.
bool plainName(const std::string& name) {
    // A slash or ".." would lead out of the account's folder, and a NUL would cut the path short
    // once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An absent or null key leaves the default in place; a value of the wrong type throws, which
// readClientState catches.
template <typename T>
void take(const nlohmann::json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::string steamFolder() {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    return std::string(root != nullptr ? root : ".") + "/steam";
}

ClientState readClientState() {
    ClientState state;
    bool ok = false;
    const std::string text = readWhole(steamFolder() + "/client.json", ok);
    if (!ok) return state;
    // Without exceptions a syntax error gives a discarded value, which is no object and so ends in
    // the defaults below.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return state;
    try {
        take(j, "appId", state.appId);
        take(j, "initResult", state.initResult);
        take(j, "refuseVersions", state.refuseVersions);
        take(j, "nullInterfaces", state.nullInterfaces);
        take(j, "loggedOn", state.loggedOn);
        take(j, "steamId", state.steamId);
        take(j, "switchAfterCalls", state.switchAfterCalls);
        take(j, "switchedSteamId", state.switchedSteamId);
        take(j, "buildId", state.buildId);
        // The flag is separate from the text because an empty name still counts as a beta; a value
        // that is not a string means none.
        if (j.contains("betaName") && j["betaName"].is_string()) {
            state.hasBeta = true;
            state.betaName = j["betaName"].get<std::string>();
        }
        take(j, "cloudAccount", state.cloudAccount);
        take(j, "cloudApp", state.cloudApp);
        if (j.contains("quota") && j["quota"].is_array() && j["quota"].size() == 2) {
            state.hasQuota = true;
            state.quotaTotal = j["quota"][0].get<std::uint64_t>();
            state.quotaAvailable = j["quota"][1].get<std::uint64_t>();
        }
        take(j, "shortRead", state.shortRead);
        take(j, "fileWrite", state.fileWriteSucceeds);
        // Zero is a valid override, so a flag and not the number says whether one is set.
        if (j.contains("fileSize") && j["fileSize"].is_number_integer()) {
            state.hasFileSizeOverride = true;
            state.fileSizeOverride = j["fileSize"].get<std::int32_t>();
        }
        take(j, "throw", state.throwingCall);
    } catch (const nlohmann::json::exception&) {
        // One bad knob drops them all, so no half-filled state gets out:
        // {"appId":5,"loggedOn":"no"} gives appId 0, not 5.
        return ClientState{};
    }
    return state;
}

bool clientRunning() {
    bool ok = false;
    const std::string text = readWhole(steamFolder() + "/client.pid", ok);
    if (!ok) return false;
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    // To kill, zero and negative numbers mean process groups, so they must not reach it.
    if (pid <= 0 || end == text.c_str()) return false;
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void appendClientLog(const std::string& line) {
    std::filesystem::create_directories(steamFolder());
    const std::string path = steamFolder() + "/client.log";
    // O_APPEND puts each write at the current end, so processes sharing the log do not overwrite
    // one another. A log that cannot be opened is skipped silently.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // One write per line, so lines of several threads never interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string cloudFilePath(std::uint64_t steamId, const std::string& name) {
    return steamFolder() + "/cloud/" + std::to_string(steamId) + "/" + name;
}

bool cloudFileExists(std::uint64_t steamId, const std::string& name) {
    struct stat st {};
    return plainName(name) && ::stat(cloudFilePath(steamId, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readCloudFile(std::uint64_t steamId, const std::string& name) {
    if (!plainName(name)) return {};
    bool ok = false;
    return readWhole(cloudFilePath(steamId, name), ok);
}

std::int64_t cloudFileTime(std::uint64_t steamId, const std::string& name) {
    struct stat st {};
    if (!plainName(name) || ::stat(cloudFilePath(steamId, name).c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtime);
}

std::int64_t cloudFileSize(std::uint64_t steamId, const std::string& name) {
    struct stat st {};
    if (!plainName(name) || ::stat(cloudFilePath(steamId, name).c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t readCloudFileInto(std::uint64_t steamId, const std::string& name, void* out, std::size_t size) {
    if (!plainName(name)) return 0;
    std::FILE* file = std::fopen(cloudFilePath(steamId, name).c_str(), "rb");
    if (file == nullptr) return 0;
    const std::size_t n = std::fread(out, 1, size, file);
    std::fclose(file);
    return n;
}

bool writeCloudFile(std::uint64_t steamId, const std::string& name, const void* data, std::size_t size) {
    if (!plainName(name)) return false;
    const std::string path = cloudFilePath(steamId, name);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // The process id keeps two processes writing the same cloud file from sharing a temporary.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        // Flushing before the check brings out errors that buffering would hide, such as a full
        // disk, while the old file is still in place.
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace kova::sim::steam
