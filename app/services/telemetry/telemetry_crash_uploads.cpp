// The crash half of the telemetry pipeline: dumps are claimed with the service, their bytes
// uploaded once the claim is prepared, and each claim's progress kept in the state file so
// that an interrupted upload resumes after a restart and a committed dump is never sent twice.
#include <algorithm>

#include "app/services/transport/body_digest.h"
#include "app/services/drive_file.h"
#include "app/services/telemetry/state_file_guard.h"
#include "app/services/telemetry/telemetry_answers.h"
#include "app/services/telemetry/telemetry_json.h"
#include "app/services/telemetry/telemetry_pipeline.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

// Fourteen days: a dump last written longer ago than this is left alone.
constexpr juce::int64 kDumpAgeMs = 1209600000;
// Five minutes of tolerance between clocks, used for the write time of a dump and for the
// completion time the service reports.
constexpr juce::int64 kCrashFutureMs = 300000;
// The start of 1970 counted in the 100-nanosecond steps since 1601 that Windows file times use.
constexpr juce::uint64 kCrashEpochAsFileTime = 116444736000000000ULL;

struct DumpFacts {
    juce::int64 size = 0;
    juce::int64 mtimeMs = 0;
};

// False for a missing file, a directory or a reparse point, and facts then keeps its old values.
// Dividing 100-nanosecond steps by 10000 gives milliseconds: a write time of 116444736010000000
// lies 10000000 steps past the epoch and becomes 1000. A time at or before the epoch becomes 0.
bool factsOf(const std::u16string& path, DumpFacts& facts) {
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
    // widened first because a 32-bit value can't be shifted by 32.
    facts.size = static_cast<juce::int64>((static_cast<juce::uint64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    const juce::uint64 written = p::fileTimeValue(data.ftLastWriteTime);
    facts.mtimeMs = written > kCrashEpochAsFileTime ? static_cast<juce::int64>((written - kCrashEpochAsFileTime) / 10000)
                                                   : 0;
    return true;
}

// Hashes the lower-cased path, so spellings that differ only in case share one identity and the
// record carries no readable path.
juce::String fileIdentityOf(const std::u16string& path) {
    const juce::String text =
        "kova.telemetry-file.v1\n" +
        juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(path.c_str())))
            .toLowerCase();
    return sha256LowerHex(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Uses nothing but the record, so a claim repeated after a restart has the same bytes under the
// same claimOperation. It throws when the JSON can't be written, which the caller catches.
juce::String claimBodyOf(const CrashDumpRecord& record) {
    auto* body = new juce::DynamicObject();
    body->setProperty("build_sha256", record.buildSha256);
    body->setProperty("bytes", record.bytes);
    body->setProperty("component", record.component);
    body->setProperty("consent_revision", record.consentRevision);
    body->setProperty("schema", "kova.telemetry-crash-claim.v1");
    body->setProperty("sha256", record.sha256);
    return writeTelemetryJson(juce::var(body));
}

}  // namespace

// Accepts a committed status only if claim, digest and size match the record and the completion
// time is plausible: no more than five minutes before the record was made or five minutes ahead of
// now. On false the record is untouched. It changes only the copy it is given; the caller has to
// store it with writeBack.
bool TelemetryPipeline::applyCrashStatus(const juce::var& answer, CrashDumpRecord& record) {
    juce::int64 bytes = 0;
    juce::int64 completed = 0;
    const juce::var fingerprint = answer["fingerprint_sha256"];
    const juce::int64 now = nowMs();
    const bool accepted =
        answer["schema"].isString() && answer["schema"].toString() == "kova.telemetry-crash-status.v1" &&
        answer["claim_id"].isString() && answer["claim_id"].toString() == record.claimId &&
        answer["state"].isString() && answer["state"].toString() == "committed" && answer["sha256"].isString() &&
        answer["sha256"].toString() == record.sha256 && readWholeNumber(answer["bytes"], bytes, kMaxJsonWhole) &&
        bytes == record.bytes && fingerprint.isString() && isLowerHex64(fingerprint.toString()) &&
        readWholeNumber(answer["completed_at_ms"], completed, kMaxJsonWhole) && completed != 0 &&
        completed >= record.createdAtMs - kCrashFutureMs && completed <= now + kCrashFutureMs;
    if (!accepted) return false;
    record.phase = "committed";
    record.fingerprintSha256 = fingerprint.toString();
    record.completedAtMs = completed;
    // Lets later calls skip this dump without asking the service again.
    record.committedThisRun = true;
    return true;
}

// Takes one dump as far as it will go in this call: claim, then status, then body. The saved phase
// decides where a later call resumes. stateLock_ is held only for short looks at the shared state,
// never during file reads or requests, so the ticket is checked again each time the lock is
// retaken.
void TelemetryPipeline::uploadCrashDumps(const std::u16string& dumpFile, const juce::String& component,
                                         const std::atomic<bool>& stopFlag) {
    // The same lock guards step(), so only one cycle runs at a time. Neither side waits: step()
    // skips its turns while an upload is running, and this call gives up if step() is busy.
    std::unique_lock<std::mutex> cycle(cycleLock_, std::try_to_lock);
    if (!cycle.owns_lock() || stopFlag.load() || (component != "app" && component != "engine")) return;
    CycleTicket ticket;
    juce::int64 revision = 0;
    juce::int64 consentAt = 0;
    juce::String build;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        const juce::String current = currentSubject();
        // adoptSubject comes first because a changed subject resets the consent and the dump
        // records that the following tests read. beginCycle comes last, since it clears
        // invalidated_ and must do so only for a cycle that will really run.
        if (!adoptSubject(current) || storageError_ || stored_.paused || !confirmed_ || !stored_.crashes ||
            stored_.subject.isEmpty() || stored_.subject != current || nowMs() < retryAtMs_ ||
            !beginCycle(stopFlag, ticket)) {
            return;
        }
        revision = stored_.revision;
        consentAt = stored_.consentAtMs;
        build = component == "app" ? appBuildSha256_ : engineBuildSha256_;
    }
    if (!isLowerHex64(build) || !isSafeStateFile(dumpFile, false)) return;
    DumpFacts facts;
    // A failed clock gives 0 here, and the future limit below then rejects any dump with a
    // present-day write time.
    const juce::int64 now = nowMs();
    if (!factsOf(dumpFile, facts) || facts.size < 1 || facts.size > kMaxDumpBytes) return;
    // Dumps written before the consent took effect are never uploaded.
    if (facts.mtimeMs < consentAt || facts.mtimeMs < now - kDumpAgeMs || facts.mtimeMs > now + kCrashFutureMs) return;
    const juce::String identity = fileIdentityOf(dumpFile);
    // Reads shared state, so stateLock_ must be held wherever this is called.
    const auto stillSharing = [&] { return isTicketValid(ticket) && confirmed_ && stored_.crashes; };
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!stillSharing()) return;
        // A cheap test before the whole file is read and hashed: same path, component, size and
        // write time as a dump already settled in this run.
        for (const auto& record : stored_.dumps) {
            if (record.fileIdentity == identity && record.component == component && record.bytes == facts.size &&
                record.mtimeMs == facts.mtimeMs && record.phase == "committed" && record.committedThisRun) {
                return;
            }
        }
    }
    // The whole dump, read once per call: its digest names the record.
    auto bytes = std::make_shared<juce::MemoryBlock>();
    {
        juce::FileInputStream in(driveFile(dumpFile));
        if (!in.openedOk()) return;
        // One byte beyond the limit is requested, so a file that has grown past it shows up as a
        // size mismatch below instead of being cut to a valid length.
        in.readIntoMemoryBlock(*bytes, static_cast<ssize_t>(kMaxDumpBytes + 1));
    }
    DumpFacts after;
    // The file may have been replaced or extended during the read. Bytes are used only if their
    // count, the size and the write time all agree with the facts taken before it.
    if (static_cast<juce::int64>(bytes->getSize()) != facts.size || !isSafeStateFile(dumpFile, false) ||
        !factsOf(dumpFile, after) || after.size != facts.size || after.mtimeMs != facts.mtimeMs) {
        return;
    }
    const juce::String sha256 = sha256LowerHex(bytes->getData(), bytes->getSize());
    if (sha256.isEmpty()) return;

    CrashDumpRecord working;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!stillSharing()) return;
        // Records are matched by content and not by path, so a dump that was copied or renamed
        // continues under its existing claim.
        auto found = std::find_if(stored_.dumps.begin(), stored_.dumps.end(), [&](const CrashDumpRecord& record) {
            return record.sha256 == sha256 && record.component == component;
        });
        if (found == stored_.dumps.end()) {
            for (const auto& record : stored_.dumps) {
                // An earlier content of the same file is still in progress.
                if (record.fileIdentity == identity && record.phase != "committed" && record.phase != "failed") return;
            }
            if (stored_.dumps.size() >= kMaxDumpRecords) return;
            CrashDumpRecord made;
            made.sha256 = sha256;
            made.fileIdentity = identity;
            made.buildSha256 = build;
            made.component = component;
            made.bytes = facts.size;
            made.mtimeMs = facts.mtimeMs;
            made.createdAtMs = nowMs();
            made.consentRevision = revision;
            // Both operation ids are made once and kept with the record. A repeated request then
            // carries the same id as the first attempt.
            made.claimOperation = newOperationId();
            made.uploadOperation = newOperationId();
            if (made.claimOperation.isEmpty() || made.uploadOperation.isEmpty() ||
                made.claimOperation == made.uploadOperation) {
                return;
            }
            stored_.dumps.push_back(made);
            // The ids must be on disk before the first request goes out; otherwise a restart would
            // claim the same dump again under new ids.
            if (!save()) return;
            // push_back may have moved the vector's elements, so the iterator is taken anew.
            found = stored_.dumps.end() - 1;
        } else if (found->phase == "committed" && found->committedThisRun) {
            // The same content turned up at another path or with a new write time. Noting both
            // lets the cheap test above match next time.
            found->fileIdentity = identity;
            found->mtimeMs = facts.mtimeMs;
            save();
            return;
        } else if (found->phase == "failed" || found->consentRevision != revision) {
            // A failed record is final, and one made under another consent revision is not carried
            // over to the present one.
            return;
        }
        working = *found;
    }

    // The record becomes the working copy again, only while nothing changed under the cycle.
    const auto writeBack = [&]() {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isTicketValid(ticket)) return false;
        for (auto& record : stored_.dumps) {
            if (record.sha256 == working.sha256 && record.component == working.component) {
                record = working;
                return save();
            }
        }
        return false;
    };
    const auto backOff = [&](const HttpsResponse& response) {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (isTicketValid(ticket)) recordFailure(response, false);
    };

    HttpsResponse response;
    // Any other phase already has a claim id and goes straight to the status request.
    if (working.phase == "claim") {
        // The claim names the build the record was made with, so it is not sent once the
        // component's build has changed.
        if (working.buildSha256 != build) return;
        juce::String body;
        try {
            body = claimBodyOf(working);
        } catch (...) {
            return;
        }
        juce::String claimId;
        juce::int64 expires = 0;
        const bool accepted =
            performRequest(ticket, "POST", "/v2/telemetry/crash-claims", body, working.claimOperation, stopFlag,
                           response) &&
            response.status == 200 && parseClaimAnswer(response.body, nowMs(), claimId, expires);
        if (!accepted) {
            backOff(response);
            return;
        }
        working.claimId = claimId;
        working.expiresAtMs = expires;
        // A claim that has already run out on arrival is stored as failed, so it is not tried
        // again.
        working.phase = nowMs() < expires ? "prepared" : "failed";
        if (!writeBack() || working.phase == "failed") return;
    }

    response = {};
    juce::var status;
    // The status is asked before each upload. After an interrupted one it tells whether the body
    // arrived, and a committed dump is then only recorded and not sent again.
    const bool read = performRequest(ticket, "GET", "/v2/telemetry/crashes/" + working.claimId + "/status", {}, "-",
                                     stopFlag, response) &&
                      response.status == 200 && parseCrashStatusAnswer(response.body, working.claimId, status);
    if (!read) {
        backOff(response);
        return;
    }
    const juce::String state = status["state"].toString();
    if (state == "committed") {
        if (applyCrashStatus(status, working)) {
            writeBack();
        } else {
            backOff(response);
        }
        return;
    }
    juce::int64 expires = 0;
    // The expiry must still be the one saved with the claim; a different value counts as a bad
    // answer and leads to a back-off.
    if (!readWholeNumber(status["expires_at_ms"], expires, kMaxJsonWhole) || expires != working.expiresAtMs) {
        backOff(response);
        return;
    }
    if (state == "failed" || nowMs() >= working.expiresAtMs) {
        working.phase = "failed";
        writeBack();
        return;
    }
    if (state != "prepared") {
        backOff(response);
        return;
    }
    if (working.buildSha256 != build) return;
    // Saved before the body leaves. If the process dies during the upload, the next call finds
    // "unknown", skips the claim and lets the status decide.
    working.phase = "unknown";
    if (!writeBack()) return;

    response = {};
    juce::var committed;
    // A lost or rejected answer leaves the stored phase at "unknown". The next call after the
    // back-off asks for the status first, and if the body is still wanted it goes out under the
    // same uploadOperation.
    const bool stored = performRequest(ticket, "POST", "/v2/telemetry/crashes/" + working.claimId + "/body", {},
                                       working.uploadOperation, stopFlag, response, bytes) &&
                        response.status == 200 && parseCrashStatusAnswer(response.body, working.claimId, committed) &&
                        applyCrashStatus(committed, working);
    if (stored) {
        writeBack();
    } else {
        backOff(response);
    }
}
