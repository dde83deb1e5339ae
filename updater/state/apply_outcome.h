// The apply outcome record: what the last update did to each planned component, for the
// application to read after its restart (the helper may have ended, or run as SYSTEM).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/state/transaction_journal.h"

namespace kova::updater {

struct PlannedComponent {
    std::u16string component;  // "app", "engine" or "driver"
    std::u16string version;
};

// "<folder>\.kova-apply-outcome.json".
std::u16string applyOutcomePath(std::u16string_view installDir);
// The record's bytes: sorted keys, two-space indent, no final line end. `outcomes` is one word
// per component; "deferred" carries the reason "device-busy", "not-attempted" the reason given.
std::string applyOutcomeText(std::u16string_view transactionId, const std::vector<PlannedComponent>& components,
                             const std::vector<std::string>& outcomes, std::string_view notAttemptedReason = {});
// The word for a component: committed → "applied"; a busy device defers the driver; a restart
// leaves it "pending"; otherwise "failed".
std::string componentOutcome(const PlannedComponent& component, bool committed, bool rebootPending, bool deviceBusy);

// Before anything changes; a record that cannot be written is deleted, never left stale. A run
// that ends before it could attempt anything says why in `reason`.
void writeNotAttemptedOutcome(std::u16string_view installDir, const std::vector<PlannedComponent>& components,
                              std::string_view reason = {});
// The record there reports a transaction (its "transactionId" is set): another run's changes,
// which a run that attempted nothing must not overwrite.
bool outcomeNamesATransaction(std::u16string_view installDir);
bool writeApplyOutcome(std::u16string_view installDir, const TransactionJournal& journal,
                       const std::vector<PlannedComponent>& components, bool committed, bool rebootPending,
                       bool deviceBusy);
// At a concluded transaction's end, before its journal goes, whichever run ends it: the record
// of this transaction, or the not-attempted record of its plan, becomes "applied" (committed) or
// "failed" (rolled back) for each of its components, except that a driver it already calls
// "deferred" stays so. No record, or another plan's, stays as it is.
void recordConcludedOutcome(std::u16string_view installDir, const TransactionJournal& journal);

}  // namespace kova::updater
