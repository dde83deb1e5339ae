// The fault guard around every call into a CLAP module's code or memory. A hardware fault
// or an exception that escapes the plug-in ends the call; the guard reports that it did
// not complete and hands the code to the fault recorder. Usable on the audio thread: it
// allocates and locks nothing. The guarded callable must own nothing that needs
// destroying, since a fault leaves it by a jump.
#pragma once

#include <cstdint>

#include "engine/hosting/hosts/fault_guard.h"
#include "kova/platform/faults/guarded_call.h"

namespace kova::clap {

constexpr std::uint32_t kEscapedExceptionCode = 0xE06D7363u;

// True when `fn` completed.
template <class F>
bool guarded(F&& fn) noexcept {
    std::uint32_t code = 0;
    try {
        code = platform::guardedCall(fn);
    } catch (...) {
        code = kEscapedExceptionCode;
    }
    if (code == 0) return true;
    handleStructuredFault(code);
    return false;
}

}  // namespace kova::clap
