// Putting a component's new files in place by renames only, the old ones moved aside into a
// backup that the journal names, so that recovery can always put them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/state/transaction_journal.h"

namespace kova::updater {

// "KOVA.exe", "kova_updater.exe" and "ui", without regard to case.
bool isAppTopLevelEntry(std::u16string_view name);

// The staging folder's entries in listing order, each with whether the target holds it now.
// False (nothing moved) for an empty or unreadable staging folder or any other top-level name.
bool planAppEntries(std::u16string_view target, std::u16string_view staging, std::vector<SwapEntry>& entries);

// Moves each entry's old file aside (when it had one), then the new one in. Stops at the first
// failed move: what is swapped stays swapped for recovery to undo.
bool swapAppEntries(std::u16string_view target, std::u16string_view staging, std::u16string_view backup,
                    const std::vector<SwapEntry>& entries);

// The application's swap as the pipeline runs it: planned, journaled, swapped, staging removed.
bool swapAppComponent(std::u16string_view installDir, TransactionJournal& journal);

// The whole-folder swap of "engine" or "driver": journaled before any move; when the new folder
// cannot be moved in, the old one is moved back before the failure is reported.
bool swapWholeDirectory(std::u16string_view installDir, TransactionJournal& journal, std::u16string_view component);

}  // namespace kova::updater
