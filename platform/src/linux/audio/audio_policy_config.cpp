// The per-application policy's slots; its values are kept as policy_persistence.h says.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "system/com_object.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "audio/policy_persistence.h"
#include "processes/system_modules_internal.h"

namespace kova::platform {

// Stores a chosen audio endpoint per program image and role, one small file each, and reads it
// back through a COM object. Set and get share a path: check the arguments, record the event, wait
// out a configured delay, return a forced result if there is one, then turn the process id into an
// image name that selects the file. The host functions at the end set the delay and the forced
// results. One mutex guards those results and this process's access to the files.
const IID IID_IAudioPolicyConfigOlder = {0x2A59116D, 0x6C4F, 0x45E0, {0xA7, 0x4F, 0x70, 0x7E, 0x3F, 0xEF, 0x92, 0x58}};
const IID IID_IAudioPolicyConfigNewer = {0xAB3D4648, 0xE242, 0x459F, {0xB0, 0x2F, 0x54, 0x1C, 0x70, 0x30, 0x63, 0x24}};
const IID IID_IAudioPolicyConfigFallback = {0x32AA8E18, 0x6496, 0x4E24, {0x9F, 0x94, 0xB8, 0x00, 0xE7, 0xEC, 0xCC, 0x45}};

namespace {

// A stored path is this prefix, an endpoint id and the suffix. They are 17 and 39 units long, so a
// valid path has at least 57.
constexpr std::u16string_view kPathPrefix = u"\\\\?\\SWD#MMDEVAPI#";
constexpr std::u16string_view kPathSuffix = u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";

std::mutex gPolicyMutex;
HRESULT gRoleResults[3] = {S_OK, S_OK, S_OK};
// Atomic because callDelayMs reads it without the mutex.
std::atomic<DWORD> gCallDelayMs{0};

using policy_detail::liveImage;
using policy_detail::valuePath;

// Before the call's own work: the delay, then a configured result for the role.
// The delay of this process's knob, else the world's "policy/call-delay-ms" (a stuck audio
// service that a test sets from outside the engine process).
DWORD callDelayMs() {
    // Zero means not set here, so it falls through to the file and cannot override a delay given
    // there.
    if (const DWORD delay = gCallDelayMs.load()) return delay;
    std::ifstream in(worldPath("policy/call-delay-ms"), std::ios::binary);
    unsigned long value = 0;
    // A missing or unreadable number, or one above 600000 (ten minutes), counts as no delay;
    // 600000 itself is accepted.
    if (!(in >> value) || value > 600000) return 0;
    return static_cast<DWORD>(value);
}

// The role indexes gRoleResults unchecked, so callers must first refuse anything above 2. The
// sleep comes before the lock, so a delayed call does not block others. The lock ends on return,
// which lets callers take the same non-recursive mutex afterwards.
HRESULT enterCall(std::uint32_t role) {
    if (const DWORD delay = callDelayMs()) Sleep(delay);
    std::lock_guard lock(gPolicyMutex);
    return gRoleResults[role];
}

class PolicyConfig final : public audio_detail::ComObject<IAudioPolicyConfig> {
public:
// Produces one E_NOTIMPL method per number, 3 to 24; override makes the build fail if the
// interface has no such method.
#define KOVA_POLICY_UNUSED(n) \
    HRESULT Reserved##n() override { return E_NOTIMPL; }
    KOVA_POLICY_UNUSED(3) KOVA_POLICY_UNUSED(4) KOVA_POLICY_UNUSED(5) KOVA_POLICY_UNUSED(6)
    KOVA_POLICY_UNUSED(7) KOVA_POLICY_UNUSED(8) KOVA_POLICY_UNUSED(9) KOVA_POLICY_UNUSED(10)
    KOVA_POLICY_UNUSED(11) KOVA_POLICY_UNUSED(12) KOVA_POLICY_UNUSED(13) KOVA_POLICY_UNUSED(14)
    KOVA_POLICY_UNUSED(15) KOVA_POLICY_UNUSED(16) KOVA_POLICY_UNUSED(17) KOVA_POLICY_UNUSED(18)
    KOVA_POLICY_UNUSED(19) KOVA_POLICY_UNUSED(20) KOVA_POLICY_UNUSED(21) KOVA_POLICY_UNUSED(22)
    KOVA_POLICY_UNUSED(23) KOVA_POLICY_UNUSED(24)
#undef KOVA_POLICY_UNUSED

    HRESULT SetPersistedDefaultAudioEndpoint(std::uint32_t processId, std::uint32_t flow, std::uint32_t role,
                                             HSTRING deviceId) override {
        if (flow != 0 || role > 2) return E_INVALIDARG;
        const std::u16string_view path(WindowsGetStringRawBuffer(deviceId, nullptr));
        detail::recordSystemEvent("set " + std::to_string(processId) + " " + std::to_string(role) + " " + narrow(path));
        // Anything but S_OK ends the call here, including other success codes, and the stored
        // value stays as it was.
        if (const HRESULT forced = enterCall(role); forced != S_OK) return forced;
        // Looked up after the delay, so it reflects the process as it is once the wait is over.
        const std::string image = liveImage(processId);
        if (image.empty()) return E_INVALIDARG;
        // An empty path skips this check because it means clear the choice. The length test also
        // keeps prefix and suffix from overlapping and demands at least one unit between them.
        if (!path.empty() && (path.size() <= kPathPrefix.size() + kPathSuffix.size() || !path.starts_with(kPathPrefix) ||
                              !path.ends_with(kPathSuffix)))
            return E_INVALIDARG;
        const std::string file = valuePath(image, role);
        std::lock_guard lock(gPolicyMutex);
        std::error_code ignored;
        if (path.empty()) {
            // Clearing a role that has no file also succeeds, since the error is dropped.
            std::filesystem::remove(file, ignored);
            return S_OK;
        }
        if (!ensureWorldDir("policy/persisted")) return E_FAIL;
        // Written beside the target and then renamed over it, so a reader finds the old value or
        // the new one and not a half-written file.
        const std::string temporary = file + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << narrow(path);
            // The stream keeps earlier errors, so this one test also catches a failed open or
            // write.
            if (!out.flush()) return E_FAIL;
        }
        std::filesystem::rename(temporary, file, ignored);
        return ignored ? E_FAIL : S_OK;
    }

    HRESULT GetPersistedDefaultAudioEndpoint(std::uint32_t processId, std::uint32_t flow, std::uint32_t role,
                                             HSTRING* deviceId) override {
        if (!deviceId) return E_POINTER;
        *deviceId = nullptr;
        if (flow != 0 || role > 2) return E_INVALIDARG;
        detail::recordSystemEvent("get " + std::to_string(processId) + " " + std::to_string(role));
        if (const HRESULT forced = enterCall(role); forced != S_OK) return forced;
        const std::string image = liveImage(processId);
        if (image.empty()) return E_INVALIDARG;
        std::string stored;
        {
            std::lock_guard lock(gPolicyMutex);
            // A missing file reads as empty text, so a role that was never set or has been cleared
            // comes back as a zero-length string, not an error.
            std::ifstream in(valuePath(image, role), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            stored = text.str();
        }
        const std::u16string wide = widen(stored);
        return WindowsCreateString(wide.c_str(), static_cast<UINT32>(wide.size()), deviceId);
    }
};

}  // namespace

namespace detail {
IAudioPolicyConfig* createPolicyConfig() { return new PolicyConfig(); }
}  // namespace detail

namespace policy_config_host {

// A role outside 0 to 2 is ignored. The result stays in force for every later set and get of that
// role until it is replaced or reset.
void setRoleResult(std::uint32_t role, HRESULT result) {
    if (role > 2) return;
    std::lock_guard lock(gPolicyMutex);
    gRoleResults[role] = result;
}

void setCallDelayMs(DWORD milliseconds) { gCallDelayMs = milliseconds; }

// Restores this process's knobs only; stored endpoints and the world's delay file are left alone.
void reset() {
    std::lock_guard lock(gPolicyMutex);
    for (HRESULT& result : gRoleResults) result = S_OK;
    gCallDelayMs = 0;
}

}  // namespace policy_config_host

}  // namespace kova::platform
