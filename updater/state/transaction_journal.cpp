/*
 * Ties the journal to its file: the path is derived from the install folder, writing goes through
 * journalText and atomicWriteProtected, and reading takes bounded bytes and passes them to
 * parseTransactionJournal.
 */
#include "updater/state/transaction_journal.h"

#include "kova/platform/text.h"
#include "updater/state/journal_values.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/state/protected_write.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
using nlohmann::json;

// Returns false so that a check can log its reason and refuse in one statement.
bool refuseJournal(const char16_t* message) {
    logLine(u"%s", message);
    return false;
}

}  // namespace

std::u16string otaJournalPath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-update-transaction.json";
}

bool writeOtaJournal(std::u16string_view installDir, const TransactionJournal& journal) {
    const std::u16string path = otaJournalPath(installDir);
    const std::string text = journalText(journal);
    // An empty text means that the journal could not be serialised. Testing it first keeps the
    // journal on disk from being replaced by an empty file.
    if (text.empty() || !atomicWriteProtected(path, text, kJournalSddl)) {
        logLine(u"transaction journal write failed: \"%s\"", path.c_str());
        return false;
    }
    crashPoint("journal-written");
    return true;
}

bool readTransactionJournal(std::u16string_view installDir, TransactionJournal& journal) {
    const std::u16string path = otaJournalPath(installDir);
    const auto file = privileged_input::File::openAbsolute(path, 67108864, privileged_input::kReadAccess,
                                                           privileged_input::loadNativeApi());
    std::vector<std::uint8_t> bytes;
    // A file of exactly 1048576 bytes still passes the size check; one byte more is refused before
    // any parsing.
    if (file.empty() || !privileged_input::readBounded(file, bytes) || bytes.size() > kJournalReadLimit) {
        return refuseJournal(u"transaction journal cannot be read safely");
    }
    return parseTransactionJournal(installDir, std::string(bytes.begin(), bytes.end()), journal);
}

}  // namespace kova::updater
