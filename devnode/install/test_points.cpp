// Points where a test pauses or ends the helper; without their variables they do nothing.
#include <string>

#include "devnode/install/install_steps.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace p = kova::platform;

// The variable's value splits at its last colon: "bind:3" gives name "bind" and pass 3, while
// plain "bind" means the first pass. Only passes of the requested label are counted.
void crashPoint(const char* label) {
    holdPoint(label);
    static unsigned long passes = 0;
    const std::string request = p::narrow(p::environmentVariable(u"KOVA_TEST_CRASH_AT"));
    if (request.empty()) return;
    std::string name = request;
    unsigned long wanted = 1;
    const std::size_t colon = request.rfind(':');
    if (colon != std::string::npos) {
        name = request.substr(0, colon);
        wanted = std::strtoul(request.c_str() + colon + 1, nullptr, 10);
    }
    if (name != label) return;
    // Passes start at 1, so a count of 0 never fires.
    if (++passes == wanted) p::RaiseFailFastException(nullptr, nullptr, 0);
}

void holdPoint(const char* label) {
    if (p::narrow(p::environmentVariable(u"KOVA_TEST_HOLD_AT")) != label) return;
    const std::u16string marker = u"C:\\Windows\\Temp\\kova-devnode-held-" + p::widen(label);
    const p::HANDLE file = p::CreateFileW(marker.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS,
                                          p::FILE_ATTRIBUTE_NORMAL, nullptr);
    // With no marker there is nothing for a test to remove, so the run goes on instead of waiting
    // forever.
    if (file == p::INVALID_HANDLE_VALUE) return;
    // The handle was opened without sharing; while it stayed open, the test could not delete the
    // marker.
    p::CloseHandle(file);
    while (p::GetFileAttributesW(marker.c_str()) != p::INVALID_FILE_ATTRIBUTES) p::Sleep(20);
}

}  // namespace kova::devnode
