// The driver endpoint commands: list the cables' Windows endpoints, claim (show and name),
// release (hide, and drop from the default policy) and rename them. Windows is asked first;
// the cable driver's own requests are the fall-back when Windows does not do it.
#include <cstring>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/endpoint_control.h"
#include "engine/driver/endpoint_discovery.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/devices/device_io.h"

namespace kova {

using namespace kova::ipc;

namespace {

namespace p = kova::platform;

// Together these bound the wait after a driver request: 15 rounds of 100 ms, so 1.5 seconds of
// sleep plus the time of the calls in each round. The handler's thread is blocked for that long.
constexpr int kRediscoveryAttempts = 15;
constexpr p::DWORD kRediscoveryWaitMs = 100;
// The driver record's text fields hold 256 units, which leaves one for the terminating zero.
constexpr std::size_t kDriverTextUnits = 255;

// Filled step by step by readEndpointTarget, so after a refusal it may be half set and must not be
// used. The direction is 0 for render and 1 for capture, and its text is kept for the log lines.
struct EndpointTarget {
    std::int32_t cable = -1;
    std::uint32_t direction = 0;
    std::string directionText;
    std::u16string name;
};

// Empty when the request names an endpoint (and a name, when `withName`); else the refusal,
// decided before anything is asked of Windows or the driver.
const char* readEndpointTarget(const std::string& request, bool withName, EndpointTarget& target) {
    // A missing cable and one out of range get the same text, since everything except Valid is
    // refused here.
    if (readCableField(request, target.cable) != CableField::Valid) return "missing or invalid cable";
    if (!requestString(request, "direction", target.directionText) ||
        (target.directionText != "render" && target.directionText != "capture")) {
        return "direction must be render or capture";
    }
    // The check above leaves only two possible texts, so whatever is not "capture" is "render".
    target.direction = target.directionText == "capture" ? 1u : 0u;
    if (withName) {
        std::string name;
        if (!requestString(request, "name", name)) return "missing or invalid name";
        // The length is tested after conversion because the limit counts UTF-16 units, not UTF-8
        // bytes. A name of 200 two-byte letters takes 400 bytes in the request but only 200 units,
        // and passes.
        target.name = utf8ToWide(name);
        // Longer than Windows' endpoint description or the driver's field holds: a rename would
        // fail on one side and cut the name on the other.
        if (target.name.size() > kDriverTextUnits) return "missing or invalid name";
    }
    return nullptr;
}

const char16_t* directionWord(std::uint32_t direction) { return direction == 1 ? u"capture" : u"render"; }

// An invalid handle stands for "no driver", whether the implementation or its driver is absent.
// Callers must test for it before they send a request.
p::HANDLE driverHandle(Engine& engine) {
    Engine::Impl* impl = engine.impl();
    if (impl == nullptr || !impl->driver) return p::INVALID_HANDLE_VALUE;
    return impl->driver->controlHandle();
}

// Writes no terminator, so the caller must pass a zero-filled array. Of a text of 300 units the
// first 255 are copied and the last element stays zero.
void copyDriverText(char16_t (&out)[256], const std::u16string& text) {
    const std::size_t units = text.size() < kDriverTextUnits ? text.size() : kDriverTextUnits;
    std::memcpy(out, text.data(), units * sizeof(char16_t));
}

// The direction is not written into the entry: the list reply shows it by the group in which the
// endpoint stands.
void writeEndpoint(JsonWriter& writer, const endpoint_control::EndpointInfo& endpoint) {
    writer.beginObject();
    writer.key("cable");
    writer.uint64(endpoint.cable);
    writer.key("endpointId");
    writer.string(wideToUtf8(endpoint.endpointId));
    writer.key("friendlyName");
    writer.string(wideToUtf8(endpoint.name));
    writer.key("interfaceName");
    writer.string(wideToUtf8(endpoint.interfaceName));
    writer.key("enabled");
    writer.boolean(endpoint.active);
    closeContainer(writer, '}');
}

// Sends SET_ENDPOINT_VISIBLE {cable, direction, show}; false with the Win32 error when refused.
bool driverShowEndpoint(p::HANDLE handle, std::uint32_t cable, std::uint32_t direction, p::DWORD& error) {
    // The last field is the show flag and is fixed at 1, so this helper cannot hide an endpoint.
    EndpointVisibility record{cable, direction, 1};
    // DeviceIoControl requires a place for the byte count when no OVERLAPPED is passed, although
    // the count is not used here.
    p::DWORD returned = 0;
    if (p::DeviceIoControl(handle, IOCTL_KOVA_SET_ENDPOINT_VISIBLE, &record, sizeof record, nullptr, 0, &returned,
                           nullptr)) {
        return true;
    }
    // Fetched at once, since a later system call, such as one made while logging, could replace
    // the thread's last error.
    error = p::GetLastError();
    return false;
}

std::string failure(const char* text) {
    std::string reply;
    makeErrorReply(reply, text);
    return reply;
}

}  // namespace

// Returns true only when Windows took the name. Otherwise the name is also sent to the driver, but
// the result stays false even if the driver accepts it. Callers therefore read false as "not
// visible yet", and the claim command tries again once the endpoint is enabled.
bool renameCableEndpoint(Engine& engine, std::uint32_t cable, std::uint32_t direction, const std::u16string& name) {
    if (endpoint_control::renameEndpoint(cable, direction, name)) return true;
    const std::optional<endpoint_control::EndpointInfo> endpoint = endpoint_control::findEndpoint(cable, direction);
    // The driver's record names the endpoint by its Windows id, so without a found endpoint there
    // is nothing to send.
    if (!endpoint) return false;
    const p::HANDLE handle = driverHandle(engine);
    if (handle == p::INVALID_HANDLE_VALUE) return false;
    EndpointFriendlyName record{};
    copyDriverText(record.endpointId, endpoint->endpointId);
    copyDriverText(record.friendlyName, name);
    p::DWORD returned = 0;
    if (p::DeviceIoControl(handle, IOCTL_KOVA_SET_ENDPOINT_FRIENDLY_NAME, &record, sizeof record, nullptr, 0, &returned,
                           nullptr)) {
        logNarrow("[DriverIpc] cable renamed via driver: %ls -> \"%ls\"\n", endpoint->endpointId.c_str(), name.c_str());
    } else {
        logNarrow("[DriverIpc] setEndpointFriendlyName(%ls, \"%ls\") failed: %lu\n", endpoint->endpointId.c_str(),
                  name.c_str(), static_cast<unsigned long>(p::GetLastError()));
    }
    // Only a Windows-side rename is what the user sees at once.
    return false;
}

std::string PipeServer::handleListDriverEndpoints(const std::string& request) {
    (void)request;
    // Discovered once, before the loop, so that both groups are drawn from the same list.
    const std::vector<endpoint_control::EndpointInfo> endpoints = endpoint_control::discoverEndpoints();
    JsonWriter writer;
    writer.beginObject();
    for (const std::uint32_t direction : {0u, 1u}) {
        writer.key(direction == 1 ? "capture" : "render");
        writer.beginArray();
        for (const endpoint_control::EndpointInfo& endpoint : endpoints) {
            // Both sides are reduced to "is capture", so each endpoint lands in exactly one group,
            // and a direction other than 1 counts as render.
            if ((endpoint.direction == 1) == (direction == 1)) writeEndpoint(writer, endpoint);
        }
        closeContainer(writer, ']');
    }
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

// Works in stages: name and enable through Windows, name again if the first try failed, then ask
// the driver to show the endpoint and wait for Windows to find it. Whether the endpoint became
// visible decides the reply.
std::string PipeServer::handleClaimEndpoint(const std::string& request) {
    EndpointTarget target;
    if (const char* refusal = readEndpointTarget(request, true, target)) return failure(refusal);
    logNarrow("[IPC] claimEndpoint cable=%d dir=%hs name=\"%ls\"\n", target.cable, target.directionText.c_str(),
              target.name.c_str());
    const auto cable = static_cast<std::uint32_t>(target.cable);
    // An empty name is allowed and means that the endpoint is shown without being renamed.
    const bool named = !target.name.empty();
    // Tried before enabling, so that the endpoint can appear under its new name at once. Failure
    // is not final, because the rename is repeated below.
    const bool renamed = named && renameCableEndpoint(engine, cable, target.direction, target.name);
    bool visible = endpoint_control::setEndpointEnabled(cable, target.direction, true);
    // The second try runs only if the endpoint is enabled and the first rename failed. The
    // endpoint was then shown under its old name, so the watchers are nudged after the late
    // rename.
    if (visible && named && !renamed && renameCableEndpoint(engine, cable, target.direction, target.name)) {
        endpoint_control::nudgeDeviceWatchers();
    }
    const p::HANDLE handle = driverHandle(engine);
    // The driver is asked only when Windows could not enable the endpoint and the control handle
    // is valid.
    if (!visible && handle != p::INVALID_HANDLE_VALUE && cable < kEngineCableCount) {
        p::DWORD error = 0;
        // A refusal is only logged. As visible stays false, the common failure reply below answers
        // the client.
        if (!driverShowEndpoint(handle, cable, target.direction, error)) {
            logNarrow("[DriverIpc] setEndpointVisible(%u, %ls, %ls) failed: %lu\n", cable, directionWord(target.direction),
                      u"show", static_cast<unsigned long>(error));
        } else {
            logNarrow("[DriverIpc] cable %u %ls %ls\n", cable, directionWord(target.direction), u"SHOWN");
            // Success of the driver request does not mean that Windows knows the endpoint yet, so
            // each round waits and looks again. The loop ends as soon as enabling succeeds.
            for (int attempt = 0; attempt < kRediscoveryAttempts && !visible; ++attempt) {
                p::Sleep(kRediscoveryWaitMs);
                // Dropped in every round, so that the search below does not answer from a
                // discovery made before the driver's change.
                endpoint_control::invalidateEndpointCache();
                // A round without the endpoint still counts as an attempt, which keeps the total
                // wait bounded.
                if (!endpoint_control::findEndpoint(cable, target.direction)) continue;
                // Repeats the order used above: rename, enable, then rename again if the first try
                // failed.
                const bool renamedNow = named && renameCableEndpoint(engine, cable, target.direction, target.name);
                visible = endpoint_control::setEndpointEnabled(cable, target.direction, true);
                if (visible && named && !renamedNow &&
                    renameCableEndpoint(engine, cable, target.direction, target.name)) {
                    endpoint_control::nudgeDeviceWatchers();
                }
            }
            if (!visible) {
                const char* dir = target.directionText.c_str();
                logNarrow("[IPC] claimEndpoint cable=%d dir=%hs FILTER REINSTALLED BUT AUDIOSRV DIDN'T REDISCOVER.\n",
                          target.cable, dir);
                logNarrow("      Driver state from a prior session left this cable fully uninstalled.\n");
                logNarrow("      Fix: reboot the VM, or in Device Manager disable+enable 'KOVA Virtual Audio Device'.\n");
                logNarrow("      After that, add/release mix buses will work indefinitely.\n");
            }
        }
    }
    // Only visibility is judged here. A claim whose rename failed is still answered with ok.
    if (!visible) return failure("claim failed (audio service unavailable?)");
    // The enforcer is optional for a claim, while a release needs it and refuses without it.
    if (policyEnforcer != nullptr) policyEnforcer->wake();
    return makeOkReply();
}

// The order matters: the default policy is cleared first, and if that fails the command ends
// before the endpoint is renamed or hidden. Windows is thus not told to keep as its default an
// endpoint that this command has just hidden.
std::string PipeServer::handleReleaseEndpoint(const std::string& request) {
    EndpointTarget target;
    if (const char* refusal = readEndpointTarget(request, false, target)) return failure(refusal);
    logNarrow("[IPC] releaseEndpoint cable=%d dir=%hs\n", target.cable, target.directionText.c_str());
    if (policyEnforcer == nullptr) return failure("default-endpoint enforcer is unavailable");
    std::string error;
    // Clears the direction's default only while it still names this cable.
    if (!policyEnforcer->setPolicy(target.direction, -1, true, target.cable, &error)) {
        return failure(error.empty() ? "could not clear matching Windows default policy" : error.c_str());
    }
    const auto cable = static_cast<std::uint32_t>(target.cable);
    // The result is ignored, since the reply depends only on whether the endpoint was hidden.
    renameCableEndpoint(engine, cable, target.direction, u"");
    const bool hidden = endpoint_control::setEndpointEnabled(cable, target.direction, false);
    // Woken even when hiding failed, because the policy has already been changed by then.
    policyEnforcer->wake();
    return hidden ? makeOkReply() : failure("release failed");
}

std::string PipeServer::handleRenameEndpoint(const std::string& request) {
    EndpointTarget target;
    if (const char* refusal = readEndpointTarget(request, true, target)) return failure(refusal);
    // Also fails when only the driver took the name. In that case the client gets an error and the
    // watchers are not nudged.
    if (!renameCableEndpoint(engine, static_cast<std::uint32_t>(target.cable), target.direction, target.name)) {
        return failure("windows-side rename failed");
    }
    endpoint_control::nudgeDeviceWatchers();
    return makeOkReply();
}

}  // namespace kova
