// The run's private copy of the package folder named on the command line, and the one way
// the helper opens a package file: the snapshot's INF copy is handed out as the handle that
// is already open, so the bytes hashed and parsed are the bytes copied.
#pragma once

#include <string>

#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

inline constexpr char16_t kSnapshotSddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Both empty until a snapshot is taken; every copy shares the package, so the snapshot is
// dismantled when the last of them goes.
extern privileged_input::PrivatePackage inputPackage;
extern privileged_input::File inputInf;

// The open INF copy when `path` is exactly its path; else the file opened read-only with the
// 4 MiB limit. Empty with the last error on failure.
privileged_input::File openPackageFile(const std::u16string& path);

// Releases both process-wide objects (so the snapshot is dismantled now).
void releasePackageSnapshot();

}  // namespace kova::devnode
