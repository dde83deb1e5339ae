/*
 * Runs the service work on one background thread: callers queue events, choices and feedback and
 * signal the wake event, and the loop in run() does the sending. The constructor decides what
 * exists. Without a valid build identity there is no transport or pipeline, and the public calls
 * then answer "unavailable", a default policy or nothing. Feedback passes between threads under
 * feedbackLock_ and its result goes back to the message thread. Shutdown first asks the thread to
 * end and raises stopFlag_ to abort requests only when the grace time runs out.
 */
#include "app/services/telemetry/telemetry.h"

#include <juce_events/juce_events.h>

#include "app/services/telemetry/feedback_body.h"
#include "app/services/install_folders.h"
#include "app/services/telemetry/install_identity.h"
#include "app/services/telemetry/telemetry_pipeline.h"
#include "app/services/os_build.h"
#include "app/services/transport/service_requests.h"
#include "app/services/telemetry/telemetry_request.h"
#include "app/services/transport/uuid_text.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

constexpr juce::int64 kStartDelayMs = 10000;
// The start delay is waited in slices so that a request to exit is noticed soon.
constexpr int kStartDelaySliceMs = 250;
constexpr int kLoopWaitMs = 1000;
constexpr juce::int64 kScanIntervalMs = 60000;
constexpr int kGraceMs = 2000;
constexpr int kLastStopMs = 30000;
constexpr int kFeedbackAttempts = 4;
// 100-ns units: fourteen days, and the FILETIME of 1970.
constexpr juce::uint64 kDumpAge = 14ULL * 24 * 3600 * 10000000ULL;
constexpr juce::uint64 kUnixEpochAsFileTime = 116444736000000000ULL;

// The policy shown when there is no pipeline: everything off. The 14 days match kDumpAge, which
// collectCrashDumps applies even then, so change both together.
juce::var defaultPolicy() {
    auto* policy = new juce::DynamicObject();
    policy->setProperty("policyVersion", 1);
    policy->setProperty("transportEnabled", false);
    policy->setProperty("sharingEnabled", false);
    policy->setProperty("identifierKind", "persistent_install_id");
    policy->setProperty("localCrashDumpRetentionDays", 14);
    return juce::var(policy);
}

// Decides whether transport_ and pipeline_ are made at all; a build of another channel sends
// neither telemetry nor feedback.
bool buildIdentityPasses() {
    const juce::String channel = kova::build::buildChannel;
    return isNonZeroHex64(kova::build::cohortDigest) && (channel == "stable" || channel == "beta");
}

// JUCE's UTF-16 unit type differs from char16_t, hence the cast; the text must end in a zero unit.
juce::String textOf(const char16_t* units) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(units)));
}

// One attempt's outcome: the result word, and whether another attempt may change it.
struct Outcome {
    juce::String result;
    bool retry;
};

// The order matters: status 0 means no HTTP answer and is judged before anything else. A 2xx
// counts as success only when `sent` is true; otherwise it falls through to the last line and is
// tried again, as a 500 or 503 is. An empty result word means success.
Outcome outcomeOf(bool sent, const HttpsResponse& response) {
    const juce::uint32 status = response.status;
    if (status == 0) return {"network", true};
    if (sent && status >= 200 && status <= 299) return {"", false};
    if (status == 429) return {"rate_limited", false};
    if (status == 400 || status == 413 || status == 422) return {"invalid", false};
    if (status == 404 || status == 501) return {"unavailable", false};
    return {"unavailable", true};
}

}  // namespace

static TelemetrySeams productSeams() {
    TelemetrySeams seams;
    seams.productParts = true;
    return seams;
}

Telemetry::Telemetry() : Telemetry(productSeams()) {}

// A clock passed in the seams is held by reference and must outlive this object. The update client
// is made for every build, while the transport and pipeline depend on the build identity. An
// install id from the seams takes precedence over the stored one.
Telemetry::Telemetry(TelemetrySeams seams)
    : juce::Thread("kova-telemetry"), clock_(seams.clock != nullptr ? *seams.clock : systemServiceClock()) {
    const std::u16string local = kova::bridge::localAppDataFolder();
    if (seams.installId) {
        installId_ = seams.installId();
    } else if (seams.productParts && !local.empty()) {
        installId_ = loadOrCreateInstallId(local + u"\\KOVA\\telemetry.json");
    }
    updateClient_ = std::make_unique<UpdateClient>([this] { wake(); }, &clock_);
    if (buildIdentityPasses()) {
        transport_ = std::make_unique<WinHttpTransport>(kova::build::serviceBaseUrl, &clock_);
        pipeline_ = std::move(seams.pipeline);
        if (!pipeline_ && seams.productParts) buildProductParts();
    }
}

// Needs transport_ to exist already. The hooks capture `this` and use transport_,
// buildReferences_, installId_ and clock_ when they are called, so those members must stay in
// place as long as the pipeline can call them.
void Telemetry::buildProductParts() {
    buildReferences_ = std::make_unique<kova::app::telemetry::BuildReferenceResolver>(
        kova::build::cohortDigest, kova::build::buildChannel, kova::build::applicationVersion,
        kova::build::engineVersion, [this](const HttpsRequest& request, HttpsResponse& response) {
            if (stopFlag_.load()) return false;
            // The request arrives const, so a copy carries the cancel flag that lets stop() end a
            // lookup under way.
            HttpsRequest copy = request;
            copy.cancelFlag = &stopFlag_;
            return transport_->execute(copy, response);
        });
    TelemetryPipelineHooks hooks;
    hooks.send = [this](const HttpsRequest& request, const juce::String& key, const std::atomic<bool>& cancel,
                        HttpsResponse& response) {
        return sendTelemetryRequest(*transport_, request, key, &cancel, response);
    };
    hooks.cancelTransport = [this] { transport_->close(); };
    hooks.subjectSource = [this] { return installId_; };
    hooks.resolveBuildReference = [this](const juce::String& component) { return buildReferences_->resolve(component); };
    hooks.clock = [this] { return clock_.wallMs(); };
    hooks.makeOperationId = [] {
        juce::String id;
        return makeUuidV4(id) ? id : juce::String();
    };
    const std::u16string local = kova::bridge::localAppDataFolder();
    if (!local.empty()) hooks.stateFile = local + u"\\KOVA\\telemetry-v2.json";
    pipeline_ = std::make_shared<TelemetryPipeline>(std::move(hooks));
}

// Sharing as a whole and events must both be on; a missing or non-boolean property counts as off.
bool Telemetry::eventsSharingEnabled() const {
    if (!pipeline_) return false;
    const juce::var policy = pipeline_->policy();
    return policy["sharingEnabled"].isBool() && static_cast<bool>(policy["sharingEnabled"]) &&
           policy["eventsEnabled"].isBool() && static_cast<bool>(policy["eventsEnabled"]);
}

// The thread uses every member released below, so it must have ended first. The pipeline goes
// before the resolver and the transport because its hooks point at them. Unlike endSession, this
// path records no "session_end".
Telemetry::~Telemetry() {
    if (isThreadRunning()) stop();
    pendingFeedback_.reset();
    installId_ = {};
    pipeline_.reset();
    buildReferences_.reset();
    transport_.reset();
    updateClient_.reset();
}

bool Telemetry::updaterAllowed() { return kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed; }

void Telemetry::startSession() {
    if (isThreadRunning()) return;
    // Recorded before the thread starts, so the event is already with the pipeline when the loop
    // first steps it.
    recordEvent("session_start", {});
    startThread(juce::Thread::Priority::background);
}

void Telemetry::endSession() {
    if (!isThreadRunning()) return;
    // Must come before stop(): the last pipeline step in run() is what can still send this event.
    recordEvent("session_end", {});
    stop();
}

// The grace time is measured on the client's clock, so that tests drive it.
bool Telemetry::waitForExit(int limitMs) {
    const juce::int64 start = clock_.monotonicMs();
    while (isThreadRunning()) {
        if (clock_.monotonicMs() - start >= limitMs) return false;
        clock_.sleep(10);
    }
    return true;
}

// Two stages. The exit signal and the wake let an idle thread finish by itself, and then nothing
// is aborted. Otherwise stopFlag_ is raised before the pipeline, transport and service requests
// are shut down, so that code released by an abort already finds the flag set and does not begin
// another request.
void Telemetry::stop() {
    signalThreadShouldExit();
    wakeEvent_.signal();
    if (waitForExit(kGraceMs)) return;
    stopFlag_.store(true);
    if (pipeline_) pipeline_->shutdown();
    if (transport_) transport_->close();
    stopServiceRequests();
    // The aborts above end every wait of the thread; this limit is not expected to be reached.
    stopThread(kLastStopMs);
}

void Telemetry::run() {
    const juce::int64 started = clock_.monotonicMs();
    // A wake during the delay ends only the current slice; the elapsed time decides, so early
    // events do not shorten the ten seconds.
    while (!threadShouldExit() && clock_.monotonicMs() - started < kStartDelayMs) {
        clock_.wait(wakeEvent_, kStartDelaySliceMs);
    }
    if (!threadShouldExit()) collectCrashDumps();
    if (!threadShouldExit() && updaterAllowed()) updateClient_->runStartupPass();
    // Counted from the end of the startup work, which included a scan, so the next scan comes a
    // full minute later.
    juce::int64 lastScan = clock_.monotonicMs();
    while (!threadShouldExit()) {
        clock_.wait(wakeEvent_, kLoopWaitMs);
        // The wait may have ended because of stop(), so no new round of work is begun.
        if (threadShouldExit()) break;
        if (updaterAllowed()) updateClient_->tick();
        if (pipeline_) pipeline_->step(stopFlag_);
        serviceFeedback();
        // Without a pipeline there is nothing to upload, and the one scan at startup is enough to
        // delete old dumps.
        if (pipeline_ && clock_.monotonicMs() - lastScan >= kScanIntervalMs) {
            lastScan = clock_.monotonicMs();
            collectCrashDumps();
        }
    }
    // Events recorded during shutdown, "session_end" among them, get one last chance.
    if (pipeline_) pipeline_->step(stopFlag_);
}

// Only the name and the component reach the pipeline; other properties are dropped. Void
// properties, or an object without "component", mean "app". Properties that are not an object, or
// a component other than "app" or "engine", discard the whole event silently.
void Telemetry::recordEvent(const juce::String& name, const juce::var& properties) {
    if (!pipeline_) return;
    juce::String component = "app";
    if (!properties.isVoid()) {
        const juce::DynamicObject* object = properties.getDynamicObject();
        if (object == nullptr || properties.isArray()) return;
        if (object->hasProperty("component")) {
            const juce::var named = object->getProperty("component");
            if (!named.isString() || (named.toString() != "app" && named.toString() != "engine")) return;
            component = named.toString();
        }
    }
    pipeline_->recordEvent(name, component);
    wakeEvent_.signal();
}

juce::var Telemetry::getTelemetryPolicy() const { return pipeline_ ? pipeline_->policy() : defaultPolicy(); }

bool Telemetry::setTelemetryChoices(bool eventsEnabled, bool crashDumpsEnabled) {
    if (!pipeline_ || !pipeline_->setChoices(eventsEnabled, crashDumpsEnabled)) return false;
    // Wakes the loop so that the new choice is taken up at once and not at the next one-second
    // turn.
    wakeEvent_.signal();
    return true;
}

void Telemetry::sendFeedback(juce::String& error, const juce::String& category, const juce::String& message,
                             bool includeDiagnostics, std::function<void(juce::var)> completion) {
    // Set first and cleared only at the end, so each early return reports failure.
    error = "unavailable";
    if (!transport_) return;
    const juce::String osBuild = includeDiagnostics ? dottedVersionOrEmpty(getOsBuildString()) : juce::String();
    const juce::String appVersion = includeDiagnostics ? dottedVersionOrEmpty(kova::build::applicationVersion) : juce::String();
    auto submission = std::make_unique<PendingFeedback>();
    submission->body = makeFeedbackBody(category, message, appVersion, osBuild);
    submission->completion = std::move(completion);
    {
        std::lock_guard<std::mutex> lock(feedbackLock_);
        // One submission at a time. The flag stays set from here until serviceFeedback has
        // finished its last attempt, although pendingFeedback_ is emptied as soon as the work is
        // picked up; testing the pointer alone would admit a second one during sending.
        if (feedbackBusy_) return;
        feedbackBusy_ = true;
        pendingFeedback_ = std::move(submission);
    }
    wakeEvent_.signal();
    error = "";
}

// Takes the submission under the lock but sends without it, so sendFeedback never waits for the
// network. Every path that took a submission must clear feedbackBusy_, or feedback would be
// refused from then on.
void Telemetry::serviceFeedback() {
    std::unique_ptr<PendingFeedback> submission;
    {
        std::lock_guard<std::mutex> lock(feedbackLock_);
        submission = std::move(pendingFeedback_);
    }
    if (!submission) return;
    juce::String result = "unavailable";
    juce::String operationKey;
    // One key serves all attempts, so a repeat is marked as the same operation and not as new
    // feedback.
    if (transport_ && makeUuidV4(operationKey)) {
        HttpsRequest request;
        request.method = "POST";
        request.path = "/v2/telemetry/feedback";
        request.body = submission->body;
        request.subject = installId_;
        request.phaseTimeoutMs = 10000;
        request.totalTimeoutMs = 15000;
        request.responseLimit = 98304;
        for (int attempt = 0; attempt < kFeedbackAttempts; ++attempt) {
            if (attempt > 0) {
                // Waits of 1, 2 and 4 seconds precede attempts two, three and four. They are slept
                // in 100 ms steps to notice an exit request.
                const juce::int64 waitMs = 1000LL << (attempt - 1);
                const juce::int64 from = clock_.monotonicMs();
                while (!threadShouldExit() && clock_.monotonicMs() - from < waitMs) clock_.sleep(100);
            }
            if (threadShouldExit()) {
                result = "network";
                break;
            }
            HttpsResponse response;
            const bool sent = sendTelemetryRequest(*transport_, request, operationKey, &stopFlag_, response);
            const Outcome outcome = outcomeOf(sent, response);
            result = outcome.result;
            if (!outcome.retry) break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(feedbackLock_);
        // Cleared before the completion is posted, so that the completion may submit again.
        feedbackBusy_ = false;
    }
    if (!submission->completion) return;
    auto* answer = new juce::DynamicObject();
    answer->setProperty("ok", result.isEmpty());
    if (result.isNotEmpty()) answer->setProperty("error", result);
    auto call = [completion = std::move(submission->completion), value = juce::var(answer)] { completion(value); };
    if (postToMessageThread) {
        postToMessageThread(std::move(call));
    } else {
        juce::MessageManager::callAsync(std::move(call));
    }
}

// Deletes dumps past their age and hands the others to the pipeline. Deletion comes first and
// needs no pipeline, so local retention holds even where nothing may be sent.
void Telemetry::collectCrashDumps() {
    const std::u16string local = kova::bridge::localAppDataFolder();
    if (local.empty()) return;
    const std::u16string folder = local + u"\\KOVA\\CrashDumps";
    const p::DWORD attributes = p::GetFileAttributesW(folder.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    // Milliseconds since 1970 become 100-ns units since 1601: a wall time of 1000 ms gives
    // 10000000 plus the epoch offset.
    const juce::uint64 now = static_cast<juce::uint64>(clock_.wallMs()) * 10000ULL + kUnixEpochAsFileTime;
    const std::u16string pattern = folder + u"\\*.dmp";
    p::WIN32_FIND_DATAW found{};
    const p::HANDLE listing = p::FindFirstFileW(pattern.c_str(), &found);
    if (listing == p::INVALID_HANDLE_VALUE) return;
    do {
        if (threadShouldExit()) break;
        // In this do-while, `continue` jumps to FindNextFileW, so a skipped entry still advances
        // the listing.
        if ((found.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        const std::u16string name(found.cFileName);
        const std::u16string path = folder + u"\\" + name;
        p::WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) continue;
        const juce::uint64 written = p::fileTimeValue(data.ftLastWriteTime);
        // The first test keeps the unsigned subtraction from wrapping: a file dated in the future
        // would otherwise look immensely old and be deleted. A file exactly fourteen days old
        // stays.
        if (now > written && now - written > kDumpAge) {
            p::DeleteFileW(path.c_str());
            continue;
        }
        if (!pipeline_ || stopFlag_.load()) continue;
        const juce::String text = textOf(name.c_str());
        // The name's prefix tells the component: "kova.exe.12.dmp" is "app". Dumps with other
        // names are not uploaded but still age out above.
        if (text.startsWithIgnoreCase("kova_engine.exe.")) {
            pipeline_->uploadCrashDumps(path, "engine", stopFlag_);
        } else if (text.startsWithIgnoreCase("KOVA.exe.")) {
            pipeline_->uploadCrashDumps(path, "app", stopFlag_);
        }
    } while (p::FindNextFileW(listing, &found));
    p::FindClose(listing);
}

juce::String getOsBuild() { return getOsBuildString(); }
