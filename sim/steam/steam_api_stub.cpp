// steam_api64.dll of the stand-in world: the store client's SDK library as the bridge calls
// it. The client's state is read from the world at every call, so a test or steam_tool may
// change it between two calls:
//   $KOVA_SIM_ROOT/steam/client.pid    the running client's process id (absent or dead: the
//                                      store client is not running)
//   $KOVA_SIM_ROOT/steam/client.json   the session and the knobs (see steam_client_state.h)
//   $KOVA_SIM_ROOT/steam/cloud/<steamId>/<file>   cloud files; a file's time stamp is its
//                                      modification time
//   $KOVA_SIM_ROOT/steam/client.log    one line per start, stop, callback pump and file write
#include <steam/steam_api.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sim/steam/steam_client_state.h"

namespace {

using kova::sim::steam::ClientState;
using kova::sim::steam::appendClientLog;
using kova::sim::steam::clientRunning;
using kova::sim::steam::cloudFilePath;
using kova::sim::steam::readClientState;

std::mutex started_mutex;
bool started = false;
std::atomic<unsigned> steamIdCalls{0};

bool isStarted() {
    std::lock_guard<std::mutex> lock(started_mutex);
    return started;
}

// The state of this call; a knob naming the call makes it throw.
ClientState stateFor(const char* call) {
    ClientState state = readClientState();
    if (state.throwingCall == call) throw std::runtime_error(std::string("steam stand-in: ") + call + " throws");
    return state;
}

std::uint64_t currentAccount(const ClientState& state) {
    return state.switchAfterCalls != 0 && steamIdCalls.load() > state.switchAfterCalls ? state.switchedSteamId
                                                                                      : state.steamId;
}

class User final : public ISteamUser {
public:
    bool BLoggedOn() override { return stateFor("BLoggedOn").loggedOn; }
    CSteamID GetSteamID() override {
        const ClientState state = stateFor("GetSteamID");
        ++steamIdCalls;
        return CSteamID(currentAccount(state));
    }
};

class Utils final : public ISteamUtils {
public:
    uint32 GetAppID() override { return stateFor("GetAppID").appId; }
};

class Apps final : public ISteamApps {
public:
    bool GetCurrentBetaName(char* name, int capacity) override {
        const ClientState state = stateFor("GetCurrentBetaName");
        if (!state.hasBeta || name == nullptr || capacity <= 0) return false;
        // Copies as much as fits; the terminator only when there is room for it.
        const std::size_t room = static_cast<std::size_t>(capacity);
        const std::size_t n = state.betaName.size() < room ? state.betaName.size() : room;
        std::memcpy(name, state.betaName.data(), n);
        if (n < room) name[n] = '\0';
        return true;
    }
    int GetAppBuildId() override { return static_cast<int>(stateFor("GetAppBuildId").buildId); }
};

class RemoteStorage final : public ISteamRemoteStorage {
public:
    bool FileWrite(const char* file, const void* data, int32 size) override {
        const ClientState state = stateFor("FileWrite");
        appendClientLog("write " + std::to_string(size));
        if (!state.fileWriteSucceeds || file == nullptr || data == nullptr || size < 0) return false;
        return kova::sim::steam::writeCloudFile(currentAccount(state), file, data, static_cast<std::size_t>(size));
    }
    int32 FileRead(const char* file, void* data, int32 size) override {
        const ClientState state = stateFor("FileRead");
        if (file == nullptr || data == nullptr || size <= 0) return 0;
        std::size_t n = kova::sim::steam::readCloudFileInto(currentAccount(state), file, data, static_cast<std::size_t>(size));
        if (state.shortRead && n > 0) --n;
        appendClientLog("read " + std::to_string(n));
        return static_cast<int32>(n);
    }
    bool FileExists(const char* file) override {
        const ClientState state = stateFor("FileExists");
        return file != nullptr && kova::sim::steam::cloudFileExists(currentAccount(state), file);
    }
    int32 GetFileSize(const char* file) override {
        const ClientState state = stateFor("GetFileSize");
        if (state.hasFileSizeOverride) return state.fileSizeOverride;
        if (file == nullptr) return 0;
        const std::int64_t size = kova::sim::steam::cloudFileSize(currentAccount(state), file);
        return size < 0 ? 0 : static_cast<int32>(size);
    }
    int64 GetFileTimestamp(const char* file) override {
        const ClientState state = stateFor("GetFileTimestamp");
        return file == nullptr ? 0 : kova::sim::steam::cloudFileTime(currentAccount(state), file);
    }
    bool GetQuota(uint64* total, uint64* available) override {
        const ClientState state = stateFor("GetQuota");
        if (!state.hasQuota || total == nullptr || available == nullptr) return false;
        *total = state.quotaTotal;
        *available = state.quotaAvailable;
        return true;
    }
    bool IsCloudEnabledForAccount() override { return stateFor("IsCloudEnabledForAccount").cloudAccount; }
    bool IsCloudEnabledForApp() override { return stateFor("IsCloudEnabledForApp").cloudApp; }
};

User user;
Utils utils;
Apps apps;
RemoteStorage remoteStorage;

// An accessor answers only while the API runs, and null for an interface the knobs withhold.
template <typename Interface>
Interface* accessor(Interface* object, const char* version) {
    if (!isStarted()) return nullptr;
    const ClientState state = stateFor(version);
    for (const std::string& withheld : state.nullInterfaces)
        if (withheld == version) return nullptr;
    return object;
}

}  // namespace

S_API ESteamAPIInitResult SteamInternal_SteamAPI_Init(const char* versions, SteamErrMsg* message) {
    // The list as the client received it, for the log: names joined by ",".
    std::string list;
    for (const char* p = versions; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        if (!list.empty()) list += ",";
        list += p;
    }
    appendClientLog("init " + list);
    auto fail = [&](ESteamAPIInitResult result, const char* text) {
        if (message != nullptr) std::snprintf(*message, sizeof(SteamErrMsg), "%s", text);
        return result;
    };
    if (!clientRunning()) return fail(k_ESteamAPIInitResult_NoSteamClient, "Steam is not running");
    const ClientState state = stateFor("SteamInternal_SteamAPI_Init");
    if (state.initResult != 0)
        return fail(static_cast<ESteamAPIInitResult>(state.initResult), "the client refused to start");
    if (state.refuseVersions || list.rfind(STEAMUTILS_INTERFACE_VERSION, 0) != 0)
        return fail(k_ESteamAPIInitResult_VersionMismatch, "the client cannot serve these interface versions");
    std::lock_guard<std::mutex> lock(started_mutex);
    started = true;
    steamIdCalls = 0;
    if (message != nullptr) (*message)[0] = '\0';
    return k_ESteamAPIInitResult_OK;
}

S_API void SteamAPI_Shutdown() {
    appendClientLog("shutdown");
    (void)stateFor("SteamAPI_Shutdown");
    std::lock_guard<std::mutex> lock(started_mutex);
    started = false;
}

S_API void SteamAPI_RunCallbacks() {
    appendClientLog("callbacks");
    (void)stateFor("SteamAPI_RunCallbacks");
}

S_API ISteamUser* SteamUser() { return accessor<ISteamUser>(&user, STEAMUSER_INTERFACE_VERSION); }
S_API ISteamUtils* SteamUtils() { return accessor<ISteamUtils>(&utils, STEAMUTILS_INTERFACE_VERSION); }
S_API ISteamApps* SteamApps() { return accessor<ISteamApps>(&apps, STEAMAPPS_INTERFACE_VERSION); }
S_API ISteamRemoteStorage* SteamRemoteStorage() {
    return accessor<ISteamRemoteStorage>(&remoteStorage, STEAMREMOTESTORAGE_INTERFACE_VERSION);
}
