// WinMM MIDI input: the device list, the driver's device-interface queries and open
// ports whose short messages arrive on a callback thread of the layer.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform {

using MMRESULT = UINT;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
struct HMIDIIN__;
using HMIDIIN = HMIDIIN__*;
// handle, message, instance, param1, param2
using MIDIINPROC = void (*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

constexpr DWORD CALLBACK_NULL = 0x00000;
constexpr DWORD CALLBACK_FUNCTION = 0x30000;

constexpr UINT MIM_OPEN = 0x3C1;
constexpr UINT MIM_CLOSE = 0x3C2;
constexpr UINT MIM_DATA = 0x3C3;

constexpr UINT DRV_QUERYDEVICEINTERFACE = 0x80C;
constexpr UINT DRV_QUERYDEVICEINTERFACESIZE = 0x80D;

struct MIDIINCAPSW {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    WCHAR szPname[32];
    DWORD dwSupport;
};

UINT midiInGetNumDevs();
MMRESULT midiInGetDevCapsW(UINT_PTR deviceId, MIDIINCAPSW* caps, UINT capsSize);
// The device-interface queries take the device index or an open handle as the handle; an
// open handle whose device was removed answers MMSYSERR_NODRIVER, even once the device is
// back (as a new instance):
// DRV_QUERYDEVICEINTERFACESIZE writes the size in bytes (terminator included) to the ULONG at
// param1; DRV_QUERYDEVICEINTERFACE fills the buffer at param1 of param2 bytes.
MMRESULT midiInMessage(HMIDIIN handle, UINT message, DWORD_PTR param1, DWORD_PTR param2);
// MIM_OPEN, MIM_DATA and MIM_CLOSE reach `callback` on a thread of the port. Closing the
// handle delivers MIM_CLOSE before midiInClose returns; so does a device removed with a
// close notification. Must not be called from the callback.
MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
MMRESULT midiInReset(HMIDIIN handle);
MMRESULT midiInClose(HMIDIIN handle);

}  // namespace kova::platform
