// Any stored Run text against any executable path (UTF-16 units, split at the first zero
// unit): a text counts as enabled only when it is exactly one of the program's own two texts,
// and each of those reads back as what it was written for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/bridge/native_support/autostart_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::bridge;
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const std::size_t split = units.find(u'\0');
    const std::u16string text = units.substr(0, split);
    const std::u16string executable = split == std::u16string::npos ? std::u16string() : units.substr(split + 1);
    const AutostartState state = autostartStateOfText(text, executable);
    if (state.minimized && !state.enabled) std::abort();
    if (state.enabled && text != autostartCommandText(executable, state.minimized)) std::abort();
    if (!executable.empty()) {
        for (bool minimized : {false, true}) {
            const AutostartState back = autostartStateOfText(autostartCommandText(executable, minimized), executable);
            if (!back.enabled || back.minimized != minimized) std::abort();
        }
    }
    return 0;
}
