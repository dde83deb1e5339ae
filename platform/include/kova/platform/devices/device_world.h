// The stand-in for Plug and Play, seen from outside the product: the device nodes of the
// world, as the sim tools and tests declare and change them. Product code sees them only
// through device_setup.h and config_manager.h.
//
// The state is one file of the world, "pnp/devices.json", read and written under the lock
// "pnp/devices.lock" by every process of the world (no daemon). A world without "pnp/" has
// no device nodes. "pnp/faults" holds the failures a test asks for, one per line:
//   <operation> <win32 error> [<instance id>]
// with operations get-class-devs (SetupDiGetClassDevsW over an enumerator), enum-end (the
// enumeration ends with that error instead of ERROR_NO_MORE_ITEMS), hardware-id (the
// SPDRP_HARDWAREID read) and instance-id (SetupDiGetDeviceInstanceIdW), the last two for
// one instance or, without one, for every device.
//
// Plug and Play behaviour assumed here (not documented by Windows, simulated):
// - devices enumerate in creation order; a device that is not present is listed only
//   without DIGCF_PRESENT;
// - a node's AudioEndpoint children are the audio service's endpoints whose topology
//   connector names the node ("root#media#0000" inside the connected id): instance id
//   "SWD\MMDEVAPI\<endpoint id>", started with problem 0 when active, stopped with problem
//   22 when disabled, absent when not present or unplugged; listed in the service's order,
//   after the node's declared extra children;
// - a started node has its driver (the stand-in cable driver) running, which publishes its
//   interfaces as owned by the node; stopping the node ends that driver (sim/pnp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::pnp {

constexpr DWORD DN_DRIVER_LOADED = 0x00000002;
constexpr DWORD DN_STARTED = 0x00000008;
constexpr DWORD DN_HAS_PROBLEM = 0x00000400;
constexpr DWORD CM_PROB_FAILED_START = 10;
constexpr DWORD CM_PROB_DISABLED = 22;
constexpr DWORD CM_PROB_FAILED_INSTALL = 28;

inline constexpr char16_t kMediaClass[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
inline constexpr char16_t kAudioEndpointClass[] = u"{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}";

struct BoundPackage {
    std::u16string publishedName;  // "oem5.inf"
    std::u16string driverDate;     // DriverVer date
    std::u16string driverVersion;  // DriverVer version, four parts
    std::u16string service;        // "kova_audio"
    std::uint32_t loadedBuild = 0;  // the fourth part the running image reports
};

struct ExtraChild {
    std::u16string instanceId;
    std::u16string classGuid = kAudioEndpointClass;
    bool started = true;
    DWORD problem = 0;
};

struct DeviceNode {
    std::u16string instanceId;  // "ROOT\MEDIA\0000"
    std::u16string enumerator = u"ROOT";
    std::u16string classGuid = kMediaClass;
    std::vector<std::u16string> hardwareIds;  // SPDRP_HARDWAREID entries
    bool present = true;
    DWORD status = 0;  // DN_* bits
    DWORD problem = 0;
    bool bound = false;
    BoundPackage package;
    // DEVPROP_TYPE of the DriverVersion property (18, a string; another type for hostile rows).
    std::uint32_t driverVersionType = 18;
    std::vector<ExtraChild> extraChildren;
    int driverPid = 0;  // the running stand-in driver, 0 when none
    // That driver's start (field 22 of its /proc stat): a pid alone may be another process's
    // by now (a copied world, a reused pid).
    std::uint64_t driverStartTicks = 0;
};

// The node's stand-in driver runs: its pid names a live process that started when it did.
bool driverRuns(const DeviceNode& node);

// False when the world has no readable device state (a missing "pnp/" is an empty list).
bool readDevices(std::vector<DeviceNode>& out);
// Replaces the whole state (atomically, under the lock).
bool writeDevices(const std::vector<DeviceNode>& nodes);
// Read, change and write under one hold of the lock.
bool updateDevices(const std::function<void(std::vector<DeviceNode>&)>& change);

// Makes whole every change handed to the world's PnP manager that is not made yet, one at a
// time in the order they were handed over (pnp_tool manage, and the world's restart first).
bool finishPendingChanges();
// The manager's acceptance of the change a caller handed it (a file of "pnp/requests"); false
// for any other path.
bool acceptHandedChange(const std::string& path);

// The state file's text and its reader, for the fuzz target; false on anything malformed.
std::string devicesText(const std::vector<DeviceNode>& nodes);
bool parseDevices(const std::string& text, std::vector<DeviceNode>& out);

// "root#media#0000" for "ROOT\MEDIA\0000".
std::u16string deviceKey(const std::u16string& instanceId);

struct Fault {
    std::string operation;
    DWORD error = 0;
    std::u16string instanceId;  // empty = every device
};
bool addFault(const Fault& fault);
void clearFaults();

// How many SetupDiGetClassDevsW calls over an enumerator this process made.
unsigned long long enumerationCount();

}  // namespace kova::platform::pnp
