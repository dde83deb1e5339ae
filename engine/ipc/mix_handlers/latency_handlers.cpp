// The audio latency setting, its report and the manual monitor resync.
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"

namespace kova {

using namespace kova::ipc;

namespace {

// Only reported to the client here; the handlers below do not test a request against it.
constexpr std::uint32_t kAdaptiveCeilingMs = 48;

// One choice offered to the client: a stable id and the target in milliseconds that goes with it.
struct LatencyPreset {
    const char* id;
    std::uint32_t ms;
};
// Sent in this order. The 0 of "device" is the same 0 that handleSetAudioLatency takes as the
// device default. The table is a list of suggestions, as any target within the limits is accepted,
// such as 7.
constexpr LatencyPreset kLatencyPresets[] = {
    {"device", 0}, {"lowest", 3}, {"low", 5}, {"balanced", 10}, {"relaxed", 20}, {"safe", 40},
};

}  // namespace

// Writes a complete object, from its opening to its closing brace, so a caller can use the output
// as the reply's data without adding anything.
void PipeServer::writeLatencyState(JsonWriter& writer, const AudioLatencyReport& report) {
    writer.beginObject();
    writer.key("targetMs");
    writer.uint64(report.targetMs);
    writer.key("adaptive");
    writer.boolean(report.adaptive);
    writer.key("adaptiveMs");
    writer.uint64(report.adaptiveMs);
    writer.key("requestedMs");
    writer.uint64(report.requestedMs);
    writer.key("effectiveMs");
    writer.uint64(report.effectiveMs);
    writer.key("bufferFrames");
    writer.uint64(report.bufferFrames);
    writer.key("sampleRate");
    writer.uint64(report.sampleRate);
    writer.key("stress");
    writer.string(report.stress);
    writer.key("detail");
    writer.string(report.detail);
    writer.key("detailKind");
    writer.string(report.detailKind);
    writer.key("detailMs");
    writer.number(static_cast<float>(report.detailMs), 1, 0.0f);
    writer.key("headroomPct");
    writer.uint64(report.headroomPct);
    writer.key("stallMs");
    writer.uint64(report.stallMs);
    writer.key("resyncDetail");
    writer.string(report.resyncDetail);
    writer.key("resyncKind");
    writer.string(report.resyncKind);
    writer.key("resyncExcessMs");
    writer.uint64(report.resyncExcessMs);
    writer.key("resyncEvents");
    writer.uint64(report.resyncEvents);
    writer.key("presets");
    writer.beginArray();
    // The presets and the ceiling are constants, yet they go out with each report, so the client
    // needs no copy of its own that could fall out of step.
    for (const LatencyPreset& preset : kLatencyPresets) {
        writer.beginObject();
        writer.key("id");
        writer.string(preset.id);
        writer.key("ms");
        writer.uint64(preset.ms);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    writer.key("adaptiveCeilingMs");
    writer.uint64(kAdaptiveCeilingMs);
    closeContainer(writer, '}');
}

std::string PipeServer::handleGetAudioLatency(const std::string& request) {
    (void)request;
    JsonWriter writer;
    // The report is a temporary bound to a const reference. It lives until the call returns, which
    // is long enough for the writer to copy its fields out.
    writeLatencyState(writer, engine.getAudioLatency());
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleSetAudioLatency(const std::string& request) {
    std::string reply;
    std::int32_t targetMs = 0;
    bool adaptive = false;
    if (!requestInt(request, "targetMs", targetMs)) {
        makeErrorReply(reply, "missing or invalid targetMs");
        return reply;
    }
    // Read as a signed number so that a negative target can be refused before the cast to
    // unsigned. The limit comes from kMaxLatencyTargetMs, but the text spells out 200, so the two
    // must be changed together.
    if (targetMs < 0 || targetMs > static_cast<std::int32_t>(kMaxLatencyTargetMs)) {
        makeErrorReply(reply, "targetMs must be 0 (device default) or 1-200");
        return reply;
    }
    // Both fields are required. Leaving out adaptive is refused and not read as false, so a client
    // cannot switch the mode by accident.
    if (!requestBool(request, "adaptive", adaptive)) {
        makeErrorReply(reply, "missing or invalid adaptive");
        return reply;
    }
    std::string error;
    Engine::GraphMutationOutcome outcome = Engine::GraphMutationOutcome::NotCommitted;
    const bool stored = engine.setAudioLatency(static_cast<std::uint32_t>(targetMs), adaptive, &error, &outcome);
    // Looked at before stored, because the new setting is in force in this case and must not be
    // answered as a failed change.
    if (outcome == Engine::GraphMutationOutcome::CommittedGraphFailed) {
        // The setting is kept either way; the client has to re-read the graph.
        makeMutationOutcomeReply(reply, "latency applied but the graph could not be republished",
                                 kOutcomeCommittedGraphFailedLatency);
        return reply;
    }
    if (!stored) {
        makeErrorReply(reply, error.empty() ? "latency change failed" : error);
        return reply;
    }
    // The reply is the state read back from the engine, not an echo of the request, so the client
    // sees the effective latency next to its target.
    return handleGetAudioLatency(request);
}

std::string PipeServer::handleResyncMonitor(const std::string& request) {
    (void)request;
    std::uint32_t droppedMs = 0;
    // On failure droppedMs is not reported, and the client gets an error instead of an excess of
    // 0, which would look like a resync that found nothing to drop.
    if (!engine.resyncMonitor(&droppedMs)) {
        std::string reply;
        makeErrorReply(reply, "could not park the audio thread to resync");
        return reply;
    }
    JsonWriter writer;
    writer.beginObject();
    writer.key("excessMs");
    writer.uint64(droppedMs);
    // Without an engine implementation the key is left out, so clients must treat resyncEvents as
    // optional in this reply.
    if (Engine::Impl* impl = engine.impl()) {
        writer.key("resyncEvents");
        // Relaxed order is enough because only the counter itself is read, and no other data
        // depends on it.
        writer.uint64(impl->resyncEvents.load(std::memory_order_relaxed));
    }
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
