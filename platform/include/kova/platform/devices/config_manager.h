// The configuration manager subset that walks a device node's children and reads their
// status (CfgMgr32). Device instances are the device world's (device_world.h); a DEVINST
// is valid in the process that got it.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

using DEVINST = DWORD;
using CONFIGRET = DWORD;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

constexpr ULONG CM_DRP_CLASSGUID = 0x00000009;

// A node that is not present (or gone) → CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problemNumber, DEVINST devInst, ULONG flags);
// No (further) child → CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Get_Child(DEVINST* child, DEVINST devInst, ULONG flags);
CONFIGRET CM_Get_Sibling(DEVINST* sibling, DEVINST devInst, ULONG flags);
// CM_DRP_CLASSGUID only: the class GUID text (REG_SZ). Too small → CR_BUFFER_SMALL with *length.
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devInst, ULONG property, ULONG* regDataType, void* buffer,
                                            ULONG* length, ULONG flags);
// Length in characters without the terminator.
CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST devInst, ULONG flags);
// A buffer of exactly the length gets the id without its terminator, as Windows does.
CONFIGRET CM_Get_Device_IDW(DEVINST devInst, WCHAR* buffer, ULONG length, ULONG flags);

}  // namespace kova::platform
