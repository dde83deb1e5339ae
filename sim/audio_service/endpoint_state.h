// The stand-in Windows audio endpoint service, as the rest of the stand-in world uses
// it: the cable driver's twenty virtual endpoints, the physical devices a test or a
// person declares, and the two requests of the cable driver that change endpoints.
//
// Everything here works on the world's shared endpoint state (the file
// "audio/endpoints.state" of the world, see kova/platform/audio/audio_service_host.h), so any
// process of the world may call it: a test, the sim tools, the stand-in cable driver.
// It is header-only so that a program needs nothing more than kova_platform.
//
// For the stand-in cable driver:
//   SET_ENDPOINT_VISIBLE {cable, direction, show}  -> driverSetEndpointVisible(cable, direction, show)
//   SET_ENDPOINT_FRIENDLY_NAME {endpointId, name}  -> driverSetEndpointFriendlyName(endpointId, name)
// Both return false (report ERROR_NOT_FOUND) when the endpoint is not in the service.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/text.h"

namespace kova::sim::audio {

namespace as = kova::platform::audio_service;
using kova::platform::DWORD;
using kova::platform::PROPERTYKEY;

constexpr unsigned kCables = 10;

// The interface friendly name of the driver's endpoints, and the cable index property
// it stores on each of them.
inline constexpr char16_t kVirtualInterfaceName[] = u"KOVA Virtual Audio Device";
inline constexpr PROPERTYKEY kCableIndexKey = {
    {0x4B7A2E8F, 0x3C5D, 0x4E91, {0x8A, 0x67, 0x2F, 0x9B, 0x1E, 0x3D, 0x5C, 0x7A}}, 2};
inline constexpr PROPERTYKEY kNeverSetAsDefaultKey = {
    {0xF3E80BEF, 0x1723, 0x4FF2, {0xBC, 0xC4, 0x7F, 0x83, 0xDC, 0x5E, 0x46, 0xD4}}, 3};

// The device-instance key of the stand-in driver's device node, lower case, as the
// engine derives it from the driver's control interface path.
inline constexpr char16_t kDriverDevnodeKey[] = u"root#media#0000";

// "KOVA Output 3" / "KOVA Input 3" for cable 2.
inline std::u16string defaultEndpointName(unsigned cable, unsigned direction) {
    return std::u16string(direction == 0 ? u"KOVA Output " : u"KOVA Input ") +
           kova::platform::widen(std::to_string(cable + 1));
}

// Endpoint ids in the Windows form; the GUID part is scrambled so that id order is not
// cable order.
inline std::u16string virtualEndpointId(unsigned cable, unsigned direction) {
    const std::uint32_t n = cable * 2 + direction + 1;
    const std::uint32_t scrambled = n * 0x9E3779B1u;
    char text[80];
    std::snprintf(text, sizeof text, "{0.0.%u.00000000}.{%08x-%04x-4%03x-8%03x-%012llx}", direction, scrambled,
                  (scrambled >> 7) & 0xFFFFu, n * 37u & 0xFFFu, n * 91u & 0xFFFu, 0x4B0A00000000ull + n);
    return kova::platform::widen(text);
}

// What device topology reports as the adapter side of a driver endpoint: it holds the
// device node's key.
inline std::u16string driverConnectedDeviceId(unsigned direction, std::u16string_view devnodeKey = kDriverDevnodeKey) {
    return u"{2}.\\\\?\\" + std::u16string(devnodeKey) + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" +
           (direction == 0 ? u"kovawaverender" : u"kovawavecapture");
}

struct VirtualEndpointOptions {
    std::u16string devnodeKey = kDriverDevnodeKey;
    DWORD state = kova::platform::DEVICE_STATE_ACTIVE;
    bool cableProperty = true;
    // A format an installation typically starts with, which the engine normalises.
    std::vector<kova::platform::BYTE> format = as::pcmFormat(44100, 2, 16, true);
    // The sink module of the playback endpoints (the cable driver's), empty for none; its
    // device text is the cable number.
    std::string renderSink;
};

// The deviceInfo of one of the driver's endpoints (for tests that vary it).
inline as::DeviceDeclaration virtualEndpointDeclaration(unsigned cable, unsigned direction,
                                          const VirtualEndpointOptions& options = {}) {
    as::DeviceDeclaration deviceInfo;
    deviceInfo.id = virtualEndpointId(cable, direction);
    deviceInfo.flow = direction == 0 ? kova::platform::eRender : kova::platform::eCapture;
    deviceInfo.state = options.state;
    deviceInfo.deviceDesc = defaultEndpointName(cable, direction);
    deviceInfo.interfaceName = kVirtualInterfaceName;
    deviceInfo.connectedDeviceId = driverConnectedDeviceId(direction, options.devnodeKey);
    deviceInfo.mixFormat = options.format;
    deviceInfo.recordPlayed = false;
    if (direction == 0 && !options.renderSink.empty()) {
        deviceInfo.sinkModule = options.renderSink;
        deviceInfo.sinkDevice = std::to_string(cable);
    }
    return deviceInfo;
}

// Adds the twenty endpoints the cable driver publishes (render first, then capture),
// each with its cable index property as VT_UI4.
inline bool installVirtualEndpoints(const VirtualEndpointOptions& options = {}) {
    for (unsigned direction = 0; direction < 2; ++direction) {
        for (unsigned cable = 0; cable < kCables; ++cable) {
            const as::DeviceDeclaration deviceInfo = virtualEndpointDeclaration(cable, direction, options);
            if (!as::addDevice(deviceInfo)) return false;
            if (options.cableProperty &&
                !as::setProperty(deviceInfo.id, kCableIndexKey, {kova::platform::VT_UI4, cable, {}})) {
                return false;
            }
        }
    }
    return true;
}

// SET_ENDPOINT_VISIBLE: the driver shows (present) or hides (not present) the endpoint.
inline bool driverSetEndpointVisible(unsigned cable, unsigned direction, bool show) {
    if (cable >= kCables || direction > 1) return false;
    return as::setDevicePresent(virtualEndpointId(cable, direction), show);
}

// SET_ENDPOINT_FRIENDLY_NAME: the driver renames the endpoint's device description, which
// the friendly name is made from.
inline bool driverSetEndpointFriendlyName(std::u16string_view endpointId, std::u16string_view name) {
    if (name.size() > as::kMaxTextUnits) return false;
    return as::setProperty(endpointId, kova::platform::PKEY_Device_DeviceDesc,
                           {kova::platform::VT_LPWSTR, 0, std::u16string(name)});
}

// A physical render device (defaults: 48000 Hz stereo float, 10 ms period).
inline as::DeviceDeclaration physicalOutput(std::u16string id, std::u16string desc, std::u16string interfaceName = u"Sim HD Audio") {
    as::DeviceDeclaration deviceInfo;
    deviceInfo.id = std::move(id);
    deviceInfo.flow = kova::platform::eRender;
    deviceInfo.deviceDesc = std::move(desc);
    deviceInfo.interfaceName = std::move(interfaceName);
    deviceInfo.connectedDeviceId = u"{2}.\\\\?\\hdaudio#func_01&ven_5a7a&dev_0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\esd";
    return deviceInfo;
}

// A physical capture device (defaults: 48000 Hz mono 16-bit PCM, 10 ms period).
inline as::DeviceDeclaration physicalInput(std::u16string id, std::u16string desc, std::u16string interfaceName = u"Sim USB Audio") {
    as::DeviceDeclaration deviceInfo;
    deviceInfo.id = std::move(id);
    deviceInfo.flow = kova::platform::eCapture;
    deviceInfo.deviceDesc = std::move(desc);
    deviceInfo.interfaceName = std::move(interfaceName);
    deviceInfo.mixFormat = as::pcmFormat(48000, 1, 16);
    deviceInfo.connectedDeviceId = u"{2}.\\\\?\\usb#vid_5a7a&pid_0002#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\mic";
    return deviceInfo;
}

}  // namespace kova::sim::audio
