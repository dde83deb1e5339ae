/*
 * Tries per-application audio routing on one live process and words the outcome as text. The entry
 * point sets up COM on its thread, lends a helper the policy access object, and releases that
 * object before COM goes down. The helper stops early when the policy cannot be opened, or, after
 * a read only, when the cable has no render endpoint. Otherwise it reads the current default, sets
 * the cable's endpoint, reads back and sets the first value again.
 */
#include "engine/routing/route_test.h"

#include <cinttypes>
#include <cstdio>

#include "engine/driver/endpoint_discovery.h"
#include "engine/routing/audio_policy_access.h"
#include "kova/platform/com.h"
#include "kova/platform/text.h"

namespace kova {

namespace {

namespace p = kova::platform;

// The "%08X" conversion wants an unsigned value, while an HRESULT is signed: E_FAIL prints as
// 80004005.
unsigned hex(p::HRESULT hr) { return static_cast<unsigned>(hr); }

void runWithAccess(AudioPolicyAccess& access, std::uint32_t pid, std::uint32_t cable, RouteTestResult& result) {
    if (!activateAudioPolicyConfig(access)) {
        result.supported = access.supported;
        result.report = access.supported ? "FAIL: IAudioPolicyConfig activation/QI failed on a supported build"
                                         : "UNSUPPORTED: Windows build < 16299 (per-app routing needs Windows 10 1709+)";
        return;
    }
    result.supported = true;
    std::u16string target;
    bool found = false;
    for (const endpoint_control::EndpointInfo& endpoint : endpoint_control::discoverEndpoints()) {
        if (endpoint.cable == cable && endpoint.direction == 0) {
            target = endpoint.endpointId;
            found = true;
            break;
        }
    }
    if (!found) {
        // With no endpoint to set, the check shrinks to one read: `supported` is true and
        // `applied` stays false.
        std::u16string current;
        const p::HRESULT hr = getProcessDefaultEndpoint(access, pid, current);
        char line[320];
        std::snprintf(line, sizeof line,
                      "ACTIVATION OK: IAudioPolicyConfig opened on this Windows build.\nNo KOVA render endpoint for "
                      "cable %u (install the driver + enable a\ncable for the full routing round-trip). Read-only "
                      "Get(pid=%u) HR=0x%08X.\n",
                      cable, pid, hex(hr));
        result.report = std::string(line) + "current(pid persisted render)=" + p::narrow(current) + "\n";
        return;
    }
    // `before` has to be read ahead of the set, since it is the value put back at the end.
    std::u16string before;
    std::u16string after;
    getProcessDefaultEndpoint(access, pid, before);
    const p::HRESULT setResult = setProcessDefaultEndpoint(access, pid, target);
    getProcessDefaultEndpoint(access, pid, after);
    // A success code alone is not enough: the value read back must equal the target. This is
    // settled before the restore below changes the policy again.
    result.applied = p::SUCCEEDED(setResult) && after == target;
    setProcessDefaultEndpoint(access, pid, before);
    char line[256];
    std::snprintf(line, sizeof line, "pid=%u cable=%u SetHR=0x%08X applied=%s\n", pid, cable, hex(setResult),
                  result.applied ? "yes" : "no");
    // Endpoint ids are appended as strings, so the fixed buffer above holds only the numbers and
    // cannot cut an id short.
    result.report = std::string(line) + "target(raw)=" + p::narrow(target) + "\nbefore     =" + p::narrow(before) +
                    "\nafter      =" + p::narrow(after) + "\n";
}

}  // namespace

RouteTestResult runRouteTest(std::int32_t pid, std::int32_t cable) {
    RouteTestResult result;
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE);
    // RPC_E_CHANGED_MODE means the thread already runs COM in another apartment model, so the test
    // can go on. That call took no reference, which is why CoUninitialize below runs only after a
    // success code.
    if (p::FAILED(com) && com != p::RPC_E_CHANGED_MODE) {
        result.report = "FAIL: CoInitializeEx failed";
        return result;
    }
    AudioPolicyAccess access;
    runWithAccess(access, static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(cable), result);
    releaseAudioPolicyAccess(access);
    if (p::SUCCEEDED(com)) p::CoUninitialize();
    return result;
}

}  // namespace kova
