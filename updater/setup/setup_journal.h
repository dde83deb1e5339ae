// The journal of a full installer run ("Setup"): where it lives, its strict reader and its
// writer, and what the installation folder says about Setup's state. Setup writes the journal;
// the helper only protects, settles, reads and advances it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr char16_t kSetupJournalSddl[] = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
inline constexpr std::size_t kSetupJournalLimit = 16384;

struct SetupJournal {
    std::u16string phase;
    std::u16string forwardInfVersion;
    std::u16string forwardInfDate;
    std::u16string oldInfVersion;
    std::u16string oldInfDate;
    bool hasOldCohort = false;

    bool operator==(const SetupJournal&) const = default;
};

enum SetupTempResult : int {
    kSetupTempNone = 0,
    kSetupTempResolved = 1,
    kSetupTempScratchDiscarded = 2,
    kSetupTempAmbiguous = 3,
};

std::u16string setupBackupDirPath(std::u16string_view installDir);
std::u16string setupJournalPath(std::u16string_view installDir);
std::u16string setupJournalTempPath(std::u16string_view installDir);
std::u16string setupHelperDirPath(std::u16string_view installDir);

// Non-overlapping occurrences of `key` in double quotes anywhere in the raw text.
std::size_t countQuotedKeyOccurrences(std::string_view text, std::string_view key);
bool isSetupPhase(std::u16string_view phase);

// Strict: every failure is a silent false.
bool readSetupJournal(std::string_view text, SetupJournal& journal);
// Sorted members, two-space indent, one line feed at the end.
std::string setupJournalText(const SetupJournal& journal);
bool loadSetupJournal(std::u16string_view installDir, SetupJournal& journal);
bool writeSetupJournal(std::u16string_view installDir, const SetupJournal& journal);
bool verifyProtectedSetupJournal(std::u16string_view installDir);

bool hasSetupRecoveryState(std::u16string_view installDir);
bool isSetupScratchMutationFree(std::u16string_view installDir);

// The command protect-setup-journal: who may run it, and the protection itself.
bool checkSetupJournalAuthority(std::u16string_view installDir);
bool protectSetupJournal(std::u16string_view installDir);
// Settles a temporary journal an interrupted run left behind.
SetupTempResult reconcileSetupTemp(std::u16string_view installDir);

// The descriptor test of a protected journal, on what GetSecurityInfo gave for its handle.
bool isProtectedJournalDescriptor(void* descriptor);

}  // namespace kova::updater
