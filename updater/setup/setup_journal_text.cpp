// The journal's text: the strict reader and the writer, pure but for the UTF-8 conversions.
#include <nlohmann/json.hpp>

#include "updater/setup/setup_journal.h"
#include "updater/state/journal_values.h"
#include "updater/text/utf8_text.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {
namespace {

using nlohmann::json;

// readSetupJournal requires each of these exactly once in the raw text and exactly seven members
// in the object, so a new key needs that number changed too.
constexpr const char* kKeys[] = {"schema",        "phase",      "forwardInfVersion", "forwardInfDate",
                                 "oldInfVersion", "oldInfDate", "hasOldCohort"};

// An empty string passes here; whether a member may be empty depends on hasOldCohort and is
// settled by readSetupJournal.
bool stringMember(const json& doc, const char* key, std::u16string& out) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    out = wideFromUtf8(text);
    // Ill-formed UTF-8 reads as empty, which no rule below accepts where text is required.
    return text.empty() || !out.empty();
}

}  // namespace

// Values count as well as keys: {"phase":"phase"} gives 2, which the reader refuses. The search
// resumes after the closing quote of each match.
std::size_t countQuotedKeyOccurrences(std::string_view text, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\"";
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool isSetupPhase(std::u16string_view phase) {
    for (const char16_t* word : {u"pre-copy", u"forward-pending", u"forward-accepted", u"rollback-binding",
                                 u"rollback-reboot", u"rollback-restoring", u"rollback-restored"}) {
        if (phase == word) return true;
    }
    return false;
}

// `journal` is assigned only after the last rule has passed, so a caller's object is unchanged on
// failure.
bool readSetupJournal(std::string_view text, SetupJournal& journal) {
    if (text.empty() || text.size() > kSetupJournalLimit) return false;
    // The parser keeps the last of repeated members; the raw text must name each key once.
    for (const char* key : kKeys) {
        if (countQuotedKeyOccurrences(text, key) != 1) return false;
    }
    const json doc = kova::json::parseWithinNesting(text);
    // Seven members, together with the lookup of each known key below, leave no room for an
    // unknown one.
    if (doc.is_discarded() || !doc.is_object() || doc.size() != 7) return false;
    const auto schema = doc.find("schema");
    if (schema == doc.end() || !schema->is_number_integer()) return false;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type. 1.0 has already failed as a non-integer.
    if (schema->is_number_unsigned() ? schema->get<std::uint64_t>() != 1 : schema->get<std::int64_t>() != 1) return false;
    SetupJournal read;
    if (!stringMember(doc, "phase", read.phase) || !stringMember(doc, "forwardInfVersion", read.forwardInfVersion) ||
        !stringMember(doc, "forwardInfDate", read.forwardInfDate) || !stringMember(doc, "oldInfVersion", read.oldInfVersion) ||
        !stringMember(doc, "oldInfDate", read.oldInfDate))
        return false;
    const auto old = doc.find("hasOldCohort");
    if (old == doc.end() || !old->is_boolean()) return false;
    read.hasOldCohort = old->get<bool>();
    if (!isSetupPhase(read.phase) || !isDottedVersion(read.forwardInfVersion) || !isDriverVerDate(read.forwardInfDate))
        return false;
    if (read.hasOldCohort) {
        if (!isDottedVersion(read.oldInfVersion) || !isDriverVerDate(read.oldInfDate)) return false;
    } else {
        // Without an old cohort its version and date must be empty, and no rollback phase is
        // possible because there is nothing to return to: "forward-pending" passes,
        // "rollback-reboot" does not.
        if (!read.oldInfVersion.empty() || !read.oldInfDate.empty()) return false;
        if (read.phase.rfind(u"rollback-", 0) == 0) return false;
    }
    // The pre-copy phase concerns the old cohort, so it makes no sense without one.
    if (read.phase == u"pre-copy" && !read.hasOldCohort) return false;
    journal = std::move(read);
    return true;
}

// Does not validate: a journal with an unknown phase is written as it is and refused at the next
// read. The JSON object sorts its members by key, so the order of these assignments does not
// affect the text.
std::string setupJournalText(const SetupJournal& journal) {
    json doc = json::object();
    doc["schema"] = 1;
    doc["phase"] = utf8FromWide(journal.phase);
    doc["forwardInfVersion"] = utf8FromWide(journal.forwardInfVersion);
    doc["forwardInfDate"] = utf8FromWide(journal.forwardInfDate);
    doc["oldInfVersion"] = utf8FromWide(journal.oldInfVersion);
    doc["oldInfDate"] = utf8FromWide(journal.oldInfDate);
    doc["hasOldCohort"] = journal.hasOldCohort;
    // The replace handler substitutes ill-formed UTF-8, where the default handler would throw out
    // of the writer.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kova::updater
