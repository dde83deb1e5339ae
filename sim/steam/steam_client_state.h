// The stand-in store client's state in a world, shared by its SDK library, steam_client and
// steam_tool. "steam/client.json" holds, all optional:
//   "appId"            the application the client runs (0)
//   "initResult"       what a start answers while the client runs (0: ok)
//   "refuseVersions"   the client cannot serve the interface list of a start (false)
//   "nullInterfaces"   interface version strings whose accessor answers null ([])
//   "loggedOn"         the user is signed in (true)
//   "steamId"          the signed-in account (0)
//   "switchAfterCalls", "switchedSteamId"   another account once GetSteamID ran that often
//   "buildId", "betaName" (absent or null: none)
//   "cloudAccount", "cloudApp"   cloud enabled (true)
//   "quota"            [total, available]; absent or null: GetQuota answers false
//   "shortRead"        FileRead delivers one byte less (false)
//   "fileWrite"        FileWrite succeeds (true)
//   "fileSize"         GetFileSize answers this whatever the file holds
//   "throw"            the name of an SDK call that throws
// A missing or unreadable file is the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::sim::steam {

struct ClientState {
    std::uint32_t appId = 0;
    int initResult = 0;
    bool refuseVersions = false;
    std::vector<std::string> nullInterfaces;
    bool loggedOn = true;
    std::uint64_t steamId = 0;
    unsigned switchAfterCalls = 0;
    std::uint64_t switchedSteamId = 0;
    std::uint32_t buildId = 0;
    bool hasBeta = false;
    std::string betaName;
    bool cloudAccount = true;
    bool cloudApp = true;
    bool hasQuota = false;
    std::uint64_t quotaTotal = 0;
    std::uint64_t quotaAvailable = 0;
    bool shortRead = false;
    bool fileWriteSucceeds = true;
    bool hasFileSizeOverride = false;
    std::int32_t fileSizeOverride = 0;
    std::string throwingCall;
};

std::string steamFolder();  // $KOVA_SIM_ROOT/steam
ClientState readClientState();
// True when "steam/client.pid" names a live process.
bool clientRunning();
void appendClientLog(const std::string& line);

std::string cloudFilePath(std::uint64_t steamId, const std::string& name);
bool cloudFileExists(std::uint64_t steamId, const std::string& name);
std::string readCloudFile(std::uint64_t steamId, const std::string& name);
std::int64_t cloudFileTime(std::uint64_t steamId, const std::string& name);
// The file's size, -1 when it is not there.
std::int64_t cloudFileSize(std::uint64_t steamId, const std::string& name);
// Reads up to `size` bytes of the file into `out`; the count read.
std::size_t readCloudFileInto(std::uint64_t steamId, const std::string& name, void* out, std::size_t size);
// Written whole through a temporary and a rename.
bool writeCloudFile(std::uint64_t steamId, const std::string& name, const void* data, std::size_t size);

}  // namespace kova::sim::steam
