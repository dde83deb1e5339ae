/*
 * Keeps the state that the consent, event and crash work share: it loads and saves the state file,
 * follows changes of subject and carries out requests. Hooks that throw or return malformed values
 * yield 0 or an empty string. A cycle gets a ticket from beginCycle, and results count only while
 * isTicketValid accepts it. Methods that read or change shared state expect stateLock_ to be held,
 * except performRequest, recordFailureFor, shutdown and snapshot, which take it themselves and
 * must be called without it.
 */
#include "app/services/telemetry/telemetry_pipeline.h"

#include <algorithm>

#include "app/services/drive_file.h"
#include "app/services/telemetry/state_file_guard.h"
#include "app/services/telemetry/telemetry_json.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

// Leaves room for a five-minute allowance: adding 300000 gives 9007199254740990, still below
// kMaxJsonWhole.
constexpr juce::int64 kMaxClockMs = 9007199254440990;
// Fourteen days, as long as the crash uploads accept a dump. A dump written before its record was
// made is therefore too old to upload when the record goes; a shorter life here could let a
// committed dump be claimed again.
constexpr juce::int64 kDumpRecordLifeMs = 1209600000;
constexpr juce::uint32 kMaxFailures = 8;
constexpr juce::int64 kMaxBackOffSeconds = 300;
constexpr int kResponseLimit = 8192;

std::atomic<void (*)(const char*)> crashPointHook{nullptr};

void crashPoint(const char* label) {
    if (auto* point = crashPointHook.load()) point(label);
}

// Doubles with each failure and respects a longer wait asked for by the service, up to 300
// seconds. Three failures give 8; with a retryAfter of 120 they give 120, and with 1000 they give
// 300. kMaxFailures keeps the shift small: 8 failures give 256.
juce::int64 backOffSeconds(juce::uint32 failures, juce::int64 retryAfter) {
    const juce::int64 exponential = juce::int64{1} << failures;
    return std::min(std::max(exponential, std::clamp<juce::int64>(retryAfter, 0, kMaxBackOffSeconds)),
                    kMaxBackOffSeconds);
}

}  // namespace

void setTelemetryCrashPointForTesting(void (*point)(const char* label)) { crashPointHook.store(point); }

TelemetryPipeline::TelemetryPipeline(TelemetryPipelineHooks hooks) : hooks_(std::move(hooks)) {
    std::lock_guard<std::mutex> lock(stateLock_);
    try {
        load();
    } catch (...) {
        markStorageError();
    }
}

// ---- hooks -------------------------------------------------------------------------------

juce::int64 TelemetryPipeline::nowMs() {
    if (!hooks_.clock) return 0;
    try {
        const juce::int64 now = hooks_.clock();
        return now >= 1 && now <= kMaxClockMs ? now : 0;
    } catch (...) {
        return 0;
    }
}

juce::String TelemetryPipeline::currentSubject() {
    if (!hooks_.subjectSource) return {};
    try {
        const juce::String subject = hooks_.subjectSource();
        return isCanonicalUuid(subject, false) ? subject : juce::String();
    } catch (...) {
        return {};
    }
}

juce::String TelemetryPipeline::newOperationId() {
    if (!hooks_.makeOperationId) return {};
    try {
        const juce::String id = hooks_.makeOperationId();
        return isCanonicalUuid(id, true) ? id : juce::String();
    } catch (...) {
        return {};
    }
}

void TelemetryPipeline::cancelTransport() {
    if (!hooks_.cancelTransport) return;
    try {
        hooks_.cancelTransport();
    } catch (...) {
    }
}

juce::String TelemetryPipeline::resolve(const juce::String& component) {
    if (!hooks_.resolveBuildReference) return {};
    try {
        return hooks_.resolveBuildReference(component);
    } catch (...) {
        return {};
    }
}

// Picks 9000 to 11000 steps of 90 ms, that is 810 to 990 seconds: a quarter of an hour give or
// take a tenth, so that clients don't all ask together.
juce::int64 TelemetryPipeline::nextRegularCheck(juce::int64 now) {
    return now + (9000 + random_.nextInt(2001)) * juce::int64{90};
}

// ---- state file ---------------------------------------------------------------------------

void TelemetryPipeline::markStorageError() {
    // This lasts: save() refuses while it is set, and both beginCycle and isTicketValid fail, so
    // no request starts and no late answer is used.
    storageError_ = true;
    confirmed_ = false;
    clearEventQueue();
    state_ = "storage_error";
}

void TelemetryPipeline::load() {
    if (hooks_.stateFile.empty() || !isSafeStateFile(hooks_.stateFile, true)) {
        markStorageError();
        return;
    }
    // No state file yet is not an error, and the default state stands.
    if (p::GetFileAttributesW(hooks_.stateFile.c_str()) == p::INVALID_FILE_ATTRIBUTES) return;
    const juce::File file = driveFile(hooks_.stateFile);
    juce::FileInputStream in(file);
    if (file == juce::File() || !in.openedOk()) {
        markStorageError();
        return;
    }
    juce::MemoryBlock bytes;
    // Reads one byte past the limit, so the parser can tell an oversized file from one that just
    // fits.
    in.readIntoMemoryBlock(bytes, static_cast<ssize_t>(kMaxStateFileBytes + 1));
    TelemetryClientState loaded;
    if (!parseTelemetryState(bytes.getData(), bytes.getSize(), loaded)) {
        markStorageError();
        return;
    }
    stored_ = std::move(loaded);
    if (stored_.paused) {
        state_ = "conflict";
    } else if (stored_.events || stored_.crashes || stored_.operation.pending()) {
        state_ = "pending";
    } else {
        state_ = "off";
    }
    pruneDumpRecords();
}

// Writes the whole state to a temporary file and then moves it over the old one, so a process
// killed midway leaves the old or the new state but no mixture. Any failure becomes a storage
// error. The caller holds stateLock_.
bool TelemetryPipeline::save() {
    const std::u16string& path = hooks_.stateFile;
    if (storageError_ || path.empty() || !isSafeStateFile(path, true)) {
        markStorageError();
        return false;
    }
    juce::String text;
    try {
        text = writeTelemetryState(stored_);
    } catch (...) {
        markStorageError();
        return false;
    }
    // load() reads at most one byte beyond this limit, so longer text could not be read back.
    if (text.getNumBytesAsUTF8() > kMaxStateFileBytes) {
        markStorageError();
        return false;
    }
    const juce::File file = driveFile(path);
    const juce::File folder = file.getParentDirectory();
    if (file == juce::File() || (!folder.isDirectory() && !folder.createDirectory().wasOk()) ||
        !isSafeStateFile(path, true)) {
        markStorageError();
        return false;
    }
    // A fixed name beside the file: a temporary left by a killed save is simply overwritten.
    const std::u16string temporaryPath = path + u".tmp";
    const juce::File temporary = driveFile(temporaryPath);
    bool written = false;
    // The delete is needed because a JUCE output stream continues at the end of an existing file.
    // It also succeeds when there is nothing to delete.
    if (temporary != juce::File() && !temporary.isDirectory() && temporary.deleteFile()) {
        // The stream lives only in this block, so the file is closed before it is moved.
        juce::FileOutputStream out(temporary);
        if (out.openedOk()) {
            out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
            out.flush();
            written = out.getStatus().wasOk();
        }
    }
    if (written) {
        crashPoint("telemetry-state-written");
        // The path is checked again just before the move, since it may have changed during the
        // write. The write-through flag makes the call wait until the move has reached the disk.
        written = isSafeStateFile(path, true) &&
                  p::MoveFileExW(temporaryPath.c_str(), path.c_str(),
                                 p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!written) {
        if (temporary != juce::File() && temporary.existsAsFile()) temporary.deleteFile();
        markStorageError();
        return false;
    }
    return true;
}

// ---- subject and cycles -------------------------------------------------------------------

bool TelemetryPipeline::adoptSubject(const juce::String& current) {
    // Set even before the state is changed, because a request under way watches this flag without
    // taking the lock.
    if (current != stored_.subject) invalidated_.store(true);
    if (current == stored_.subject) return !storageError_;
    // A choice made before any subject was known passes to the first one that appears. A choice
    // made under one subject is not passed on to another.
    const bool keepChoice = stored_.subject.isEmpty() && stored_.explicitChoice;
    stored_.subject = current;
    ++generation_;
    stored_.offAcknowledged = false;
    stored_.paused = false;
    confirmed_ = false;
    stored_.revision = 0;
    stored_.consentAtMs = 0;
    retryAtMs_ = 0;
    nextConsentCheckMs_ = 0;
    failureCount_ = 0;
    batchAttempts_ = 0;
    stored_.operation = {};
    stored_.dumps.clear();
    clearEventQueue();
    appBuildSha256_.clear();
    engineBuildSha256_.clear();
    if (!keepChoice) {
        stored_.explicitChoice = false;
        stored_.events = false;
        stored_.crashes = false;
        stored_.intentPending = false;
        stored_.choiceAtMs = 0;
    }
    state_ = keepChoice ? "pending" : "needs_consent";
    return save();
}

// Must follow adoptSubject, which sets invalidated_ on a change; clearing it here opens the new
// cycle. stopFlag is tested first, so a cycle that is told to stop doesn't clear the flag set by
// shutdown().
bool TelemetryPipeline::beginCycle(const std::atomic<bool>& stopFlag, CycleTicket& ticket) {
    if (stopFlag.load() || storageError_ || stored_.subject.isEmpty() || currentSubject() != stored_.subject) {
        return false;
    }
    ticket = {stored_.subject, generation_};
    invalidated_.store(false);
    return true;
}

// The flag and the generation do different work. The flag can be watched during a request, but the
// next beginCycle clears it; the raised generation keeps an older ticket invalid even then.
bool TelemetryPipeline::isTicketValid(const CycleTicket& ticket) {
    return !invalidated_.load() && !storageError_ && generation_ == ticket.generation &&
           stored_.subject == ticket.subject && stored_.subject.isNotEmpty() && currentSubject() == stored_.subject;
}

// True means that an answer came and the ticket still holds, not that the service agreed: callers
// check the status themselves. The lock is released during the send, so recordEvent and shutdown
// can go on and invalidate the cycle.
bool TelemetryPipeline::performRequest(const CycleTicket& ticket, const juce::String& method, const juce::String& path,
                                       const juce::String& body, const juce::String& operationKey,
                                       const std::atomic<bool>& stopFlag, HttpsResponse& response,
                                       std::shared_ptr<juce::MemoryBlock> octets) {
    response = {};
    if (stopFlag.load() || invalidated_.load() || !hooks_.send) return false;
    HttpsRequest request;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isTicketValid(ticket)) return false;
        request.subject = ticket.subject;
    }
    request.method = method;
    request.path = path;
    request.body = body;
    request.binaryBody = std::move(octets);
    request.phaseTimeoutMs = 3000;
    // Tests request.binaryBody because octets was moved from and is now empty. A dump gets 60
    // seconds in all, other requests 15.
    request.totalTimeoutMs = request.binaryBody ? 60000 : 15000;
    request.responseLimit = kResponseLimit;
    bool sent = false;
    try {
        sent = hooks_.send(request, operationKey, invalidated_, response);
    } catch (...) {
        sent = false;
    }
    std::lock_guard<std::mutex> lock(stateLock_);
    // Checked again after the send: an answer that arrives once the subject has changed or a stop
    // was requested is not used.
    return sent && !stopFlag.load() && isTicketValid(ticket) && response.body.getNumBytesAsUTF8() <= kResponseLimit;
}

void TelemetryPipeline::recordFailure(const HttpsResponse& response, bool clearConfirmed) {
    if (clearConfirmed) confirmed_ = false;
    state_ = stored_.paused ? "conflict" : "unavailable";
    // The count stops at 8, so waits grow from 2 seconds at the first failure to 256, unless the
    // service asks for longer.
    failureCount_ = std::min(failureCount_ + 1, kMaxFailures);
    retryAtMs_ = nowMs() + backOffSeconds(failureCount_, response.retryAfterSeconds) * 1000;
}

void TelemetryPipeline::recordFailureFor(const CycleTicket& ticket, const HttpsResponse& response, bool clearConfirmed) {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (isTicketValid(ticket)) recordFailure(response, clearConfirmed);
}

void TelemetryPipeline::clearEventQueue() {
    eventQueue_.clear();
    inFlightBatch_.clear();
    batchOperationId_.clear();
    batchBody_.clear();
    batchAttempts_ = 0;
}

// Ends the present cycle by flag and generation. Later cycles are held back by their stopFlag, not
// by this. The transport is cancelled after the lock is released, as the ending request needs it.
void TelemetryPipeline::shutdown() {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        invalidated_.store(true);
        ++generation_;
    }
    cancelTransport();
}

// Drops records by age whatever their phase and saves only if some were removed. False therefore
// means a failed save.
bool TelemetryPipeline::pruneDumpRecords() {
    const juce::int64 now = nowMs();
    if (now == 0) return true;
    const auto before = stored_.dumps.size();
    stored_.dumps.erase(std::remove_if(stored_.dumps.begin(), stored_.dumps.end(),
                                       [now](const CrashDumpRecord& record) {
                                           return record.createdAtMs < now - kDumpRecordLifeMs;
                                       }),
                        stored_.dumps.end());
    return stored_.dumps.size() == before || save();
}

// Copies everything under one lock, so the values belong to the same moment. The last one counts
// queued and in-flight events together.
TelemetryPipeline::Snapshot TelemetryPipeline::snapshot() {
    std::lock_guard<std::mutex> lock(stateLock_);
    return {stored_,       state_,          confirmed_, storageError_, retryAtMs_, nextConsentCheckMs_,
            failureCount_, eventQueue_.size() + inFlightBatch_.size()};
}
