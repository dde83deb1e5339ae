// Proving which published INF the live node is bound to, against the activation state.
#include <vector>

#include "devnode/package/activation_state.h"
#include "devnode/package/inf_identity.h"
#include "kova/platform/version_info.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;


}  // namespace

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

CheckResult authenticateLiveInf(const LiveRoot& root, const ActivationState& state) {
    CheckResult identity = checkLiveIdentity(state.version, state.service, root.driverVersion, root.service);
    if (!identity.ok) return identity;
    if (!isPublishedOemInfName(root.infPath)) {
        return CheckResult::fail(u"live root has no safe published OEM INF identity");
    }
    std::vector<char16_t> buffer(kWindowsPathUnits);
    const p::UINT length = p::GetWindowsDirectoryW(buffer.data(), kWindowsPathUnits);
    if (length == 0 || length > kWindowsPathUnits - 1) {
        return CheckResult::fail(u"Windows INF directory could not be resolved");
    }
    const std::u16string windows(buffer.data(), length);
    const pi::Directory windowsFolder = pi::Directory::openAbsolute(windows, pi::loadNativeApi());
    const pi::Directory infFolder = pi::Directory::openSubdirectory(windowsFolder, u"INF");
    const pi::File file = pi::Directory::openFile(infFolder, root.infPath, pi::kPackageInputLimit, pi::kReadAccess);
    const std::u16string textPath = windows + u"\\INF\\" + root.infPath;
    std::u16string date, version, hash;
    if (file.empty() || !readInfDriverVer(textPath, date, version, &file) || !sha256File(textPath, hash, &file)) {
        return CheckResult::fail(u"live published OEM INF could not be authenticated");
    }
    if (!equalsIgnoreAsciiCase(version, state.version) || !equalsIgnoreAsciiCase(date, state.date) ||
        !equalsIgnoreAsciiCase(hash, state.infSha256)) {
        return CheckResult::fail(u"live root is bound to a different signed INF package");
    }
    return CheckResult::pass();
}

}  // namespace kova::devnode
