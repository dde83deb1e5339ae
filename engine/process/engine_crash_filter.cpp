/*
 * Turns an unhandled exception into one log line and passes it on; without an exception record
 * nothing is logged.
 */
#include "engine/process/engine_crash_filter.h"

#include <cstdint>

#include "engine/process/engine_log.h"

namespace kova {

namespace p = kova::platform;

p::LONG engineCrashFilter(p::EXCEPTION_POINTERS* pointers) {
    if (pointers && pointers->ExceptionRecord) {
        const p::EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        auto address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
        auto base = reinterpret_cast<std::uintptr_t>(p::GetModuleHandleW(nullptr));
        // With the executable at 0x140000000, address 0x140001234 gives 0x1234. An address below
        // the base gives 0, since the unsigned subtraction would wrap around.
        unsigned long long offset = address >= base ? static_cast<unsigned long long>(address - base) : 0ull;
        logWide(u"FATAL: unhandled exception 0x%08lX at %p (kova_engine+0x%llX)\n",
                static_cast<p::DWORD>(record->ExceptionCode), record->ExceptionAddress, offset);
    }
    return p::EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace kova
