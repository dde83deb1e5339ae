// The driver side of the stand-in device layer: what a stand-in driver (sim/) uses to
// publish its device interfaces in the world and to serve the requests that
// openDeviceInterface and DeviceIoControl send it. Product code does not include this.
//
// A device connection is a SOCK_SEQPACKET socket. The client sends an OpenRequest (the
// UTF-16 path follows it) and gets an OpenReply (its HandleField table follows); then
// each DeviceIoControl is one Request (input bytes follow; a descriptor may ride along)
// answered by one Reply (output bytes follow; a descriptor may ride along). The driver
// treats the connection's end as the handle's close.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/guid.h"

namespace kova::platform::device_wire {

constexpr std::uint32_t kOpenMagic = 0x4E45504Fu;     // "OPEN"
constexpr std::uint32_t kOpenReplyMagic = 0x5045504Fu;  // "OPEP"
constexpr std::uint32_t kRequestMagic = 0x51455244u;  // "DREQ"
constexpr std::uint32_t kReplyMagic = 0x50455244u;    // "DREP"
constexpr std::uint32_t kMaxBufferBytes = 65536;
constexpr std::uint32_t kMaxHandleFields = 32;

struct OpenRequest {
    std::uint32_t magic;
    std::uint32_t desiredAccess;
    std::uint32_t shareMode;
    std::uint32_t processId;
    std::uint32_t pathBytes;
    std::uint32_t reserved;
};

// A control code whose input carries an event HANDLE (u64) at `offset`: the layer sends
// the event's descriptor with the request, as the kernel would reference the object.
struct HandleField {
    std::uint32_t code;
    std::uint32_t offset;
};

struct OpenReply {
    std::uint32_t magic;
    std::uint32_t error;  // 0 = opened, else the Win32 error CreateFileW reports
    std::uint32_t handleFieldCount;
    std::uint32_t reserved;
};

struct Request {
    std::uint32_t magic;
    std::uint32_t code;
    std::uint32_t inputBytes;
    std::uint32_t outputBytes;  // the caller's output buffer size
    std::uint32_t hasDescriptor;
    std::uint32_t reserved;
};

enum ReplyAction : std::uint32_t {
    kActionNone = 0,
    // Map the descriptor sent with the reply (mapBytes, shared, read-write) into the
    // caller and store the view's address as a u64 at addressOffset of the output.
    kActionMapView = 1,
    // Unmap the view that was mapped with viewToken.
    kActionUnmapView = 2,
};

struct Reply {
    std::uint32_t magic;
    std::uint32_t error;  // 0, or the Win32 error DeviceIoControl reports
    std::uint32_t bytesReturned;
    std::uint32_t action;
    std::uint32_t addressOffset;
    std::uint32_t reserved;
    std::uint64_t mapBytes;
    std::uint64_t viewToken;
};

// One message with at most one descriptor. receive: false on end of connection or
// error; `descriptor` is -1 when none came (the caller owns one that came).
bool sendMessage(int socket, const void* bytes, std::size_t size, int descriptor = -1);
bool receiveMessage(int socket, std::vector<std::uint8_t>& bytes, int& descriptor);

}  // namespace kova::platform::device_wire

namespace kova::platform {

struct PublishedInterface {
    std::string entry;    // the entry's name within its class
    std::u16string path;  // as SetupDiGetDeviceInterfaceDetailW reports it
    std::string socket;   // "@name" for an abstract socket, else a socket file path
    std::u16string device;  // instance id of the device node that owns it; empty = none
};

// Publishes (or replaces) entry `entry` of `interfaceClass`. Entries enumerate in the
// order of their names. False with the last error when there is no world.
// `device` names the device node that owns the interface (device_world.h).
bool publishDeviceInterface(const GUID& interfaceClass, std::string_view entry, std::u16string_view path,
                            std::string_view socket, std::u16string_view device = {});
bool withdrawDeviceInterface(const GUID& interfaceClass, std::string_view entry);
// The present interfaces of a class, in enumeration order; false when the class cannot
// be read (a missing class is an empty list).
bool listDeviceInterfaces(const GUID& interfaceClass, std::vector<PublishedInterface>& out);

}  // namespace kova::platform
