// Any SDDL text: read without fault, and when it reads, its printed form reads back into a
// descriptor that prints the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kova/platform/security/security.h"
#include "kova/platform/text.h"

namespace p = kova::platform;

namespace {

// Prints the owner and DACL only, so other parts of a descriptor are not compared. The text is
// copied before the system's buffer is freed, and on failure `text` stays as it was.
bool print(p::PSECURITY_DESCRIPTOR descriptor, std::u16string& text) {
    p::LPWSTR out = nullptr;
    if (!p::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, p::SDDL_REVISION_1, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &out, nullptr))
        return false;
    text = out;
    p::LocalFree(out);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string sddl;
    // Each unit is read low byte first, so 44 3A gives 0x3A44; an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        // The converter takes a zero-terminated string, so units after a zero would never be read.
        if (unit == 0) break;
        sddl.push_back(unit);
    }
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), p::SDDL_REVISION_1, &descriptor, nullptr))
        return 0;
    std::u16string first;
    if (!print(descriptor, first)) std::abort();
    // Freed here because the next conversion reuses the variable.
    p::LocalFree(descriptor);
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(first.c_str(), p::SDDL_REVISION_1, &descriptor, nullptr))
        std::abort();
    std::u16string second;
    // Compares the two printed forms, not the input, since one descriptor can be spelt in several
    // ways.
    if (!print(descriptor, second) || second != first) std::abort();
    p::LocalFree(descriptor);
    return 0;
}
