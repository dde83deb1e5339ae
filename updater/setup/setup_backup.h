// The previous installation ("old cohort") that Setup keeps in its backup folder beside the
// journal: checks that a cohort on disk is the one the journal names and is signed, putting the
// old cohort back, and retiring the backup with its journal once the transaction is over.
#pragma once

#include <string>
#include <string_view>

#include "updater/setup/setup_journal.h"

namespace kova::updater {

// "<install>\.kova-residue\setup-backup-terminal-<pid>-<tick>-<n>".
std::u16string retiredSetupBackupPath(std::u16string_view installDir, unsigned long pid, unsigned long long tick, int n);

bool checkPreCopyOldIdentity(std::u16string_view installDir, const SetupJournal& journal);
bool checkForwardCohort(std::u16string_view installDir, const SetupJournal& journal);
bool checkRollbackCohort(std::u16string_view installDir, const SetupJournal& journal);
bool checkRestoredOldCohort(std::u16string_view installDir, const SetupJournal& journal);
// Idempotent: an entry already put back counts as restored.
bool restoreSetupBackup(std::u16string_view installDir);
// The payload first, then the folder with the journal inside, so the journal keeps its name
// (and the transaction its owner) until the move succeeds.
bool retireSetupBackup(std::u16string_view installDir);

}  // namespace kova::updater
