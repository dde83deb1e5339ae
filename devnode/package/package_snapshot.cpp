/*
 * Copies the package named on the command line into a private package and keeps its INF open, both
 * in process-wide objects. takePackageSnapshot replaces them, openPackageFile then answers the
 * copy's path with the handle already held, and releasePackageSnapshot empties them.
 */
#include "devnode/package/package_snapshot.h"

#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "kova/platform/base.h"

namespace kova::devnode {

namespace pi = kova::privileged_input;

pi::PrivatePackage inputPackage;
pi::File inputInf;

bool takePackageSnapshot(const std::u16string& inputPath) {
    inputInf.close();
    inputPackage = pi::PrivatePackage::create(inputPath, {}, kSnapshotSddl, true);
    inputInf = inputPackage.primaryFile();
    if (!inputInf.empty()) return true;
    // Read before any output is written, since later calls may replace the last error.
    const platform::DWORD error = platform::GetLastError();
    writeError(u"kova_devnode: protected local package snapshot refused (error 0x%08lX)\n", error);
    // The code alone does not tell a person that the path they typed names nothing.
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND) {
        writeError(u"kova_devnode: %ls does not exist\n", inputPath.c_str());
    }
    return false;
}

std::u16string snapshotInfPath() { return inputInf.path(); }

pi::File openPackageFile(const std::u16string& path) {
    // The match is exact, case included; any other spelling opens a new handle.
    if (!inputInf.empty() && path == inputInf.path()) return inputInf;
    return pi::File::openAbsolute(path, pi::kPackageInputLimit, pi::kReadAccess, pi::loadNativeApi());
}

void releasePackageSnapshot() {
    inputInf.close();
    inputPackage = pi::PrivatePackage();
}

}  // namespace kova::devnode
