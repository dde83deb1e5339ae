// The command bodies the dispatcher hands a checked command line to. The package snapshot and
// audit-current live in devnode/package; installation and activation in devnode/install, removal
// in devnode/removal. A recording stand-in (devnode/seam) answers for those three in the
// command-line tests.
#pragma once

#include <string>

namespace kova::devnode {

// Takes the private package snapshot of the INF's folder; false (after printing why)
// when it is refused. The snapshot's INF copy stays open for the whole run.
bool takePackageSnapshot(const std::u16string& inputPath);
// The path of the snapshot's INF copy.
std::u16string snapshotInfPath();

int installDevice(const std::u16string& snapshotInf, const std::u16string& statePath, bool rollback);
int removeDevice(const std::u16string& snapshotInf, const std::u16string& inputInf);
int verifyActivation(const std::u16string& version, const std::u16string& date, const std::u16string& statePath);
int hotActivate(const std::u16string& version, const std::u16string& date, const std::u16string& statePath);
int auditCurrent(const std::u16string& snapshotInf);

// Built here.
int auditCatalog();
int resumeEndpoints();

}  // namespace kova::devnode
