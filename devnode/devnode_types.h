// Values the device-node helper's operations hand each other. None of them holds a handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::devnode {

// The process exit code; 14 is never produced.
enum DevnodeExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitInputRefused = 2,
    kExitRemoveRefused = 3,
    kExitClassNameFailed = 4,
    kExitCreateInfoFailed = 5,
    kExitHardwareIdFailed = 6,
    kExitRegisterFailed = 7,
    kExitBindFailed = 8,
    kExitStateRefused = 9,
    kExitRebootRequired = 10,
    kExitEndpointsMissing = 11,
    kExitNotStarted = 12,
    kExitRemoveFailed = 13,
    kExitHotSwapFailed = 15,
    kExitBindRefused = 16,
    kExitRemoveBusy = 17,
};

struct CheckResult {
    bool ok = false;
    std::u16string message;  // empty when ok

    static CheckResult pass() { return {true, {}}; }
    static CheckResult fail(std::u16string text) { return {false, std::move(text)}; }
};

struct LiveRoot {
    bool ok = false;
    bool startedCleanly = false;
    bool disabled = false;
    std::uint32_t presentCount = 0;
    std::u16string instanceId;
    std::u16string driverVersion;
    std::u16string service;
    std::u16string infPath;
    std::vector<std::u16string> endpoints;  // started AudioEndpoint children
    std::u16string error;
};

struct EndpointPoolEntry {
    std::uint32_t cable = 0;
    bool capture = false;
    std::u16string subdeviceName;
};

struct HiddenEndpoint {
    std::uint32_t cable = 0;
    bool capture = false;
};

struct CatalogEndpoint {
    std::uint32_t cable = 0;
    bool capture = false;
    bool active = false;
    std::u16string endpointId;
};

struct CatalogSnapshot {
    bool ok = false;
    std::vector<CatalogEndpoint> endpoints;  // render endpoints, then capture endpoints
    std::vector<std::u16string> allIds;
    std::vector<std::u16string> activeIds;
    std::vector<std::u16string> activeInstanceIds;  // only when the present comparison was asked for
    std::u16string error;
};

}  // namespace kova::devnode
