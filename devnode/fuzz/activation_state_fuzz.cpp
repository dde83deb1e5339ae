// Activation state texts as a file could hold them. Whatever parses must write back to a text
// that parses to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devnode/package/activation_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    kova::devnode::ActivationState state;
    if (!kova::devnode::parseActivationState(text, state)) return 0;
    const std::u16string written = kova::devnode::activationStateText(state);
    kova::devnode::ActivationState again;
    if (!kova::devnode::parseActivationState(written, again)) std::abort();
    if (kova::devnode::activationStateText(again) != written) std::abort();
    return 0;
}
