// The bridge library's table of entry points and its records, as the library fills them and
// the application reads them. Little-endian, 64-bit; the sizes below are part of the format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::steam {

// These numbers cross the library boundary and the tests compare them as plain integers, so they
// must stay fixed. 3 is not assigned.
enum KovaSteamResult : std::int32_t {
    kKovaSteamOk = 0,
    kKovaSteamUnavailable = 1,
    kKovaSteamBadArgument = 2,
    kKovaSteamNoCloudFile = 4,
    kKovaSteamBufferTooSmall = 5,
    kKovaSteamInternalError = 6,
    kKovaSteamWriteFailed = 7,
};

inline constexpr char kCloudSettingsFileName[] = "kova-settings.json";
// Both bounds are inclusive: writes of 1 or 8388609 bytes give result 2, while 2 and 8388608 pass
// this check. A read applies them to the size the store reports.
inline constexpr std::uint32_t kCloudFileMinBytes = 2;
inline constexpr std::uint32_t kCloudFileMaxBytes = 8388608;

// The caller sets size to 160 before the call; another value gives result 2 and leaves the record
// untouched. After that check the record is cleared, so an unavailable session reports only size
// and appId.
struct SteamSessionStatus {
    std::uint32_t size;
    std::uint32_t appId;
    std::uint32_t initialised;
    std::uint32_t loggedOn;
    std::uint32_t buildId;
    std::uint32_t reserved;
    std::uint64_t steamId;
    char branch[128];
};
static_assert(sizeof(SteamSessionStatus) == 160 && offsetof(SteamSessionStatus, branch) == 32);

// The caller sets size to 56 first. On an unavailable result everything after size is zero.
struct SteamCloudStatus {
    std::uint32_t size;
    std::uint32_t accountEnabled;
    std::uint32_t appEnabled;
    std::uint32_t fileExists;
    std::uint64_t steamId;
    std::uint64_t quotaTotal;
    std::uint64_t quotaAvailable;
    // Signed, because the store's size is widened with its sign: a read refuses a negative size, a
    // write counts it as 0.
    std::int64_t fileSize;
    std::int64_t fileTimestamp;
};
static_assert(sizeof(SteamCloudStatus) == 56 && offsetof(SteamCloudStatus, fileTimestamp) == 48);

// Slot order is part of the format: a 16-byte header, then 11 pointers of 8 bytes, 16 + 88 = 104.
// The numbers in the reserved names count slots from 1.
struct KovaSteamApi {
    std::uint32_t size;
    std::uint32_t version;
    std::uint64_t appId;
    std::int32_t (*init)();
    void (*shutdown)();
    void (*reserved3)();
    void (*runCallbacks)();
    std::int32_t (*getSessionStatus)(SteamSessionStatus* status);
    void (*reserved6)();
    void (*reserved7)();
    void (*reserved8)();
    std::int32_t (*getCloudStatus)(SteamCloudStatus* status);
    // A non-null bytesRead is set to 0 before anything else is checked and gets the length only on
    // success. If the store's read falls short or the account changes meanwhile, the whole
    // capacity is zeroed.
    std::int32_t (*readCloudSettings)(std::uint64_t steamId, std::uint8_t* buffer, std::uint32_t capacity,
                                      std::uint32_t* bytesRead);
    std::int32_t (*writeCloudSettings)(std::uint64_t steamId, const std::uint8_t* data, std::uint32_t length);
};
static_assert(sizeof(KovaSteamApi) == 104 && offsetof(KovaSteamApi, init) == 16 &&
              offsetof(KovaSteamApi, writeCloudSettings) == 96);

inline constexpr std::uint32_t kKovaSteamApiVersion = 1;
inline constexpr std::uint32_t kKovaSteamApiSize = 104;
inline constexpr std::size_t kKovaSteamApiSlots = 11;

using KovaSteamGetApiFunction = std::int32_t (*)(std::uint32_t version, std::uint32_t size, KovaSteamApi* out);

}  // namespace kova::steam

// The library's one export.
extern "C" std::int32_t KovaSteam_GetApi(std::uint32_t version, std::uint32_t size, kova::steam::KovaSteamApi* out);
