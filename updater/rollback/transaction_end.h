// Ending update transactions from their journal alone: the commit step, the rollback (driver
// re-bind to the original package, swaps undone last to first, versions.json restored),
// forward activation after a restart, the replay of an unfinished journal and the terminal
// clean-up. A state that cannot be explained is kept and reported, never guessed at.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "updater/process/maintenance_hold.h"
#include "updater/state/transaction_journal.h"

namespace kova::updater {

// Results of the replay, the commit step, the rollback and the forward activation.
inline constexpr std::int32_t kNothingToDo = 0;
inline constexpr std::int32_t kConcluded = 1;
inline constexpr std::int32_t kWaiting = 2;
inline constexpr std::int32_t kFailed = 3;

std::int32_t recoverTransaction(std::u16string_view installDir, MaintenanceLeaseHold& lease, bool& relaunchRequested,
                                bool& committedForward);
std::int32_t commitTransaction(std::u16string_view installDir, TransactionJournal& journal);
std::int32_t rollbackTransaction(std::u16string_view installDir, TransactionJournal& journal);
std::int32_t resumeForwardActivation(std::u16string_view installDir, TransactionJournal& journal);

bool restoreAppEntries(std::u16string_view installDir, std::u16string_view backupDir, const SwapRecord& swap);
void cleanupTransactionState(std::u16string_view installDir, const TransactionJournal& journal);
bool removeJournalFile(std::u16string_view installDir);
const SwapRecord* findDriverRebindSwap(const TransactionJournal& journal);
bool readVersionsObject(std::u16string_view installDir, nlohmann::json& out);

}  // namespace kova::updater
