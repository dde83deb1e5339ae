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
    writeError(u"kova_devnode: protected local package snapshot refused (error 0x%08lX)\n",
               static_cast<platform::DWORD>(platform::GetLastError()));
    return false;
}

std::u16string snapshotInfPath() { return inputInf.path(); }

pi::File openPackageFile(const std::u16string& path) {
    if (!inputInf.empty() && path == inputInf.path()) return inputInf;
    return pi::File::openAbsolute(path, pi::kPackageInputLimit, pi::kReadAccess, pi::loadNativeApi());
}

void releasePackageSnapshot() {
    inputInf.close();
    inputPackage = pi::PrivatePackage();
}

}  // namespace kova::devnode
