// Device-interface enumeration (the SetupDi subset that finds a driver's interfaces).
// Interfaces are those the stand-in drivers of the world have published (device_host.h).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/guid.h"
#include "kova/platform/memory.h"  // ULONG_PTR

namespace kova::platform {

using HDEVINFO = void*;


constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};

// cbSize must be sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 8 as on 64-bit Windows.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};

// Only interface classes are listed: `classGuid` given, `enumerator` and `parent` null,
// flags DIGCF_DEVICEINTERFACE with or without DIGCF_PRESENT (else 87). A class with no
// interfaces gives an empty set; a class that cannot be read, INVALID_HANDLE_VALUE.
// The set is a snapshot in publication order.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HANDLE parent, DWORD flags);

// `deviceInfoData` must be null. Past the end → FALSE, ERROR_NO_MORE_ITEMS. A wrong
// cbSize → ERROR_INVALID_USER_BUFFER.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData);

// Null detail with size 0 asks for the size: FALSE, ERROR_INSUFFICIENT_BUFFER and
// *requiredSize. A too-small size → the same; a wrong detail cbSize →
// ERROR_INVALID_USER_BUFFER. `deviceInfoData` must be null.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

}  // namespace kova::platform
