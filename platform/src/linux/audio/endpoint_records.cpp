// Assumed of Windows (not documented, simulated): the endpoint builder keeps one key per endpoint
// below HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\<Render|Capture>\<id>,
// with its DeviceState and, in the subkey "Properties", the driver's cable property as a
// REG_DWORD; the key's descriptor denies DELETE to Administrators, so only backup and restore
// semantics delete it. The record outlives the endpoint, as endpoint history.
#include "audio/endpoint_records.h"

#include <sys/stat.h>

#include <string>

#include "kova/platform/registry/registry.h"
#include "kova/platform/registry/registry_security.h"
#include "kova/platform/world.h"

namespace kova::platform::audio_detail {

namespace {

namespace rh = registry_host;

constexpr char16_t kBase[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
constexpr char16_t kCableValue[] = u"{4b7a2e8f-3c5d-4e91-8a67-2f9b1e3d5c7a},2";
constexpr char16_t kRecordSddl[] = u"D:P(D;;SD;;;BA)(A;;0xF003F;;;BA)(A;;0xF003F;;;SY)(A;;0x20019;;;BU)";

std::u16string recordPath(std::u16string_view id, EDataFlow flow) {
    return std::u16string(kBase) + (flow == eCapture ? u"Capture\\" : u"Render\\") + std::u16string(id);
}

}  // namespace

void writeEndpointRecord(std::u16string_view id, EDataFlow flow, DWORD cable) {
    if (simRoot().empty()) return;
    const std::u16string path = recordPath(id, flow);
    rh::setDword(rh::View::Machine64, path + u"\\Properties", kCableValue, cable);
    rh::setKeySecurity(rh::View::Machine64, path, kRecordSddl);
}

void updateEndpointRecordState(std::u16string_view id, EDataFlow flow, DWORD state) {
    if (simRoot().empty()) return;
    HKEY key = nullptr;
    const std::u16string path = recordPath(id, flow);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return;
    }
    RegCloseKey(key);
    rh::setDword(rh::View::Machine64, path, u"DeviceState", state);
}

}  // namespace kova::platform::audio_detail
