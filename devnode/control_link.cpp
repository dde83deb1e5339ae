/*
 * Finds the driver's device interfaces on one root, opens one of them and sends it control
 * requests. listRootInterfaces supplies the paths, openControlDevice picks one, and the operations
 * below it send their requests through control. Changing visibility needs the controller lease
 * first, and the lease is given back before the handle is closed. EndpointQuiesce carries the list
 * of hidden endpoints from the hiding call to the restoring one.
 */
#include "devnode/control_link.h"

#include <cstdint>
#include <cstring>

#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/driver_replies.h"
#include "devnode/live_root.h"
#include "devnode/text_rules.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/devices/device_setup.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova::devnode {

const platform::GUID kCableControlInterfaceGuid = {
    0xA3F2B8C1, 0x7D4E, 0x4F5A, {0x9B, 0x2C, 0x1E, 0x8D, 0x6F, 0x3A, 0x4B, 0x5C}};
const platform::GUID kKsCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

namespace p = kova::platform;

constexpr p::DWORD kMapBuffer = 0x226000;
constexpr p::DWORD kUnmapBuffer = 0x22A004;
constexpr p::DWORD kGetStatus = 0x226010;
constexpr p::DWORD kSetEndpointVisible = 0x22A01C;
constexpr p::DWORD kGetEndpointPool = 0x226020;
constexpr std::uint32_t kCables = 10;

// The formatter yields a narrow string, which is widened again because CheckResult messages and
// error texts are UTF-16.
std::u16string formatted(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = p::formatWideV(format, args);
    va_end(args);
    return p::widen(text);
}

p::HANDLE openPath(const std::u16string& path) {
    return p::CreateFileW(path.c_str(), p::GENERIC_READ | p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                          nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool control(p::HANDLE device, p::DWORD code, void* in, p::DWORD inBytes, void* out, p::DWORD outBytes,
             p::DWORD& returned) {
    // Cleared first so that a failed request cannot leave an earlier byte count behind. With no
    // OVERLAPPED the call is synchronous, and DeviceIoControl then requires a place for the count.
    returned = 0;
    return p::DeviceIoControl(device, code, in, inBytes, out, outBytes, &returned, nullptr) != p::FALSE;
}

// The request is three 32-bit values in the order cable, flow, show; flow 0 is render and 1 is
// capture. The driver sends no data back, so success is the only answer.
bool setVisible(p::HANDLE device, std::uint32_t cable, std::uint32_t flow, std::uint32_t show) {
    std::uint32_t request[3] = {cable, flow, show};
    p::DWORD returned = 0;
    return control(device, kSetEndpointVisible, request, sizeof request, nullptr, 0, returned);
}

const char16_t* flowName(bool capture) { return capture ? u"capture" : u"render"; }

// The controller lease: a mapping of cable 0. `full` tells a complete 16-byte reply.
bool takeLease(p::HANDLE device, bool& full) {
    std::uint32_t cable = 0;
    std::uint8_t reply[16] = {};
    p::DWORD returned = 0;
    const bool ok = control(device, kMapBuffer, &cable, sizeof cable, reply, sizeof reply, returned);
    full = ok && returned >= sizeof reply;
    return ok;
}

// Must name the same cable 0 that takeLease mapped, and must run while the handle is still open.
// The result is ignored, as the callers close the handle next in any case.
void releaseLease(p::HANDLE device) {
    std::uint32_t cable = 0;
    p::DWORD returned = 0;
    control(device, kUnmapBuffer, &cable, sizeof cable, nullptr, 0, returned);
}

}  // namespace

// Returns the paths of present interfaces of one class that belong to the given root. An empty
// list can mean either that nothing matched or that the device set could not be opened.
std::vector<std::u16string> listRootInterfaces(const p::GUID& interfaceClass, const std::u16string& rootInstanceId) {
    std::vector<std::u16string> paths;
    const p::HDEVINFO set =
        p::SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, p::DIGCF_PRESENT | p::DIGCF_DEVICEINTERFACE);
    if (!set || set == p::INVALID_HANDLE_VALUE) return paths;
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!p::SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) break;
        p::DWORD needed = 0;
        // This first call only asks for the size, so failing with ERROR_INSUFFICIENT_BUFFER is the
        // expected result; any other outcome skips the interface.
        if (p::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr) ||
            p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || needed < 8) {
            continue;
        }
        // 64-bit units give the detail structure its alignment, and the size is rounded up: 150
        // bytes needed become 19 units, or 152 bytes.
        std::vector<std::uint64_t> storage((needed + 7) / 8, 0);
        auto* detail = reinterpret_cast<p::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // cbSize is the size of the fixed structure, 8 in a 64-bit build, and not that of the
        // buffer. SetupAPI rejects the call if it is wrong.
        detail->cbSize = 8;
        p::SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!p::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device)) continue;
        std::u16string id;
        // The interface class alone does not identify the product, since other audio devices
        // register under the KS category too. Both the hardware id and the instance id of the
        // owning device must match.
        if (!hasRootHardwareId(set, &device) || !readInstanceId(set, &device, id) ||
            !equalsIgnoringCase(id, rootInstanceId)) {
            continue;
        }
        // The path is copied because `storage` ends with this pass of the loop.
        paths.emplace_back(detail->DevicePath);
    }
    p::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Tries the control interface first and falls back to the root's KS audio interfaces. Two or more
// control interfaces are refused without opening any, because nothing tells which one is meant.
p::HANDLE openControlDevice(const std::u16string& rootInstanceId, std::u16string* error) {
    const std::vector<std::u16string> controls = listRootInterfaces(kCableControlInterfaceGuid, rootInstanceId);
    if (controls.size() > 1) {
        if (error) *error = u"current KOVA root has duplicate live control interfaces";
        return p::INVALID_HANDLE_VALUE;
    }
    // This is the error reported when no interface exists at all. Each failed open replaces it, so
    // the message shows the last failure.
    p::DWORD kept = p::ERROR_FILE_NOT_FOUND;
    if (controls.size() == 1) {
        const p::HANDLE handle = openPath(controls.front());
        if (handle != p::INVALID_HANDLE_VALUE) return handle;
        kept = p::GetLastError();
    }
    for (const std::u16string& path : listRootInterfaces(kKsCategoryAudio, rootInstanceId)) {
        const p::HANDLE handle = openPath(path);
        if (handle != p::INVALID_HANDLE_VALUE) return handle;
        kept = p::GetLastError();
    }
    if (error) {
        *error = formatted(u"no openable KOVA interface on this root (control and KS both failed, last error 0x%08lX)",
                           kept);
    }
    return p::INVALID_HANDLE_VALUE;
}

EndpointQuiesce::~EndpointQuiesce() {
    // Brings the endpoints back when the owner leaves early. A successful restore empties the
    // list, so nothing is sent twice; a failed one is tried once more here, and its result is
    // dropped.
    if (!hidden.empty()) quiesceEndpoints(*this, true);
}

bool quiesceEndpoints(EndpointQuiesce& quiesce, bool restore) {
    std::u16string error;
    const p::HANDLE device = openControlDevice(quiesce.rootInstanceId, &error);
    if (device == p::INVALID_HANDLE_VALUE) {
        writeError(u"kova_devnode: driver quiesce could not open the device: %ls\n", error.c_str());
        return false;
    }
    bool full = false;
    const bool leased = takeLease(device, full);
    // The error code is read at once, before the message or CloseHandle can replace it.
    const p::DWORD code = p::GetLastError();
    if (!leased || !full) {
        writeError(u"kova_devnode: driver quiesce could not acquire the controller lease (error 0x%08lX)\n", code);
        p::CloseHandle(device);
        return false;
    }
    bool ok = true;
    if (!restore) {
        // One failure does not stop the pass. A false result can therefore leave some endpoints
        // hidden, and `hidden` lists those for a later restore.
        for (std::uint32_t flow = 0; flow < 2; ++flow) {
            for (std::uint32_t cable = 0; cable < kCables; ++cable) {
                if (setVisible(device, cable, flow, 0)) {
                    quiesce.hidden.push_back({cable, flow == 1});
                } else {
                    ok = false;
                    writeError(u"kova_devnode: could not hide cable %lu %ls (error 0x%08lX)\n", cable,
                               flowName(flow == 1), p::GetLastError());
                }
            }
        }
    } else {
        for (const HiddenEndpoint& endpoint : quiesce.hidden) {
            if (!setVisible(device, endpoint.cable, endpoint.capture ? 1 : 0, 1)) {
                ok = false;
                writeError(u"kova_devnode: could not re-show cable %lu %ls (error 0x%08lX)\n", endpoint.cable,
                           flowName(endpoint.capture), p::GetLastError());
            }
        }
        // If even one endpoint could not be shown, the whole list is kept, and the next restore
        // sends each entry again, including those already visible.
        if (ok) quiesce.hidden.clear();
    }
    releaseLease(device);
    p::CloseHandle(device);
    return ok;
}

// Shows all twenty endpoints without needing a list of what was hidden, so it also works in a new
// process after the one that hid them has gone. Each failure is counted and the pass continues: 19
// shown and 1 failed still exits with kExitEndpointsMissing.
int resumeEndpoints() {
    const LiveRoot root = findLiveRoot();
    if (!root.ok || root.instanceId.empty()) {
        writeError(u"kova_devnode: resume-endpoints: no live KOVA root: %ls\n", root.error.c_str());
        return kExitNotStarted;
    }
    std::u16string error;
    const p::HANDLE device = openControlDevice(root.instanceId, &error);
    if (device == p::INVALID_HANDLE_VALUE) {
        writeError(u"kova_devnode: resume-endpoints: %ls\n", error.c_str());
        return kExitNotStarted;
    }
    bool full = false;
    if (!takeLease(device, full)) {
        writeError(u"kova_devnode: resume-endpoints: controller lease unavailable (error 0x%08lX)\n", p::GetLastError());
        p::CloseHandle(device);
        return kExitHotSwapFailed;
    }
    int shown = 0, failed = 0;
    for (std::uint32_t flow = 0; flow < 2; ++flow) {
        for (std::uint32_t cable = 0; cable < kCables; ++cable) {
            if (setVisible(device, cable, flow, 1)) {
                ++shown;
            } else {
                ++failed;
                writeError(u"kova_devnode: resume-endpoints: cable %lu %ls failed (error 0x%08lX)\n", cable,
                           flowName(flow == 1), p::GetLastError());
            }
        }
    }
    releaseLease(device);
    p::CloseHandle(device);
    writeOutput(u"kova_devnode: resume-endpoints: %d shown, %d failed\n", shown, failed);
    return failed ? kExitEndpointsMissing : kExitOk;
}

CheckResult queryDriverStatus(const std::u16string& rootInstanceId, const std::u16string& expectedVersion) {
    std::uint32_t parts[4] = {};
    // The parsed parts are not used here; the call just refuses a malformed version before the
    // device is opened.
    if (!parseExpectedDriverVer(expectedVersion, parts)) {
        return CheckResult::fail(u"expected driver version is not an exact four-part DriverVer");
    }
    std::u16string error;
    const p::HANDLE device = openControlDevice(rootInstanceId, &error);
    if (device == p::INVALID_HANDLE_VALUE) return CheckResult::fail(u"resident driver version unverifiable: " + error);
    std::uint8_t reply[kStatusBufferBytes] = {};
    p::DWORD returned = 0;
    const bool ok = control(device, kGetStatus, nullptr, 0, reply, sizeof reply, returned);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    const p::DWORD code = p::GetLastError();
    p::CloseHandle(device);
    if (!ok) {
        return CheckResult::fail(
            formatted(u"driver did not answer GET_STATUS (error 0x%08lX); resident image cannot be proven", code));
    }
    return checkStatusReply(reply, returned, expectedVersion);
}

CheckResult queryEndpointPool(const std::u16string& rootInstanceId) {
    std::u16string error;
    const p::HANDLE device = openControlDevice(rootInstanceId, &error);
    if (device == p::INVALID_HANDLE_VALUE) return CheckResult::fail(error);
    static_assert(kPoolBufferBytes == 2804);
    std::uint8_t reply[kPoolBufferBytes] = {};
    p::DWORD returned = 0;
    const bool ok = control(device, kGetEndpointPool, nullptr, 0, reply, sizeof reply, returned);
    const p::DWORD code = p::GetLastError();
    p::CloseHandle(device);
    if (!ok) return CheckResult::fail(formatted(u"live endpoint-pool IOCTL failed (error 0x%08lX)", code));
    std::vector<EndpointPoolEntry> entries;
    // The returned byte count goes along so that decoding can tell how much of the buffer was
    // filled. The decoded entries are dropped, and only the verdict reaches the caller.
    return decodeEndpointPool(reply, returned, entries);
}

}  // namespace kova::devnode
