// The helper's command line: command words, argument counts, path checks, default
// state paths and the usage text.
#pragma once

#include <string>

namespace kova::devnode {

// argv[0] is the program's own name.
int main(int argc, const char16_t* const* argv);

std::u16string defaultStatePathForInf(const std::u16string& infPath);
std::u16string defaultStatePathForHelper();

}  // namespace kova::devnode
