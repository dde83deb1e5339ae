// The update transaction journal: the one durable record of an update being applied, the
// replay authority for recovery. Written whole and protected; read strictly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kova::updater {

inline constexpr char16_t kJournalSddl[] = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
inline constexpr std::size_t kJournalReadLimit = 1048576;

struct SwapEntry {
    std::u16string name;
    bool hadOld = false;
};

struct SwapRecord {
    std::u16string component;  // "app", "engine" or "driver"
    bool appEntries = false;   // "app-entries", else "whole-directory"
    bool hadOld = false;
    bool driverRebind = false;
    std::u16string stagedOemInf;
    std::vector<SwapEntry> entries;
};

struct TransactionJournal {
    std::int32_t version = 3;
    std::u16string transactionId;
    std::u16string phase = u"applying";
    nlohmann::json originalVersions = nlohmann::json::object();
    nlohmann::json desiredVersions = nlohmann::json::object();
    bool driverAcceptanceRequired = false;
    std::u16string expectedActiveDriverVersion;
    std::u16string originalActiveDriverVersion;
    std::u16string expectedActiveDriverDate;
    std::u16string originalActiveDriverDate;
    bool relaunchApp = false;
    std::vector<SwapRecord> swaps;
};

std::u16string otaJournalPath(std::u16string_view installDir);
nlohmann::json journalToJson(const TransactionJournal& journal);
// The file's bytes: sorted keys, two-space indent, UTF-8, one line feed at the end.
std::string journalText(const TransactionJournal& journal);
bool writeOtaJournal(std::u16string_view installDir, const TransactionJournal& journal);
bool readTransactionJournal(std::u16string_view installDir, TransactionJournal& journal);
// The reader's checks over bytes already read (the file's reading aside).
bool parseTransactionJournal(std::u16string_view installDir, const std::string& bytes, TransactionJournal& journal);

// Where a component lives and where its backup goes.
std::u16string componentTargetPath(std::u16string_view installDir, std::u16string_view component);
std::u16string backupPathFor(std::u16string_view path, std::int32_t journalVersion, std::u16string_view transactionId);
std::u16string swapBackupPath(std::u16string_view installDir, const TransactionJournal& journal, const SwapRecord& swap);

}  // namespace kova::updater
