// kova_steam_setup: the store edition's elevated driver setup.
#include <vector>

#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/process.h"
#include "steam_setup/setup_main.h"

// Hands the setup a UTF-16 argument array that ends in a null pointer, as argv does. The pointers
// borrow from the strings in the wide vector, which must stay unchanged until the call returns.
int main(int argc, char** argv) {
    const std::vector<std::u16string> wide = kova::platform::wideArgv(argc, argv);
    std::vector<const char16_t*> pointers;
    for (const std::u16string& word : wide) pointers.push_back(word.c_str());
    pointers.push_back(nullptr);
    const int code = kova::steam_setup::main(static_cast<int>(wide.size()), pointers.data());
    kova::platform::ExitProcess(static_cast<kova::platform::DWORD>(code));
}
