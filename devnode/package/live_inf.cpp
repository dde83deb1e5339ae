// Proving which published INF the live node is bound to, against the activation state.
#include <vector>

#include "devnode/package/activation_state.h"
#include "devnode/package/inf_identity.h"
#include "kova/platform/system/version_info.h"

namespace kova::devnode {

namespace {

namespace pi = kova::privileged_input;

}  // namespace

// Compares text only and returns the first mismatch. Both emptiness checks must come first: two
// empty strings compare equal and would otherwise pass as a match.
CheckResult checkLiveIdentity(const std::u16string& expectedVersion, const std::u16string& expectedService,
                              const std::u16string& liveVersion, const std::u16string& liveService) {
    if (expectedVersion.empty() || expectedService.empty()) {
        return CheckResult::fail(u"activation state has no expected driver identity");
    }
    if (liveVersion.empty() || liveService.empty()) return CheckResult::fail(u"live root has no bound driver identity");
    if (!equalsIgnoreAsciiCase(expectedVersion, liveVersion)) {
        return CheckResult::fail(u"live root is bound to the wrong driver version");
    }
    if (!equalsIgnoreAsciiCase(expectedService, liveService)) {
        return CheckResult::fail(u"live root is bound to the wrong driver service");
    }
    return CheckResult::pass();
}

// Goes from cheap to costly: recorded version and service, then the form of the INF name, then the
// published file's own DriverVer and hash. The first failure is the result.
CheckResult authenticateLiveInf(const LiveRoot& root, const ActivationState& state) {
    CheckResult identity = checkLiveIdentity(state.version, state.service, root.driverVersion, root.service);
    if (!identity.ok) return identity;
    // Must precede openPublishedInf, which puts the name into a path without checking it.
    if (!isPublishedOemInfName(root.infPath)) {
        return CheckResult::fail(u"live root has no safe published OEM INF identity");
    }
    std::u16string windows;
    if (!windowsInfDirectory(windows)) return CheckResult::fail(u"Windows INF directory could not be resolved");
    std::u16string textPath;
    const pi::File file = openPublishedInf(root.infPath, textPath);
    std::u16string date, version, hash;
    // One handle serves both reads. The emptiness test has to stay first, because both readers
    // treat an empty file as none given and would open by path instead.
    if (file.empty() || !readInfDriverVer(textPath, date, version, &file) || !sha256File(textPath, hash, &file)) {
        return CheckResult::fail(u"live published OEM INF could not be authenticated");
    }
    // The hash ties the file to the exact bytes recorded at activation; date and version must
    // agree with the state as well.
    if (!equalsIgnoreAsciiCase(version, state.version) || !equalsIgnoreAsciiCase(date, state.date) ||
        !equalsIgnoreAsciiCase(hash, state.infSha256)) {
        return CheckResult::fail(u"live root is bound to a different signed INF package");
    }
    return CheckResult::pass();
}

}  // namespace kova::devnode
