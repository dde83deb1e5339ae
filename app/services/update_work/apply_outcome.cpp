/*
 * Settles the hand-off record of an earlier run. The pending record is first renamed to the
 * reporting name, and that name is kept until each component has been dealt with, so an
 * interrupted run is taken up again at the next start. Per component, the installed version from
 * versions.json decides first; only when it differs do the untouched broker drop and then the
 * outcome file say whether the update was put off or failed. The results go to the event sink, the
 * failure records and the client's locked status.
 */
#include "app/services/update_work/apply_outcome.h"

#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/install_folders.h"
#include "app/services/update_files/failed_applies.h"
#include "app/services/update_files/pending_apply.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/versions_json.h"
#include "common/json/json_door.h"
#include "common/damaged_file.h"
#include "common/plain_file.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "kova/text/text_from_utf8.h"

namespace p = kova::platform;

namespace {

// unopened means no handle was had, failed that a read broke off; both leave the output empty.
enum class Read { ok, unopened, failed };

// At most `limit` bytes; `limit + 1` are asked for so that a larger file is told apart.
Read readUpTo(const std::u16string& path, std::size_t limit, std::string& out) {
    out.clear();
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                          p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return Read::unopened;
    std::vector<char> bytes(limit + 1);
    std::size_t total = 0;
    bool failed = false;
    // ReadFile may give fewer bytes than asked, so reading goes on until it gives none or the
    // buffer is full. With a limit of 65536, a file of 70000 bytes stops at 65537, which callers
    // see as too large.
    while (total < bytes.size()) {
        p::DWORD got = 0;
        if (!p::ReadFile(file, bytes.data() + total, static_cast<p::DWORD>(bytes.size() - total), &got, nullptr)) {
            failed = true;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    p::CloseHandle(file);
    if (failed) return Read::failed;
    out.assign(bytes.data(), total);
    return Read::ok;
}

// True for files only; a folder gives false, though its write time is still stored. The two halves
// of the time are joined into one 64-bit number so that times compare with a plain less-than.
bool exists(const std::u16string& path, p::ULONGLONG* writeTime = nullptr) {
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) return false;
    if (writeTime) {
        *writeTime = (static_cast<p::ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
    }
    return (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The drop is still there as it was handed off and nothing the broker wrote is newer.
bool brokerNeverRan(const PendingApply& record, const std::u16string& dropPath, const std::u16string& outcomePath) {
    if (record.brokerDropSha256.isEmpty() || dropPath.empty()) return false;
    p::ULONGLONG dropTime = 0;
    if (!exists(dropPath, &dropTime)) return false;
    std::string drop;
    if (readUpTo(dropPath, kMaxPendingApplyBytes, drop) != Read::ok || drop.size() > kMaxPendingApplyBytes) return false;
    // The digest ties the drop to this very record; a drop left by another hand-off says nothing
    // about it.
    if (sha256LowerHex(drop.data(), drop.size()) != record.brokerDropSha256) return false;
    p::ULONGLONG outcomeTime = 0;
    // A missing outcome file counts as never run. Equal times count as run: with the drop at 100,
    // an outcome at 99 gives true and one at 100 gives false.
    return outcomePath.empty() || !exists(outcomePath, &outcomeTime) || outcomeTime < dropTime;
}

juce::var componentProperties(const juce::String& component) {
    auto* object = new juce::DynamicObject();
    object->setProperty("component", component);
    return juce::var(object);
}

}  // namespace

std::u16string applyOutcomePath() {
    const std::u16string folder = kova::bridge::applicationFolder();
    return folder.empty() ? std::u16string() : folder + u"\\.kova-apply-outcome.json";
}

// Returns early without deleting the record whenever something needed cannot be read now, which
// leaves the work to the next start. The record is deleted only when it holds no usable content or
// when all its components were handled.
void processApplyOutcome(UpdateClient& client, const UpdateEventSink& recordEvent) {
    const std::u16string folder = userUpdatesFolder();
    if (folder.empty()) return;
    const std::u16string pending = folder + u"\\pending-apply.json";
    const std::u16string reporting = folder + u"\\pending-apply.reporting";
    std::string bytes;
    // A record an earlier start left half reported goes first; a newer one waits its turn,
    // unless the earlier one can never be read: it is set aside and the newer one goes now.
    for (bool setAside = false;;) {
        if (!exists(reporting) && !kova::holdsNonPlainFile(reporting)) {
            // A folder or link in the record's place goes the way of the other damaged forms.
            if (!exists(pending) && !kova::holdsNonPlainFile(pending)) return;
            // Without the replace flag the move fails if the target exists, so a record being
            // reported is not overwritten. The rename also frees the pending name for a later
            // hand-off.
            if (!p::MoveFileExW(pending.c_str(), reporting.c_str(), 0)) return;
        }
        const char* damage = nullptr;
        if (kova::holdsNonPlainFile(reporting)) {
            damage = "not a plain file";
        } else {
            // One that cannot be opened or read now is tried again at the next start.
            if (readUpTo(reporting, kMaxPendingApplyBytes, bytes) != Read::ok) return;
            juce::String text;
            if (bytes.empty()) damage = "empty";
            else if (bytes.size() > kMaxPendingApplyBytes) damage = "larger than 65536 bytes";
            else if (!kova::text::textFromUtf8(bytes.data(), bytes.size(), text) || text.isEmpty()) damage = "not UTF-8 text";
        }
        if (damage == nullptr) break;
        // At most one record is set aside per start. A second damaged one stays under the
        // reporting name and is set aside at the next start.
        if (setAside) return;
        const std::u16string aside = kova::moveAsideAsDamaged(reporting);
        juce::Logger::writeToLog(juce::String("[UpdateClient] the hand-off record cannot be read (") + damage + "); " +
                                 (aside.empty() ? juce::String("it could not be set aside")
                                                : "kept as \"" + juce::String::fromUTF8(p::narrow(aside).c_str()) + "\" and not reported"));
        // The damaged file is still in place, so another round would only meet it again.
        if (aside.empty()) return;
        setAside = true;
    }
    PendingApply record;
    // Readable text that is not a valid record would fail the same way at every start, so it is
    // dropped here.
    if (!readPendingApply(bytes, record)) {
        p::DeleteFileW(reporting.c_str());
        return;
    }
    const juce::var versions = readVersionsJson();
    // Without the installed versions no component can be judged; the reporting file stays for the
    // next start.
    if (versions.getDynamicObject() == nullptr) return;

    const std::u16string outcomePath = applyOutcomePath();
    juce::var outcome;
    std::string outcomeBytes;
    if (!outcomePath.empty() && readUpTo(outcomePath, kMaxApplyOutcomeBytes, outcomeBytes) == Read::ok) {
        outcome = parseApplyOutcome(outcomeBytes);
        if (outcome.isVoid()) {
            // parseApplyOutcome gives no reason for a refusal, so the bytes are read a second time
            // just to word the log line. The size reasons are tested first because they apply
            // whatever the JSON reader says.
            const kova::json::DoorVerdict verdict = kova::json::readJson(outcomeBytes, {});
            const std::string why = outcomeBytes.empty()                            ? std::string("empty")
                                    : outcomeBytes.size() > kMaxApplyOutcomeBytes ? std::string("larger than 65536 bytes")
                                    : verdict.accepted()                          ? std::string("its value cannot be held")
                                                                                  : kova::json::refusalWords(verdict);
            juce::Logger::writeToLog("[UpdateClient] .kova-apply-outcome.json was refused (" + juce::String::fromUTF8(why.c_str()) +
                                     "); the components' outcomes are read as unknown");
        }
    }
    const std::u16string dropPath = brokerPlanPath();
    // Taken once, before the loop, since it holds for the whole hand-off and the drop is deleted
    // further down.
    const bool neverRan = brokerNeverRan(record, dropPath, outcomePath);

    for (const PendingComponent& c : record.components) {
        const juce::var installed = versions.getProperty(juce::Identifier(c.component), {});
        if (installed.isString() && installed.toString() == c.to) {
            if (recordEvent) recordEvent("update_applied", componentProperties(c.component));
            clearFailedApply(c.component);
            if (c.component == "app" || c.component == "engine") client.setContinueDriverStage(true);
            continue;
        }
        const juce::String word = neverRan ? juce::String("not-attempted") : readApplyOutcome(outcome, c.component, c.to);
        // These words mean that nothing went wrong yet, so neither an event nor a failure record
        // is made.
        if (word == "deferred" || word == "pending" || word == "not-attempted") {
            const bool notAttempted = word == "not-attempted";
            client.withLocked(
                [&](UpdateClient::Locked& locked) {
                    // One status serves all components, so the last one in the record that was not
                    // applied decides it.
                    locked.lastApply = notAttempted ? "not_attempted" : "deferred";
                    locked.lastApplyUserStarted = notAttempted && record.userStarted;
                },
                false);
            continue;
        }
        // Everything else ends here, including an empty word from a missing, refused or unmatched
        // outcome record.
        if (recordEvent) recordEvent("update_failed", componentProperties(c.component));
        recordFailedApply(c.component, c.to);
        client.withLocked([](UpdateClient::Locked& locked) { locked.lastApply = "failed"; }, false);
    }
    // neverRan implies that the drop's digest matched this record, so a drop from another hand-off
    // is left alone.
    if (neverRan) p::DeleteFileW(dropPath.c_str());
    // Comes last: if the process stops before this, the next start finds the record and goes
    // through it again.
    p::DeleteFileW(reporting.c_str());
}
