// Leftovers no journal accounts for: torn temporaries of protected writes, staging copies of
// helper processes that are gone, legacy backups, and residue that could not be deleted.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

std::u16string residueFolderPath(std::u16string_view installDir);
// Deleted; when it stays, moved aside into the residue folder and queued for deletion at the
// next boot; when it cannot be moved, queued where it is.
void sweepResidue(std::u16string_view installDir, std::u16string_view path);
void sweepNewStagingDirs(std::u16string_view installDir);
// True when no legacy backup remains.
bool sweepOrphanBackups(std::u16string_view installDir);
void sweepStaleArtifacts(std::u16string_view installDir);

}  // namespace kova::updater
