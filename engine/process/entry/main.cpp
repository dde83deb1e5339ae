#include "engine/process/entry/launch_modes.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"

int main(int argc, char** argv) {
    // A Windows GUI program: no console until a mode attaches its parent's.
    kova::platform::initialiseGuiSubsystemProcess();
    kova::LaunchPolicy policy;
#if defined(KOVA_DEVELOPMENT_BUILD)
    policy.allowDevelopmentModes = true;
    policy.allowProbeChildHook = true;
#endif
    int code = kova::engineMain(kova::platform::wideArgv(argc, argv), policy);
    kova::platform::ExitProcess(static_cast<kova::platform::DWORD>(code));
}
