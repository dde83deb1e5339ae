/*
 * Turns a device interface path into an open control handle and then, cable by cable, into
 * bounds-checked pointers to memory shared with the driver. connect() has to succeed before
 * mapCable() or unmapCable() can work, since both send control codes through the handle it stores.
 * mapCable() checks local copies of the header fields and fills the cable's slot last, so a slot
 * with a non-null base has passed the checks. disconnect() goes the other way: mappings first,
 * then the handle.
 */
#include "engine/driver/driver_ipc.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/driver/shared_fields.h"
#include "engine/process/engine_log.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/devices/device_setup.h"
#include "kova/platform/text.h"

namespace kova {

using namespace platform;

namespace {

// Shared by every DriverIpc in the process, so the alignment note is logged once rather than for
// each cable or connection.
std::atomic<bool> ringAlignmentNoteLogged{false};

// Changes A to Z only, so the result keeps its length and does not depend on the locale.
std::u16string lowerCased(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    }
    return out;
}

HANDLE openControlDevice(const char16_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The ring must be non-empty, start after the header and end inside the block. Testing offset <=
// blockSize first keeps the unsigned subtraction from wrapping, and comparing size with the
// remainder avoids a sum that could overflow. In a block of 20480 bytes, a ring at 12288 may be at
// most 8192 bytes long.
bool ringInBounds(std::uint64_t offset, std::uint64_t size, std::uint64_t blockSize) {
    return size != 0 && offset >= kCableHeaderBytes && offset % 8 == 0 && size % 8 == 0 && offset <= blockSize &&
           size <= blockSize - offset;
}

const CableMapping kNoMapping{};

}  // namespace

struct DriverIpc::State {
    HANDLE controlHandle = INVALID_HANDLE_VALUE;
    std::uint32_t lastError = 0;
    std::u16string instanceId;
    std::uint32_t residentVersion = 0;
    CableMapping cableMappings[kCableCount];
};

// Taking the greatest path makes the choice independent of enumeration order. Only the path is
// lower-cased, so needle must already be lower case; null or empty accepts every path. On false,
// path is left untouched.
bool findDeviceInterfacePath(const GUID& interfaceClass, char16_t (&path)[512], const char16_t* needle) {
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    const std::u16string_view wanted = needle ? std::u16string_view(needle) : std::u16string_view();
    bool found = false;
    std::u16string best;
    std::u16string bestLower;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) break;
        DWORD required = 0;
        // Asks for the size alone: without a buffer the call fails but still fills in required, so
        // required is checked instead of the result.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // Rounds up to whole 8-byte elements so the detail structure is suitably aligned; 13
        // bytes, for example, become (13 + 7) / 8 = 2 elements, or 16 bytes.
        std::vector<std::uint64_t> storage((required + 7) / 8);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) continue;
        const auto* reported = reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(detail) +
                                                                 offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath));
        const std::size_t maxUnits = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / 2;
        std::size_t length = 0;
        while (length < maxUnits && reported[length] != 0) ++length;
        // Keeps at most 511 units, which leaves room for the terminator in the caller's 512-unit
        // array; the memcpy at the end relies on this.
        std::u16string copy(reported, length < 511 ? length : 511);
        std::u16string lower = lowerCased(copy);
        if (!wanted.empty() && lower.find(wanted) == std::u16string::npos) continue;
        if (!found || lower > bestLower) {
            best = std::move(copy);
            bestLower = std::move(lower);
            found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!found) return false;
    std::memcpy(path, best.c_str(), (best.size() + 1) * sizeof(char16_t));
    return true;
}

DriverIpc::DriverIpc() : state_(std::make_unique<State>()) {}

DriverIpc::~DriverIpc() { disconnect(); }

HANDLE DriverIpc::controlHandle() const { return state_->controlHandle; }
const CableMapping& DriverIpc::mapping(std::uint32_t cable) const {
    return cable < kCableCount ? state_->cableMappings[cable] : kNoMapping;
}
std::uint32_t DriverIpc::residentVersion() const { return state_->residentVersion; }
std::uint32_t DriverIpc::lastError() const { return state_->lastError; }
const std::u16string& DriverIpc::instanceId() const { return state_->instanceId; }
ResidentRegion DriverIpc::stateRegion() const { return ResidentRegion{state_.get(), sizeof(State)}; }

// Stores the code both in the state and as the thread's last error, and returns false so callers
// can return its result directly. Callers read GetLastError() into a local before logging, because
// logging may overwrite it.
bool DriverIpc::fail(std::uint32_t error) {
    state_->lastError = error;
    SetLastError(error);
    return false;
}

// Calling it again while connected succeeds at once and keeps the handle. A failed status query is
// logged but does not fail the connection.
bool DriverIpc::connect() {
    State& s = *state_;
    s.lastError = 0;
    if (s.controlHandle != INVALID_HANDLE_VALUE) return true;

    char16_t path[512] = {};
    if (findDeviceInterfacePath(CableControlInterfaceGuid, path, nullptr)) {
        logWide(u"[DriverIpc] Found control interface: %ls\n", path);
    } else if (findDeviceInterfacePath(KSCATEGORY_AUDIO, path, u"kova")) {
        logWide(u"[DriverIpc] Control interface missing, using KS fallback: %ls\n", path);
    } else {
        logWide(u"[DriverIpc] No KOVA control or audio interface found\n");
        return fail(ERROR_DEV_NOT_EXIST);
    }

    HANDLE handle = openControlDevice(path);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        logWide(u"[DriverIpc] CreateFile failed on primary path: %lu\n", static_cast<unsigned long>(error));
        char16_t fallback[512] = {};
        if (findDeviceInterfacePath(KSCATEGORY_AUDIO, fallback, u"kova")) {
            logWide(u"[DriverIpc] Falling back to KS: %ls\n", fallback);
            handle = openControlDevice(fallback);
            if (handle == INVALID_HANDLE_VALUE) {
                error = GetLastError();
            } else {
                // Keeps path in step with the handle, since the instance ID below is cut out of
                // path.
                std::memcpy(path, fallback, sizeof path);
            }
        }
        if (handle == INVALID_HANDLE_VALUE) {
            logWide(u"[DriverIpc] All CreateFile attempts failed: %lu\n", static_cast<unsigned long>(error));
            return fail(error);
        }
    }
    s.controlHandle = handle;

    const std::u16string lower = lowerCased(path);
    std::size_t start = lower.find(u"\\\\?\\");
    start = start == std::u16string::npos ? 0 : start + 4;
    const std::size_t end = lower.find(u"#{", start);
    s.instanceId = (end != std::u16string::npos && end > start) ? lower.substr(start, end - start) : std::u16string();
    logWide(u"[DriverIpc] Connected to driver (%ls)\n", s.instanceId.empty() ? u"instance unknown" : s.instanceId.c_str());

    std::uint8_t status[kStatusBytes] = {};
    DWORD returned = 0;
    const BOOL answered =
        DeviceIoControl(handle, IOCTL_KOVA_GET_STATUS, nullptr, 0, status, kStatusBytes, &returned, nullptr);
    // Accepts only a full-length answer. The version sits in the first four bytes, and its lower
    // three bytes are the printed parts: 0x00010203 is logged as 1.2.3.
    if (answered && returned == kStatusBytes) {
        std::uint32_t version = 0;
        std::memcpy(&version, status, sizeof version);
        s.residentVersion = version;
        logWide(u"[DriverIpc] Resident driver: %u.%u.%u (0x%08X)\n", (version >> 16) & 0xFFu, (version >> 8) & 0xFFu,
                version & 0xFFu, version);
    } else {
        const DWORD error = answered ? ERROR_INVALID_DATA : GetLastError();
        logWide(u"[DriverIpc] WARNING: driver did not answer GET_STATUS (error %lu); resident version unknown\n",
                static_cast<unsigned long>(error));
    }
    s.lastError = 0;
    SetLastError(0);
    return true;
}

namespace {

bool sendUnmap(HANDLE handle, std::uint32_t cable) {
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_KOVA_UNMAP_BUFFER, &cable, sizeof cable, nullptr, 0, &returned, nullptr) !=
           FALSE;
}

}  // namespace

// The driver has already mapped the block by the time a header check fails, so it is handed back
// here. fail() comes last because the unmap call can change the thread's last error.
bool DriverIpc::rejectMapping(std::uint32_t cable, const char16_t* reason) {
    logWide(u"[DriverIpc] Rejecting cable %u SHM: %ls\n", cable, reason);
    sendUnmap(state_->controlHandle, cable);
    return fail(ERROR_INVALID_DATA);
}

bool DriverIpc::mapCable(std::uint32_t cable) {
    State& s = *state_;
    if (s.controlHandle == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (cable >= kCableCount) return fail(ERROR_INVALID_PARAMETER);
    if (s.cableMappings[cable].base) {
        s.lastError = 0;
        return true;
    }

    std::uint8_t buffer[kMapBufferOutputBytes] = {};
    std::memcpy(buffer, &cable, sizeof cable);
    DWORD returned = 0;
    if (!DeviceIoControl(s.controlHandle, IOCTL_KOVA_MAP_BUFFER, buffer, sizeof cable, buffer, sizeof buffer,
                         &returned, nullptr)) {
        const DWORD error = GetLastError();
        logWide(u"[DriverIpc] MAP_BUFFER failed: %lu\n", static_cast<unsigned long>(error));
        return fail(error);
    }
    std::uint64_t address = 0;
    std::uint32_t blockSize = 0;
    std::memcpy(&address, buffer, sizeof address);
    std::memcpy(&blockSize, buffer + 8, sizeof blockSize);
    // The answer holds the address in bytes 0 to 7 and the block size in bytes 8 to 11. The size
    // must cover the header before the fields below are read.
    if (returned < kMapBufferOutputBytes || address == 0 || blockSize < kCableHeaderBytes) {
        sendUnmap(s.controlHandle, cable);
        logWide(u"[DriverIpc] MAP_BUFFER returned malformed output\n");
        return fail(ERROR_INVALID_DATA);
    }

    auto* base = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    auto* header = reinterpret_cast<CableSharedHeader*>(base);
    // The driver may rewrite the header at any time: read each field once.
    const std::uint32_t magic = SharedFields::load(header->magic);
    const std::uint32_t abi = SharedFields::load(header->abiVersion);
    const std::uint32_t headerCable = SharedFields::load(header->cable);
    const std::uint64_t renderOffset = SharedFields::load(header->renderRingOffset);
    const std::uint64_t renderSize = SharedFields::load(header->renderRingSize);
    const std::uint64_t captureOffset = SharedFields::load(header->captureRingOffset);
    const std::uint64_t captureSize = SharedFields::load(header->captureRingSize);
    if (magic != kCableMagic) return rejectMapping(cable, u"bad magic");
    if (abi != kCableAbiVersion) {
        return rejectMapping(cable, u"version mismatch (driver/engine ABI) \u2014 reinstall the matching driver");
    }
    if (headerCable != cable) return rejectMapping(cable, u"cable identity does not match the requested slot");
    if (!ringInBounds(renderOffset, renderSize, blockSize)) return rejectMapping(cable, u"render ring out of bounds");
    if (!ringInBounds(captureOffset, captureSize, blockSize)) return rejectMapping(cable, u"capture ring out of bounds");
    // The capture ring must follow the render ring directly, have the same size and end where the
    // block ends. The mapped...RingBytes() helpers depend on this, as they derive sizes from
    // pointer distances. Rings of 8192 bytes with render at 4096 put capture at 12288 and need a
    // block of 20480.
    if (captureOffset != renderOffset + renderSize || captureSize != renderSize ||
        captureSize != blockSize - captureOffset) {
        return rejectMapping(cable, u"ring geometry does not match the shared ABI");
    }
    // Offsets that are multiples of 8 but not of 64 are accepted. The exchange comes last so that
    // an aligned mapping does not use up the single note.
    if ((renderOffset % kRingAlignmentPreferred != 0 || captureOffset % kRingAlignmentPreferred != 0) &&
        !ringAlignmentNoteLogged.exchange(true)) {
        logWide(u"[DriverIpc] NOTE: driver ring offsets are not cache-line aligned (render=%u capture=%u, want %u-byte "
                u"multiples). Mapping is valid and accepted; expect minor false sharing until a driver with the "
                u"ALIGN_UP fix ships.\n",
                static_cast<unsigned>(renderOffset), static_cast<unsigned>(captureOffset), kRingAlignmentPreferred);
    }

    CableMapping& m = s.cableMappings[cable];
    m.base = base;
    m.size = blockSize;
    m.header = header;
    m.renderRing = base + renderOffset;
    m.captureRing = base + captureOffset;
    logWide(u"[DriverIpc] Cable %u mapped: %u bytes, %uHz %uch FLOAT32\n", cable, blockSize,
            SharedFields::load(header->sampleRate), SharedFields::load(header->channels));
    s.lastError = 0;
    return true;
}

bool DriverIpc::unmapCable(std::uint32_t cable) {
    State& s = *state_;
    if (s.controlHandle == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (cable >= kCableCount) return fail(ERROR_INVALID_PARAMETER);
    if (!s.cableMappings[cable].base) {
        s.lastError = 0;
        return true;
    }
    // On failure the slot stays filled, so the cable still counts as mapped and the call can be
    // repeated.
    if (!sendUnmap(s.controlHandle, cable)) {
        const DWORD error = GetLastError();
        logWide(u"[DriverIpc] UNMAP_BUFFER failed cable %u: %lu\n", cable, static_cast<unsigned long>(error));
        return fail(error);
    }
    s.cableMappings[cable] = CableMapping{};
    s.lastError = 0;
    return true;
}

// Unmaps before closing, because the unmap request needs the handle. It carries on after a failure
// and keeps the first error in a local, as each successful unmapCable() resets lastError. A
// repeated call finds nothing to release, so the destructor can follow an explicit disconnect.
void DriverIpc::disconnect() {
    State& s = *state_;
    std::uint32_t firstError = 0;
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) {
        if (!s.cableMappings[cable].base) continue;
        if (!unmapCable(cable) && firstError == 0) firstError = s.lastError;
    }
    if (s.controlHandle != INVALID_HANDLE_VALUE) {
        if (!CloseHandle(s.controlHandle) && firstError == 0) firstError = GetLastError();
        s.controlHandle = INVALID_HANDLE_VALUE;
    }
    for (CableMapping& m : s.cableMappings) m = CableMapping{};
    s.instanceId.clear();
    s.lastError = firstError;
    SetLastError(firstError);
}

void resetRingAlignmentNoteForTesting() { ringAlignmentNoteLogged.store(false); }

}  // namespace kova
