// The engine's one client of the cable driver's control device: finds and opens it,
// asks for the resident driver version, maps and validates each cable's shared block,
// and unmaps them again. Not thread-safe: used by the thread that starts and stops the
// engine while the render thread is not running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/driver/cable_shared_header.h"
#include "engine/driver/resident_region.h"
#include "kova/platform/base.h"
#include "kova/platform/guid.h"

namespace kova {

// The driver's control interface class, preferred.
inline constexpr platform::GUID CableControlInterfaceGuid = {
    0xA3F2B8C1, 0x7D4E, 0x4F5A, {0x9B, 0x2C, 0x1E, 0x8D, 0x6F, 0x3A, 0x4B, 0x5C}};
// Audio interfaces; used as a fallback when the path contains "kova".
inline constexpr platform::GUID KSCATEGORY_AUDIO = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Control codes of the device (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED).
constexpr platform::DWORD IOCTL_KOVA_MAP_BUFFER = 0x226000;                  // in u32 cable; out 16 bytes
constexpr platform::DWORD IOCTL_KOVA_UNMAP_BUFFER = 0x22A004;                // in u32 cable
constexpr platform::DWORD IOCTL_KOVA_GET_STATUS = 0x226010;                  // out up to 128 bytes
constexpr platform::DWORD IOCTL_KOVA_REGISTER_EVENT = 0x22A014;              // in 16 bytes
constexpr platform::DWORD IOCTL_KOVA_UNREGISTER_EVENT = 0x22A018;            // in 16 bytes
constexpr platform::DWORD IOCTL_KOVA_SET_ENDPOINT_VISIBLE = 0x22A01C;        // in 12 bytes
constexpr platform::DWORD IOCTL_KOVA_SET_ENDPOINT_FRIENDLY_NAME = 0x22A024;  // in 1024 bytes
constexpr platform::DWORD IOCTL_KOVA_GET_ENDPOINT_POOL = 0x226020;           // out 2804 bytes

constexpr std::uint32_t kMapBufferOutputBytes = 16;
constexpr std::uint32_t kStatusBytes = 128;
constexpr std::uint32_t kEventRegistrationBytes = 16;
constexpr std::uint32_t kEndpointVisibilityBytes = 12;
constexpr std::uint32_t kFriendlyNameRecordBytes = 1024;
constexpr std::uint32_t kRingAlignmentPreferred = 64;

// REGISTER_EVENT / UNREGISTER_EVENT input.
struct CableEventRegistration {
    std::uint32_t cable;
    std::uint32_t side;  // 0 = render
    std::uint64_t event;
};
static_assert(sizeof(CableEventRegistration) == kEventRegistrationBytes);

// SET_ENDPOINT_VISIBLE input.
struct EndpointVisibility {
    std::uint32_t cable;
    std::uint32_t direction;  // 0 = render endpoint, 1 = capture endpoint
    std::uint32_t show;       // 1 = show, 0 = hide
};
static_assert(sizeof(EndpointVisibility) == kEndpointVisibilityBytes);

// SET_ENDPOINT_FRIENDLY_NAME input: each text at most 255 units and NUL-terminated.
struct EndpointFriendlyName {
    char16_t endpointId[256];
    char16_t friendlyName[256];
};
static_assert(sizeof(EndpointFriendlyName) == kFriendlyNameRecordBytes);

struct CableMapping {
    void* base = nullptr;  // null = not mapped
    std::uint32_t size = 0;
    CableSharedHeader* header = nullptr;
    std::uint8_t* renderRing = nullptr;
    std::uint8_t* captureRing = nullptr;
};

// Ring sizes as validated when the cable was mapped. The driver may rewrite its header
// later; a reader that stays within these never leaves the mapping.
inline std::uint32_t mappedRenderRingBytes(const CableMapping& m) {
    return m.base ? static_cast<std::uint32_t>(m.captureRing - m.renderRing) : 0;
}
inline std::uint32_t mappedCaptureRingBytes(const CableMapping& m) {
    return m.base ? static_cast<std::uint32_t>(static_cast<std::uint8_t*>(m.base) + m.size - m.captureRing) : 0;
}

// Finds the present interface of `interfaceClass` whose lower-cased path is greatest,
// among those whose lower-cased path contains `needle` (when non-empty).
bool findDeviceInterfacePath(const platform::GUID& interfaceClass, char16_t (&path)[512], const char16_t* needle);

class DriverIpc {
public:
    DriverIpc();
    ~DriverIpc();
    DriverIpc(const DriverIpc&) = delete;
    DriverIpc& operator=(const DriverIpc&) = delete;

    bool connect();
    bool mapCable(std::uint32_t cable);
    bool unmapCable(std::uint32_t cable);
    void disconnect();

    // INVALID_HANDLE_VALUE when not connected.
    platform::HANDLE controlHandle() const;
    // An empty mapping for a cable of 10 or more.
    const CableMapping& mapping(std::uint32_t cable) const;
    bool isMapped(std::uint32_t cable) const { return mapping(cable).base != nullptr; }
    std::uint32_t residentVersion() const;
    std::uint32_t lastError() const;
    const std::u16string& instanceId() const;
    // The private state, for keeping it resident.
    ResidentRegion stateRegion() const;

private:
    struct State;
    bool rejectMapping(std::uint32_t cable, const char16_t* reason);
    bool fail(std::uint32_t error);
    std::unique_ptr<State> state_;
};

// Test hook: makes the next misaligned mapping log its note again.
void resetRingAlignmentNoteForTesting();

}  // namespace kova
