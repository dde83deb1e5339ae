// The part of the store client's SDK that the bridge library calls, declared from that SDK's
// public documentation: the versioned start, stop and callback pump, the four interface
// accessors, the members of those interfaces the bridge uses and the account id with its
// validity rule. On Windows the real SDK's headers stand in this place; the bridge's source
// compiles against either. Only source compatibility is kept: the interfaces here declare
// fewer members than the SDK's, so this header never describes the SDK's binary layout.
#pragma once

#include <cstdint>

#if defined(STEAM_API_EXPORTS)
#define S_API extern "C" __attribute__((visibility("default")))
#else
#define S_API extern "C"
#endif
#define S_CALLTYPE

using uint8 = std::uint8_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using AppId_t = uint32;

// The SDK's buffer for the text of a failed start.
using SteamErrMsg = char[1024];

enum ESteamAPIInitResult {
    k_ESteamAPIInitResult_OK = 0,
    k_ESteamAPIInitResult_FailedGeneric = 1,
    k_ESteamAPIInitResult_NoSteamClient = 2,
    k_ESteamAPIInitResult_VersionMismatch = 3,
};

enum EUniverse { k_EUniverseInvalid = 0, k_EUniversePublic = 1, k_EUniverseBeta = 2, k_EUniverseInternal = 3,
                 k_EUniverseDev = 4, k_EUniverseMax = 5 };

enum EAccountType {
    k_EAccountTypeInvalid = 0,
    k_EAccountTypeIndividual = 1,
    k_EAccountTypeMultiseat = 2,
    k_EAccountTypeGameServer = 3,
    k_EAccountTypeAnonGameServer = 4,
    k_EAccountTypePending = 5,
    k_EAccountTypeContentServer = 6,
    k_EAccountTypeClan = 7,
    k_EAccountTypeChat = 8,
    k_EAccountTypeConsoleUser = 9,
    k_EAccountTypeAnonUser = 10,
    k_EAccountTypeMax = 11,
};

// The 64-bit account id: account number in bits 0-31, instance in 32-51, account type in
// 52-55, universe in 56-63.
class CSteamID {
public:
    CSteamID() = default;
    explicit CSteamID(uint64 id) : id_(id) {}
    uint64 ConvertToUint64() const { return id_; }
    uint32 GetAccountID() const { return static_cast<uint32>(id_); }
    uint32 GetUnAccountInstance() const { return static_cast<uint32>((id_ >> 32) & 0xFFFFFu); }
    EAccountType GetEAccountType() const { return static_cast<EAccountType>((id_ >> 52) & 0xFu); }
    EUniverse GetEUniverse() const { return static_cast<EUniverse>((id_ >> 56) & 0xFFu); }

    bool IsValid() const {
        const EAccountType type = GetEAccountType();
        const EUniverse universe = GetEUniverse();
        if (type <= k_EAccountTypeInvalid || type >= k_EAccountTypeMax) return false;
        if (universe <= k_EUniverseInvalid || universe >= k_EUniverseMax) return false;
        if (type == k_EAccountTypeIndividual && (GetAccountID() == 0 || GetUnAccountInstance() != 1)) return false;
        if (type == k_EAccountTypeClan && (GetAccountID() == 0 || GetUnAccountInstance() != 0)) return false;
        if (type == k_EAccountTypeGameServer && GetAccountID() == 0) return false;
        return true;
    }

private:
    uint64 id_ = 0;
};

class ISteamUser {
public:
    virtual bool BLoggedOn() = 0;
    virtual CSteamID GetSteamID() = 0;

protected:
    ~ISteamUser() = default;
};

class ISteamUtils {
public:
    virtual uint32 GetAppID() = 0;

protected:
    ~ISteamUtils() = default;
};

class ISteamApps {
public:
    virtual bool GetCurrentBetaName(char* pchName, int cchNameBufferSize) = 0;
    virtual int GetAppBuildId() = 0;

protected:
    ~ISteamApps() = default;
};

class ISteamRemoteStorage {
public:
    virtual bool FileWrite(const char* pchFile, const void* pvData, int32 cubData) = 0;
    virtual int32 FileRead(const char* pchFile, void* pvData, int32 cubDataToRead) = 0;
    virtual bool FileExists(const char* pchFile) = 0;
    virtual int32 GetFileSize(const char* pchFile) = 0;
    virtual int64 GetFileTimestamp(const char* pchFile) = 0;
    virtual bool GetQuota(uint64* pnTotalBytes, uint64* puAvailableBytes) = 0;
    virtual bool IsCloudEnabledForAccount() = 0;
    virtual bool IsCloudEnabledForApp() = 0;

protected:
    ~ISteamRemoteStorage() = default;
};

#define STEAMUSER_INTERFACE_VERSION "SteamUser023"
#define STEAMUTILS_INTERFACE_VERSION "SteamUtils011"
#define STEAMAPPS_INTERFACE_VERSION "STEAMAPPS_INTERFACE_VERSION009"
#define STEAMREMOTESTORAGE_INTERFACE_VERSION "STEAMREMOTESTORAGE_INTERFACE_VERSION016"

// The interface versions a module was built against, NUL-separated and ending with an empty
// name; the client refuses a start whose list it cannot serve.
#define STEAM_INTERFACE_VERSION_LIST                                                                      \
    STEAMUTILS_INTERFACE_VERSION "\0" STEAMAPPS_INTERFACE_VERSION "\0" STEAMREMOTESTORAGE_INTERFACE_VERSION \
                                 "\0" STEAMUSER_INTERFACE_VERSION "\0"

S_API ESteamAPIInitResult S_CALLTYPE SteamInternal_SteamAPI_Init(const char* pszInternalCheckInterfaceVersions,
                                                                 SteamErrMsg* pOutErrMsg);
S_API void S_CALLTYPE SteamAPI_Shutdown();
S_API void S_CALLTYPE SteamAPI_RunCallbacks();
// The versioned start: hands this module's interface list to the client.
inline ESteamAPIInitResult SteamAPI_InitEx(SteamErrMsg* pOutErrMsg) {
    return SteamInternal_SteamAPI_Init(STEAM_INTERFACE_VERSION_LIST, pOutErrMsg);
}

// The four accessors by interface version; each may answer null.
S_API ISteamUser* S_CALLTYPE SteamUser();
S_API ISteamUtils* S_CALLTYPE SteamUtils();
S_API ISteamApps* S_CALLTYPE SteamApps();
S_API ISteamRemoteStorage* S_CALLTYPE SteamRemoteStorage();
