// The driver component of an apply: refused unless an old package exists to roll back to and
// the identity changes; swapped, staged and bound through the device-node helper under the
// journal's intent; accepted only when a standard user's engine maps every cable.
#pragma once

#include <string_view>

#include "updater/state/transaction_journal.h"

namespace kova::updater {

inline constexpr int kDriverBusyRuns = 3;
inline constexpr unsigned kDriverBusyWaitsMs[] = {10000, 20000};

struct DriverComponentRun {
    bool bound = false;          // an install run answered 0
    bool deferredBusy = false;   // the device stayed busy: the outcome reports the driver deferred
};

// From the staged package in the driver folder's ".new" beside it. False: the component
// failed (nothing moved when refused before the swap; otherwise recovery restores it).
bool applyDriverComponent(std::u16string_view installDir, TransactionJournal& journal, DriverComponentRun& run);

// After every component was applied: true when the commit may run, false when the transaction
// rolls back (its reason logged). Without driver acceptance in the journal, true.
bool acceptDriverTransaction(std::u16string_view installDir, const TransactionJournal& journal,
                             const DriverComponentRun& run);

SwapRecord* findDriverSwap(TransactionJournal& journal);

}  // namespace kova::updater
