// The write side of the device world (device_world.h): creating, registering, binding,
// restarting and removing device nodes, and the configuration manager's query-remove.
//
// Knobs are lines of the world's "pnp/faults" (<operation> <number> [<instance id>]):
//   create-list, class-name, create-info, set-hwid, register, set-params, install-params,
//   remove, propchange, update-driver, locate     the call fails with that error
//   remove-restart 0 [id]      DIF_REMOVE takes the node away and asks for a restart
//   remove-stays 0 [id]        DIF_REMOVE asks for a restart and leaves the node present
//   propchange-restart 0 [id]  DIF_PROPERTYCHANGE asks for a restart and changes nothing
//   propchange-problem <code>  DIF_PROPERTYCHANGE stops the node, which never starts again
//   update-defer 0             the bind stages and records the package as pending, keeps the old
//                              driver running and asks for a restart
//   bind-build <n>             after a bind the driver keeps reporting build n (an old image)
//   bind-problem <code>        after a bind the node does not start (problem code)
//   bind-renumber <n>          after a bind the first n endpoints of the node have new ids
//   veto <type> [id]           query-remove is vetoed with that veto type and the name "knob"
//
// Plug and Play behaviour assumed here (simulated): what a bind, a property change or a removal
// does to nodes and drivers is made whole by the world's PnP manager, whatever becomes of the
// caller (a caller killed while it waits leaves it to finish); a bind restarts every present node of the
// hardware id, except one the user disabled, which takes the package and stays disabled; a deferred switch keeps the old driver running until `world reboot`; removal of a
// started node stops its driver first; query-remove is vetoed while a client holds the node's
// control device open or has a cable mapped (veto type 3, PNP_VetoOutstandingOpen, with the
// holder's image name).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/devices/config_manager.h"
#include "kova/platform/devices/device_setup.h"
#include "kova/platform/guid.h"

namespace kova::platform {

using DI_FUNCTION = UINT;
constexpr DI_FUNCTION DIF_REMOVE = 0x05;
constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x12;
constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;

constexpr DWORD DICD_GENERATE_ID = 0x00000001;
constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x00000001;
constexpr DWORD DICS_PROPCHANGE = 0x00000003;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x00000002;
constexpr DWORD DI_NEEDRESTART = 0x00000080;
constexpr DWORD DI_NEEDREBOOT = 0x00000100;
constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209u;
constexpr DWORD ERROR_NO_ASSOCIATED_CLASS = 0xE0000200u;
constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215u;
constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207u;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203u;
constexpr DWORD ERROR_NO_SUCH_DEVICE_FOR_ID = 0xE000020Bu;

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
};

struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
};
static_assert(sizeof(SP_REMOVEDEVICE_PARAMS) == 16);

struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);

struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    void* hwndParent;
    void* InstallMsgHandler;
    void* InstallMsgHandlerContext;
    void* FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[260];
};
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 584);

// An empty list for new elements of one class (fault create-list).
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, void* hwndParent);
// "MEDIA" for the media class; another class → ERROR_INVALID_CLASS. Size in units with the
// terminator; too small → ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiClassNameFromGuidW(const GUID* classGuid, WCHAR* className, DWORD classNameSize, DWORD* requiredSize);
// With DICD_GENERATE_ID Windows picks ROOT\<class name>\<next free four digits>; the element
// exists only in the list until DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR deviceName, const GUID* classGuid, LPCWSTR description,
                              void* hwndParent, DWORD creationFlags, SP_DEVINFO_DATA* deviceInfoData);
// SPDRP_HARDWAREID only, a multi-string, on a list's new element.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       const BYTE* buffer, DWORD size);
// The parameters of the next DIF_REMOVE or DIF_PROPERTYCHANGE of this element (16 or 20 bytes).
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData,
                                   const SP_CLASSINSTALL_HEADER* params, DWORD size);
// DIF_REGISTERDEVICE (a list's new element), DIF_REMOVE and DIF_PROPERTYCHANGE (after their
// parameters).
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData);
// Flags: DI_NEEDRESTART after a change that asked for a restart. cbSize must be 584.
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, SP_DEVINSTALL_PARAMS_W* params);

// Stages the INF in the driver store (oem<N>.inf), binds every present node whose hardware ids
// hold `hardwareId` and restarts its driver; no such node → ERROR_NO_SUCH_DEVICE_FOR_ID.
BOOL UpdateDriverForPlugAndPlayDevicesW(void* hwndParent, LPCWSTR hardwareId, LPCWSTR fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired);

// WAIT_OBJECT_0 once no device installation is pending (no change handed to the PnP manager is
// still being made); WAIT_TIMEOUT when one still is after `timeoutMs` (INFINITE waits).
DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs);

constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0;
constexpr ULONG CM_REMOVE_UI_NOT_OK = 0x00000001;
constexpr ULONG CM_REMOVE_NO_RESTART = 0x00000002;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_REMOVE_VETOED = 0x17;
using PNP_VETO_TYPE = int;

// A present node of that instance id; else CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, LPCWSTR deviceId, ULONG flags);
// Stops and removes the node unless it is held (CR_REMOVE_VETOED with the veto type and name).
CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PNP_VETO_TYPE* vetoType, WCHAR* vetoName, ULONG nameLength,
                                       ULONG flags);

}  // namespace kova::platform
