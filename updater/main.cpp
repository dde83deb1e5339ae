#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"
#include "updater/frame/updater_main.h"

int main() {
    // A Windows GUI program: no console, no window.
    kova::platform::initialiseGuiSubsystemProcess();
    const int code = kova::updater::main();
    kova::platform::ExitProcess(static_cast<kova::platform::DWORD>(code));
}
