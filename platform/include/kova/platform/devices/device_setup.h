// Device-interface enumeration (the SetupDi subset that finds a driver's interfaces).
// Interfaces are those the stand-in drivers of the world have published (device_host.h).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/guid.h"
#include "kova/platform/processes/memory.h"  // ULONG_PTR

namespace kova::platform {

using HDEVINFO = void*;


constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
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

constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD REG_MULTI_SZ_TYPE = 7;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};
using DEVPROPTYPE = ULONG;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 18;

extern const DEVPROPKEY DEVPKEY_Device_DriverVersion;  // {a8b865dd-...}, 3
extern const DEVPROPKEY DEVPKEY_Device_DriverInfPath;  // {a8b865dd-...}, 5
extern const DEVPROPKEY DEVPKEY_Device_Service;        // {a45c254e-...}, 6

// Two kinds of set (else 87):
// - interfaces of one class: `classGuid` given, `enumerator` and `parent` null, flags
//   DIGCF_DEVICEINTERFACE with or without DIGCF_PRESENT. A class with no interfaces gives
//   an empty set; a class that cannot be read, INVALID_HANDLE_VALUE. The set is a snapshot
//   in publication order.
// - devices of an enumerator (the device world's nodes, device_world.h): no class,
//   `enumerator` given, flags DIGCF_ALLCLASSES with or without DIGCF_PRESENT; without
//   DIGCF_PRESENT devices that are not present are listed too. A snapshot in creation order.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HANDLE parent, DWORD flags);

// Devices of an enumerator set, in order. Past the end → FALSE, ERROR_NO_MORE_ITEMS. A
// wrong cbSize → ERROR_INVALID_USER_BUFFER.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfoData);

// The device of `deviceInfoData` (from SetupDiEnumDeviceInfo or an interface's detail).
// Only SPDRP_HARDWAREID (REG_MULTI_SZ) is known (else ERROR_INVALID_DATA). Too small a
// buffer → ERROR_INSUFFICIENT_BUFFER with *requiredSize in bytes.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                       DWORD* requiredSize);
// Size in characters with the terminator; too small → ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, WCHAR* deviceInstanceId,
                                 DWORD deviceInstanceIdSize, DWORD* requiredSize);
// The driver identity properties of a bound device. A property the device does not have →
// ERROR_NOT_FOUND; too small a buffer → ERROR_INSUFFICIENT_BUFFER with the size and type.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, const DEVPROPKEY* propertyKey,
                               DEVPROPTYPE* propertyType, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize,
                               DWORD flags);

// `deviceInfoData` must be null. Past the end → FALSE, ERROR_NO_MORE_ITEMS. A wrong
// cbSize → ERROR_INVALID_USER_BUFFER.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData);

// Null detail with size 0 asks for the size: FALSE, ERROR_INSUFFICIENT_BUFFER and
// *requiredSize. A too-small size → the same; a wrong detail cbSize →
// ERROR_INVALID_USER_BUFFER. A `deviceInfoData` (cbSize checked) receives the device that
// owns the interface; an interface that names none → ERROR_NO_SUCH_DEVINST.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

}  // namespace kova::platform
