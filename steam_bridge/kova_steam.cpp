// kova_steam.dll: the only code of the product that calls the store client. It fills one
// versioned table of entry points; every entry body runs under one process-wide recursive
// lock (the cloud read and write run the cloud status body while holding it) inside a guard
// that turns any escaping exception into result 6, or swallows it where there is no result.
#include <steam/steam_api.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "steam_bridge/kova_steam_api.h"

namespace {

using namespace kova::steam;

constexpr std::uint32_t kStoreAppId = KOVA_STEAM_APP_ID;

std::recursive_mutex bridgeLock;
bool bridgeInitialised = false;

template <typename Body>
std::int32_t guarded(Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return kKovaSteamInternalError;
    }
}

template <typename Body>
void guardedVoid(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Runs with bridgeLock held.
std::uint64_t currentSteamId() {
    if (!bridgeInitialised) return 0;
    ISteamUser* user = SteamUser();
    if (user == nullptr) return 0;
    const CSteamID id = user->GetSteamID();
    return id.IsValid() ? id.ConvertToUint64() : 0;
}

bool steamRunsThisApp() {
    ISteamUtils* utils = SteamUtils();
    return utils != nullptr && utils->GetAppID() == kStoreAppId;
}

std::int32_t bridgeInit() {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (bridgeInitialised) return kKovaSteamOk;
    SteamErrMsg message{};
    if (SteamAPI_InitEx(&message) != k_ESteamAPIInitResult_OK) return kKovaSteamUnavailable;
    if (!steamRunsThisApp()) {
        SteamAPI_Shutdown();
        return kKovaSteamBadArgument;
    }
    bridgeInitialised = true;
    return kKovaSteamOk;
}

void bridgeShutdown() {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (!bridgeInitialised) return;
    bridgeInitialised = false;
    SteamAPI_Shutdown();
}

void bridgeRunCallbacks() {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (bridgeInitialised) SteamAPI_RunCallbacks();
}

std::int32_t bridgeGetSessionStatus(SteamSessionStatus* status) {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (status == nullptr || status->size != sizeof(SteamSessionStatus)) return kKovaSteamBadArgument;
    std::memset(status, 0, sizeof *status);
    status->size = sizeof(SteamSessionStatus);
    status->appId = kStoreAppId;
    if (!bridgeInitialised || !steamRunsThisApp()) return kKovaSteamUnavailable;
    status->initialised = 1;
    ISteamUser* user = SteamUser();
    status->loggedOn = user != nullptr && user->BLoggedOn() ? 1 : 0;
    status->steamId = currentSteamId();
    ISteamApps* apps = SteamApps();
    if (apps == nullptr) return kKovaSteamOk;
    status->buildId = static_cast<std::uint32_t>(apps->GetAppBuildId());
    if (!apps->GetCurrentBetaName(status->branch, static_cast<int>(sizeof status->branch)))
        std::memcpy(status->branch, "public", sizeof "public");
    // The client may fill the whole field without a terminator.
    status->branch[sizeof status->branch - 1] = '\0';
    return kKovaSteamOk;
}

std::int32_t bridgeGetCloudStatus(SteamCloudStatus* status) {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (status == nullptr || status->size != sizeof(SteamCloudStatus)) return kKovaSteamBadArgument;
    std::memset(status, 0, sizeof *status);
    status->size = sizeof(SteamCloudStatus);
    if (!bridgeInitialised) return kKovaSteamUnavailable;
    ISteamRemoteStorage* storage = SteamRemoteStorage();
    if (storage == nullptr) return kKovaSteamUnavailable;
    status->steamId = currentSteamId();
    if (status->steamId == 0) return kKovaSteamUnavailable;
    status->accountEnabled = storage->IsCloudEnabledForAccount() ? 1 : 0;
    status->appEnabled = storage->IsCloudEnabledForApp() ? 1 : 0;
    uint64 total = 0, available = 0;
    if (storage->GetQuota(&total, &available)) {
        status->quotaTotal = total;
        status->quotaAvailable = available;
    }
    status->fileExists = storage->FileExists(kCloudSettingsFileName) ? 1 : 0;
    if (status->fileExists != 0) {
        status->fileSize = static_cast<std::int64_t>(storage->GetFileSize(kCloudSettingsFileName));
        status->fileTimestamp = storage->GetFileTimestamp(kCloudSettingsFileName);
    }
    return kKovaSteamOk;
}

// The cloud status of the account asked for, with the cloud enabled; false otherwise.
bool cloudReadyFor(std::uint64_t steamId, SteamCloudStatus& status) {
    status = SteamCloudStatus{};
    status.size = sizeof(SteamCloudStatus);
    return bridgeGetCloudStatus(&status) == kKovaSteamOk && status.steamId == steamId && status.accountEnabled != 0 &&
           status.appEnabled != 0;
}

std::int32_t bridgeReadCloudSettings(std::uint64_t steamId, std::uint8_t* buffer, std::uint32_t capacity,
                                     std::uint32_t* bytesRead) {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (bytesRead == nullptr) return kKovaSteamBadArgument;
    *bytesRead = 0;
    if (buffer == nullptr || capacity > kCloudFileMaxBytes) return kKovaSteamBadArgument;
    if (steamId == 0) return kKovaSteamUnavailable;
    SteamCloudStatus status;
    if (!cloudReadyFor(steamId, status)) return kKovaSteamUnavailable;
    if (status.fileExists == 0) return kKovaSteamNoCloudFile;
    if (status.fileSize < kCloudFileMinBytes || status.fileSize > kCloudFileMaxBytes) return kKovaSteamBadArgument;
    if (status.fileSize > capacity) return kKovaSteamBufferTooSmall;
    ISteamRemoteStorage* storage = SteamRemoteStorage();
    const int32 wanted = static_cast<int32>(status.fileSize);
    // The whole file whatever size the store reported: another machine may have changed it
    // since. Fewer bytes than reported is a short read; a full buffer may not be all of it.
    const int32 read = storage != nullptr ? storage->FileRead(kCloudSettingsFileName, buffer, static_cast<int32>(capacity)) : 0;
    const bool whole = read == wanted || (read > wanted && static_cast<std::uint32_t>(read) < capacity);
    if (whole && currentSteamId() == steamId) {
        *bytesRead = static_cast<std::uint32_t>(read);
        return kKovaSteamOk;
    }
    // Nothing of a partial read, or of another account's file, stays behind.
    std::memset(buffer, 0, capacity);
    return kKovaSteamUnavailable;
}

std::int32_t bridgeWriteCloudSettings(std::uint64_t steamId, const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    if (data == nullptr || length < kCloudFileMinBytes || length > kCloudFileMaxBytes) return kKovaSteamBadArgument;
    if (steamId == 0) return kKovaSteamUnavailable;
    SteamCloudStatus status;
    if (!cloudReadyFor(steamId, status)) return kKovaSteamUnavailable;
    const std::uint64_t existing = status.fileSize > 0 ? static_cast<std::uint64_t>(status.fileSize) : 0;
    // Saturating: a quota near the top of the range must not wrap into a small room.
    const std::uint64_t room =
        status.quotaAvailable > UINT64_MAX - existing ? UINT64_MAX : status.quotaAvailable + existing;
    if (length > room) return kKovaSteamWriteFailed;
    ISteamRemoteStorage* storage = SteamRemoteStorage();
    if (storage == nullptr) return kKovaSteamUnavailable;
    return storage->FileWrite(kCloudSettingsFileName, data, static_cast<int32>(length)) ? kKovaSteamOk
                                                                                       : kKovaSteamWriteFailed;
}

std::int32_t entryInit() { return guarded([] { return bridgeInit(); }); }
void entryShutdown() { guardedVoid([] { bridgeShutdown(); }); }
void entryRunCallbacks() { guardedVoid([] { bridgeRunCallbacks(); }); }
std::int32_t entryGetSessionStatus(SteamSessionStatus* status) {
    return guarded([status] { return bridgeGetSessionStatus(status); });
}
std::int32_t entryGetCloudStatus(SteamCloudStatus* status) {
    return guarded([status] { return bridgeGetCloudStatus(status); });
}
std::int32_t entryReadCloudSettings(std::uint64_t steamId, std::uint8_t* buffer, std::uint32_t capacity,
                                    std::uint32_t* bytesRead) {
    return guarded([=] { return bridgeReadCloudSettings(steamId, buffer, capacity, bytesRead); });
}
std::int32_t entryWriteCloudSettings(std::uint64_t steamId, const std::uint8_t* data, std::uint32_t length) {
    return guarded([=] { return bridgeWriteCloudSettings(steamId, data, length); });
}

// The reserved slots: distinct functions of this library that nothing calls. The volatile
// store keeps the linker from folding them into one.
volatile int reservedTouched = 0;
[[maybe_unused]] void reserved3() { reservedTouched = 3; }
void reserved6() { reservedTouched = 6; }
void reserved7() { reservedTouched = 7; }
void reserved8() { reservedTouched = 8; }

}  // namespace

#if defined(KOVA_STEAM_TEST_NO_EXPORT)
// A test build that exports nothing under the table function's name.
#define KovaSteam_GetApi KovaSteam_GetApiHidden
#endif

extern "C" __attribute__((visibility("default"))) std::int32_t KovaSteam_GetApi(std::uint32_t version,
                                                                              std::uint32_t size,
                                                                              KovaSteamApi* out) {
    if (out == nullptr || version != kKovaSteamApiVersion || size != kKovaSteamApiSize) return kKovaSteamBadArgument;
#if defined(KOVA_STEAM_TEST_REFUSING_EXPORT)
    // A test build whose table function refuses a well-formed request.
    return kKovaSteamBadArgument;
#endif
    out->size = kKovaSteamApiSize;
    out->version = kKovaSteamApiVersion;
    out->appId = kStoreAppId;
#if defined(KOVA_STEAM_TEST_SLOT_INTO_LIBC)
    // A test build whose third slot points into another module.
    out->reserved3 = reinterpret_cast<void (*)()>(&std::abort);
#else
    out->reserved3 = reserved3;
#endif
    out->init = entryInit;
    out->shutdown = entryShutdown;
    out->runCallbacks = entryRunCallbacks;
    out->getSessionStatus = entryGetSessionStatus;
    out->reserved6 = reserved6;
    out->reserved7 = reserved7;
    out->reserved8 = reserved8;
    out->getCloudStatus = entryGetCloudStatus;
    out->readCloudSettings = entryReadCloudSettings;
    out->writeCloudSettings = entryWriteCloudSettings;
    return kKovaSteamOk;
}
