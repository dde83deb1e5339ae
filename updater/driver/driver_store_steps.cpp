/*
 * Adds a driver package to the Windows driver store and removes it again on rollback. The
 * published name links the two: stageDriverPackage hands it out only for a package it added
 * itself, the caller keeps it in the journal, and removeTransactionOemInf takes it back.
 */
#include "updater/driver/driver_store_steps.h"

#include "kova/platform/setupapi/driver_store.h"
#include "updater/driver/driver_identity.h"
#include "updater/state/journal_values.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

void stageDriverPackage(std::u16string_view infPath, std::u16string& published) {
    published.clear();
    // Held open until the store has copied it, so the bytes staged are the ones checked.
    const pi::File file = pi::File::openAbsolute(infPath, kInfReadLimit, pi::kReadAccess, pi::loadNativeApi());
    if (file.empty()) return;
    char16_t destination[260] = {};
    // SP_COPY_NOOVERWRITE makes the call fail with ERROR_FILE_EXISTS when the store already has
    // the package. `published` then stays empty, which keeps a rollback from deleting a package
    // that was there before.
    if (!p::SetupCopyOEMInfW(file.path().c_str(), nullptr, p::SPOST_PATH, p::SP_COPY_NOOVERWRITE, destination, 260,
                             nullptr, nullptr)) {
        const p::DWORD error = p::GetLastError();
        if (error == p::ERROR_FILE_EXISTS) {
            logLine(u"driver: package already present in driver store; it is not owned by this transaction");
        } else {
            logLine(u"driver: SetupCopyOEMInf failed (0x%08lX); relying on kova_devnode", static_cast<unsigned long>(error));
        }
        return;
    }
    std::u16string name(destination);
    // SetupAPI returns the full destination path, but removal needs the bare name:
    // "C:\Windows\INF\oem12.inf" becomes "oem12.inf".
    const std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    if (!isOemInfName(name)) {
        logLine(u"driver: SetupCopyOEMInf returned an invalid published name; rollback will not remove any package");
        return;
    }
    published = name;
    logLine(u"driver: staged new package as %s", published.c_str());
}

bool removeTransactionOemInf(std::u16string_view published) {
    // The name may come from a stored journal, so its form is checked again before a forced delete
    // that would succeed even for a package in use by a device.
    if (!isOemInfName(published)) return false;
    const std::u16string name(published);
    if (p::SetupUninstallOEMInfW(name.c_str(), p::SUOI_FORCEDELETE, nullptr)) {
        logLine(u"driver rollback: removed transaction-owned %s", name.c_str());
        return true;
    }
    const p::DWORD error = p::GetLastError();
    // An already missing package counts as removed, so rollback can be repeated after an
    // interruption.
    if (error == p::ERROR_FILE_NOT_FOUND) return true;
    logLine(u"driver rollback: could not remove transaction-owned %s (0x%08lX)", name.c_str(),
            static_cast<unsigned long>(error));
    return false;
}

}  // namespace kova::updater
