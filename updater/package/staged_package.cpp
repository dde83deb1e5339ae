/*
 * Opens the archive named by the plan and checks it in order of cost: opening, length, then the
 * hash over the whole content. The hash runs on the stream that is handed to the caller, so the
 * later extraction reads the file that was checked rather than opening the path again. A refusal
 * closes whatever was opened, so the caller gets both the file and the stream or neither.
 */
#include "updater/package/staged_package.h"

#include "kova/platform/crt/crt_streams.h"
#include "updater/trust/install_paths.h"
#include "updater/package/package_digest.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

// Can be called repeatedly, since the stream is cleared after closing; the destructor relies on
// this after an explicit close.
void StagedArchive::close() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
    file.close();
}

bool verifyStagedPackage(const PlanComponent& component, StagedArchive& out) {
    // The caller may pass an object that still holds an earlier archive.
    out.close();
    const char16_t* name = component.component.c_str();
    const char16_t* path = component.zip.c_str();
    out.file = privileged_input::File::openAbsolute(component.zip, kMaxStagedArchiveBytes,
                                                    privileged_input::kReadAndDeleteAccess,
                                                    privileged_input::loadNativeApi());
    if (out.file.empty()) {
        logLine(u"zip: cannot open \"%s\" (error 0x%08lX)", path, static_cast<unsigned long>(p::GetLastError()));
        logLine(u"precondition failed: cannot open zip for %s: \"%s\"", name, path);
        return false;
    }
    out.stream = out.file.openReadStream();
    if (out.stream == nullptr) {
        logLine(u"precondition failed: cannot open zip for %s: \"%s\"", name, path);
        out.close();
        return false;
    }
    const long long length = p::_filelengthi64(p::_fileno(out.stream));
    // The first test catches an empty file and the -1 of a failed length query before the cast
    // would turn it into a huge number.
    if (length < 1 || static_cast<unsigned long long>(length) != component.authorizedSize) {
        logLine(u"precondition failed: size mismatch for %s (authorized %llu, staged %lld)", name,
                static_cast<unsigned long long>(component.authorizedSize), length);
        out.close();
        return false;
    }
    std::u16string digest;
    if (!sha256File(out.stream, digest)) {
        logLine(u"precondition failed: cannot hash \"%s\"", path);
        out.close();
        return false;
    }
    if (!equalsIgnoringCase(digest, component.sha256)) {
        logLine(u"precondition failed: sha256 mismatch for %s (expected %s, got %s)", name, component.sha256.c_str(),
                digest.c_str());
        out.close();
        return false;
    }
    logLine(u"verified %s %s (%s)", name, component.version.c_str(), path);
    return true;
}

}  // namespace kova::updater
