// Arbitrary bytes through the transaction journal reader's checks. The log and the one file
// look-up are stand-ins here; a read that passes must survive the writer and read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kova/platform/files/file_system.h"
#include "updater/state/transaction_journal.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
void logLine(const char16_t*, ...) {}
}  // namespace kova::updater

namespace kova::platform {
DWORD GetFileAttributesW(LPCWSTR fileName) { return fileName != nullptr && fileName[0] == u'C' ? FILE_ATTRIBUTE_DIRECTORY : INVALID_FILE_ATTRIBUTES; }
}  // namespace kova::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    kova::updater::TransactionJournal journal;
    if (!kova::updater::parseTransactionJournal(u"C:\\Program Files\\KOVA", bytes, journal)) return 0;
    const std::string text = kova::updater::journalText(journal);
    kova::updater::TransactionJournal again;
    // Version 1 is read into a version 1 record whose driver fields the writer adds; a record
    // of version 2 or 3 must read back to the same text.
    if (journal.version >= 2 && !text.empty() &&
        (!kova::updater::parseTransactionJournal(u"C:\\Program Files\\KOVA", text, again) ||
         kova::updater::journalText(again) != text)) {
        std::abort();
    }
    return 0;
}
