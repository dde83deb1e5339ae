// Arbitrary RunOnce value names and data through the reader that clearing trusts: the first
// byte splits the input into the name and the data (both UTF-16, low byte first). A value that
// belongs to the installation must name it in its second quoted text, and a copy folder is
// always one of the value's quoted texts.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/recovery/run_once_values.h"

namespace {

std::u16string units(const std::uint8_t* data, std::size_t size) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < size; i += 2) out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t nameBytes = std::min<std::size_t>(static_cast<std::size_t>(data[0]) * 2, size - 1);
    const std::u16string name = units(data + 1, nameBytes);
    const std::u16string text = units(data + 1 + nameBytes, size - 1 - nameBytes);
    const std::u16string install = u"C:\\Program Files\\KOVA";
    const kova::updater::RunOnceValue value = kova::updater::readRunOnceValue(name, text, install);
    const auto segments = kova::updater::quotedSegments(text.substr(0, text.find(u'\0')));
    if (value.kind == 0 && (value.belongs || !value.copyFolder.empty())) std::abort();
    if (value.belongs && value.kind != 16 && segments.size() < 2) std::abort();
    if (!value.copyFolder.empty() && (segments.size() < 3 || segments.back().compare(0, value.copyFolder.size(), value.copyFolder) != 0))
        std::abort();
    return 0;
}
