// The small tool modes: --stop and the development build's --route-test.
#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "engine/routing/route_test.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"

namespace kova {

namespace p = kova::platform;

// Returns 0 whether or not an engine was found, so only the printed line tells the two outcomes
// apart. The Local prefix limits the lookup to the current session.
int runStopMode() {
    p::HANDLE event = p::OpenEventW(p::EVENT_MODIFY_STATE, p::FALSE, u"Local\\KovaAudioEngineStop");
    if (event) {
        p::SetEvent(event);
        p::CloseHandle(event);
        logWide(u"Stop signal sent.\n");
    } else {
        logWide(u"KOVA engine is not running in this session.\n");
    }
    return 0;
}

int runRouteTestMode(const std::vector<std::u16string>& args, int routeTestIndex) {
    const auto argc = static_cast<int>(args.size());
    // Both values must follow the switch: with the switch at index 1, three arguments give 1 + 2
    // >= 3 and the usage text, while four pass.
    if (routeTestIndex + 2 >= argc) {
        logWide(u"usage: kova_engine.exe --route-test <pid> <cable>\n");
        return 2;
    }
    const int pid = p::wtoi(args[static_cast<std::size_t>(routeTestIndex + 1)].c_str());
    const int cable = p::wtoi(args[static_cast<std::size_t>(routeTestIndex + 2)].c_str());
    RouteTestResult result = runRouteTest(pid, cable);
    logWide(u"[route-test] supported=%d applied=%d\n%hs\n", result.supported ? 1 : 0, result.applied ? 1 : 0,
            result.report.c_str());
    // Exit codes are 0 for applied, 1 for not applied and 2 for bad usage; supported is only
    // printed.
    return result.applied ? 0 : 1;
}

}  // namespace kova
