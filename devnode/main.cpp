// kova_devnode: the elevated helper that owns the product's virtual audio device node.
#include <vector>

#include "devnode/dispatch.h"
#include "devnode/package/package_snapshot.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/process.h"

int main(int argc, char** argv) {
    const std::vector<std::u16string> wide = kova::platform::wideArgv(argc, argv);
    std::vector<const char16_t*> pointers;
    for (const std::u16string& word : wide) pointers.push_back(word.c_str());
    pointers.push_back(nullptr);
    const int code = kova::devnode::main(static_cast<int>(wide.size()), pointers.data());
    // The process ends without running destructors: dismantle the snapshot now.
    kova::devnode::releasePackageSnapshot();
    kova::platform::ExitProcess(static_cast<kova::platform::DWORD>(code));
}
