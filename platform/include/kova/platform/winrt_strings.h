// Windows Runtime strings and the system path to an activation factory.
#pragma once

#include <cstdint>

#include "kova/platform/com.h"

namespace kova::platform {

struct HSTRING__;
using HSTRING = HSTRING__*;  // null is the empty string
using UINT32 = std::uint32_t;

// An empty text gives a null string and S_OK.
HRESULT WindowsCreateString(const char16_t* sourceString, UINT32 length, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
// The characters (NUL-terminated) of a string; "" for null.
const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length);

// The runtime class's activation factory queried for `iid`; only the classes of the
// built-in system modules are registered.
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);

}  // namespace kova::platform
