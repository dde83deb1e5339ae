// What the machine says about the product's device and the website edition.
#include <cstring>
#include <vector>

#include "kova/platform/devices/device_setup.h"
#include "kova/platform/registry/registry.h"
#include "steam_setup/flows/install_flow.h"
#include "steam_setup/gate/build_settings.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

bool isWebsiteEditionInstalled() {
    const std::u16string key =
        std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kWebsiteEditionProductId + u"_is1";
    // Uninstall entries are kept apart for 64-bit and 32-bit installers, so both registry views
    // are tried. The key's presence is enough; no value in it is read.
    for (const p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        p::HKEY handle = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, key.c_str(), 0, view | p::KEY_QUERY_VALUE, &handle) == 0) {
            p::RegCloseKey(handle);
            return true;
        }
    }
    return false;
}

bool isOemInfName(std::u16string_view name) {
    // The shortest accepted name is "oem", one digit and ".inf", as in oem7.inf with 8 characters.
    // This also keeps the two substr calls in range and turns down "oem.inf".
    if (name.size() < 8) return false;
    if (!updater::equalsIgnoringCase(name.substr(0, 3), u"oem") ||
        !updater::equalsIgnoringCase(name.substr(name.size() - 4), u".inf"))
        return false;
    // Checks what lies between prefix and extension: for oem12.inf, 9 characters long, that is
    // indexes 3 and 4.
    for (std::size_t i = 3; i < name.size() - 4; ++i) {
        if (name[i] < u'0' || name[i] > u'9') return false;
    }
    return true;
}

// Walks the present root-enumerated devices and counts those with the product's hardware id. With
// no match or more than one the answer is empty, because a single package could not be named.
std::u16string boundOemInfName() {
    const p::HDEVINFO set = p::SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, p::DIGCF_PRESENT | p::DIGCF_ALLCLASSES);
    if (set == p::INVALID_HANDLE_VALUE) return {};
    std::u16string candidate;
    unsigned matches = 0;
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!p::SetupDiEnumDeviceInfo(set, index, &device)) break;
        // Passing two bytes less keeps the multi-string ended by two nulls.
        std::vector<p::BYTE> ids(2048, 0);
        p::DWORD type = 0;
        if (!p::SetupDiGetDeviceRegistryPropertyW(set, &device, p::SPDRP_HARDWAREID, &type, ids.data(), 2044, nullptr))
            continue;
        bool product = false;
        // The ids are null-separated strings ended by an empty one, so each step skips a string
        // and its null.
        for (const char16_t* id = reinterpret_cast<const char16_t*>(ids.data()); *id; id += std::char_traits<char16_t>::length(id) + 1) {
            if (updater::equalsIgnoringCase(id, u"Root\\KovaAudio")) product = true;
        }
        if (!product) continue;
        ++matches;
        std::vector<p::BYTE> inf(520, 0);
        p::DEVPROPTYPE propertyType = 0;
        // Reading at most 518 of 520 zeroed bytes keeps a final null. A failed read still leaves
        // the device counted.
        if (p::SetupDiGetDevicePropertyW(set, &device, &p::DEVPKEY_Device_DriverInfPath, &propertyType, inf.data(), 518,
                                         nullptr, 0) &&
            propertyType == p::DEVPROP_TYPE_STRING)
            candidate = reinterpret_cast<const char16_t*>(inf.data());
    }
    p::SetupDiDestroyDeviceInfoList(set);
    return matches == 1 && isOemInfName(candidate) ? candidate : std::u16string();
}

}  // namespace kova::steam_setup
