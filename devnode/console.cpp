/*
 * Formats console lines and writes them to the standard streams. The two variadic writers turn
 * their arguments into one byte string and pass it to writeAll, which returns nothing, so a lost
 * line never changes a command's outcome.
 */
#include "devnode/console.h"

#include <cstdarg>
#include <string>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

void writeAll(p::DWORD stream, const std::string& text) {
    const p::HANDLE handle = p::GetStdHandle(stream);
    // A process may have no standard handle at all, in which case the text is dropped.
    if (!handle || handle == p::INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < text.size()) {
        p::DWORD wrote = 0;
        // WriteFile may accept only part of the text, so the loop goes on from `done`. Stopping on
        // zero bytes written keeps it from spinning forever.
        if (!p::WriteFile(handle, text.data() + done, static_cast<p::DWORD>(text.size() - done), &wrote, nullptr) ||
            wrote == 0) {
            return;
        }
        done += wrote;
    }
}

}  // namespace

void writeOutput(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = p::formatWideV(format, args);
    va_end(args);
    writeAll(p::STD_OUTPUT_HANDLE, text);
}

void writeError(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = p::formatWideV(format, args);
    va_end(args);
    writeAll(p::STD_ERROR_HANDLE, text);
}

void reportApiFailure(const char16_t* label, std::uint32_t error) {
    writeError(u"kova_devnode: %s failed (error 0x%08lX)\n", label, static_cast<p::DWORD>(error));
}

}  // namespace kova::devnode
