// Arbitrary bytes through Setup's journal reader: a text that reads must survive the writer and
// read back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/setup/setup_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    kova::updater::SetupJournal journal;
    if (!kova::updater::readSetupJournal(bytes, journal)) return 0;
    const std::string text = kova::updater::setupJournalText(journal);
    kova::updater::SetupJournal again;
    if (!kova::updater::readSetupJournal(text, again) || !(again == journal) || kova::updater::setupJournalText(again) != text)
        std::abort();
    return 0;
}
