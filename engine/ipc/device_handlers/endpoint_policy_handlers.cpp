// The default-endpoint policy commands: read and change which cable Windows should keep as
// its default playback and recording device.
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"

namespace kova {

using namespace kova::ipc;

namespace {

constexpr const char* kEnforcerUnavailable = "default-endpoint enforcer is unavailable";
// These are the direction values setPolicy expects, the same 0 and 1 that the endpoint commands
// use.
constexpr std::uint32_t kRenderDirection = 0;
constexpr std::uint32_t kCaptureDirection = 1;

const char* stateText(default_endpoint::EnforcementState state) {
    switch (state) {
        case default_endpoint::EnforcementState::Pending: return "pending";
        case default_endpoint::EnforcementState::Active: return "active";
        case default_endpoint::EnforcementState::Error: return "error";
        // Covers every state not named above, so a state added to the enumeration reads as
        // "disabled" until it gets its own case.
        default: return "disabled";
    }
}

// A stopped worker is started again on every read, so the reply shows whether it runs.
default_endpoint::EnforcementSnapshot refreshedSnapshot(default_endpoint::Enforcer& enforcer) {
    // With a running worker this single status call is enough and no start is attempted.
    default_endpoint::EnforcementSnapshot snapshot = enforcer.status();
    if (snapshot.running) return snapshot;
    std::string startError;
    const bool started = enforcer.start(&startError);
    // Taken again because the start may have changed the state. The first snapshot would still
    // show the worker as stopped.
    snapshot = enforcer.status();
    // The start error borrows the storage field only when that is empty, so an error reported by
    // the enforcer itself is never overwritten.
    if (!started && snapshot.storageError.empty()) snapshot.storageError = startError;
    return snapshot;
}

// Shared by the read and the change command, so a successful change answers with the resulting
// state in the same shape as a read.
std::string snapshotReply(default_endpoint::Enforcer& enforcer) {
    JsonWriter writer;
    PipeServer::writeEnforcementSnapshot(writer, refreshedSnapshot(enforcer));
    return makeOkDataReply(writer.out);
}

}  // namespace

void PipeServer::writeEnforcementStatus(JsonWriter& writer, const default_endpoint::EnforcementStatus& status) {
    writer.beginObject();
    writer.key("cable");
    // Written as a signed number because -1, meaning no cable, is a legal value for a policy.
    writer.int64(status.cable);
    writer.key("state");
    writer.string(stateText(status.state));
    writer.key("detail");
    writer.string(status.detail);
    writer.key("lastAttemptTick");
    // A string, so that clients reading numbers as doubles keep every digit.
    writer.string(std::to_string(status.lastAttemptTick));
    closeContainer(writer, '}');
}

void PipeServer::writeEnforcementSnapshot(JsonWriter& writer, const default_endpoint::EnforcementSnapshot& snapshot) {
    writer.beginObject();
    writer.key("renderCable");
    writer.int64(snapshot.renderCable);
    writer.key("captureCable");
    writer.int64(snapshot.captureCable);
    // The nested call writes a complete object, so it must directly follow its key.
    writer.key("render");
    writeEnforcementStatus(writer, snapshot.render);
    writer.key("capture");
    writeEnforcementStatus(writer, snapshot.capture);
    writer.key("running");
    writer.boolean(snapshot.running);
    writer.key("storageError");
    writer.string(snapshot.storageError);
    closeContainer(writer, '}');
}

std::string PipeServer::handleGetDefaultEndpointPolicy(const std::string& request) {
    (void)request;
    // The pointer must be tested here, since the reply helper takes a reference.
    if (policyEnforcer == nullptr) {
        std::string reply;
        makeErrorReply(reply, kEnforcerUnavailable);
        return reply;
    }
    return snapshotReply(*policyEnforcer);
}

std::string PipeServer::handleSetDefaultEndpointPolicy(const std::string& request) {
    std::string reply;
    std::string direction;
    std::int32_t cable = -1;
    // The first check that fails fixes the reply, and the later ones are skipped. setPolicy is
    // reached only in the last branch, so a refused request changes nothing.
    if (policyEnforcer == nullptr) {
        makeErrorReply(reply, kEnforcerUnavailable);
    } else if (!requestString(request, "direction", direction)) {
        makeErrorReply(reply, "missing or invalid direction");
    } else if (direction != "render" && direction != "capture") {
        makeErrorReply(reply, "direction must be render or capture");
    } else if (!requestInt(request, "cable", cable)) {
        makeErrorReply(reply, "missing or invalid cable");
    } else if (cable < -1 || cable >= static_cast<std::int32_t>(kEngineCableCount)) {
        // The text spells out the range in digits, so it has to be changed together with
        // kEngineCableCount.
        makeErrorReply(reply, "cable must be -1..9");
    } else {
        std::string error;
        const std::uint32_t which = direction == "capture" ? kCaptureDirection : kRenderDirection;
        // The false and -1 make the change unconditional. The release command passes true and its
        // cable instead, to clear the default only while it names that cable.
        if (!policyEnforcer->setPolicy(which, cable, false, -1, &error)) {
            makeErrorReply(reply, error.empty() ? "default policy save failed" : error);
        } else {
            // Built after the save, so the client sees the new policy. Like a read, it also tries
            // to start a stopped worker.
            reply = snapshotReply(*policyEnforcer);
        }
    }
    return reply;
}

}  // namespace kova
