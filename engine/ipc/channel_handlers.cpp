// The channel commands: turning cables into input channels and back, binding their capture
// devices, and the control-surface MIDI input the user interface polls.
#include <array>

#include "engine/core/engine.h"
#include "engine/ipc/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/replies.h"
#include "engine/ipc/request_fields.h"
#include "engine/ipc/text_conversion.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

// A channel command's reply: ok when committed, the reconcile reply when the change went
// in without a published graph, else the command's own failure text.
std::string channelReply(bool ok, Outcome outcome, const char* publicationText, const std::string& failureText) {
    // Success is tested first, so the outcome matters only for a failed call. There it separates a
    // change that is already in the engine from one that never went in, which a client must not
    // confuse when it decides whether to send the command again.
    if (ok) return makeOkReply();
    std::string reply;
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, publicationText);
    } else {
        makeErrorReply(reply, failureText);
    }
    return reply;
}

std::string missingCableReply() {
    std::string reply;
    makeErrorReply(reply, "missing cable");
    return reply;
}

// "device": -1 or a device index; anything else is refused (-2).
std::int32_t requestDeviceIndex(const std::string& request) {
    // The refusal value has to lie below -1, because -1 is a legal request here. A device of 3
    // returns 3 and -1 returns -1, while -7 or an unreadable field returns -2.
    std::int32_t device = -2;
    if (!requestInt(request, "device", device) || device < -1) return -2;
    return device;
}

constexpr const char* kDeviceIndexRefusal = "device must be -1 or a non-negative index";

}  // namespace

std::string PipeServer::handleCreateInputChannel(const std::string& request) {
    // A missing field reads as -1 and so shares the refusal of a negative one. The test must come
    // before the cast below, which would turn -1 into 4294967295.
    const std::int32_t cable = requestIntOr(request, "cable", -1);
    if (cable < 0) return missingCableReply();
    // Starts as not committed, so a failure that leaves the outcome untouched is answered as a
    // plain error.
    Outcome outcome = Outcome::NotCommitted;
    const bool ok = engine.createInputChannel(static_cast<unsigned>(cable), &outcome);
    return channelReply(ok, outcome, "input channel commit entered, but graph publication failed",
                        "createInputChannel failed");
}

std::string PipeServer::handleRemoveInputChannel(const std::string& request) {
    const std::int32_t cable = requestIntOr(request, "cable", -1);
    if (cable < 0) return missingCableReply();
    Outcome outcome = Outcome::NotCommitted;
    const bool ok = engine.removeInputChannel(static_cast<unsigned>(cable), &outcome);
    return channelReply(ok, outcome, "input channel removal entered, but graph publication failed",
                        "removeInputChannel failed");
}

std::string PipeServer::handleSetChannelInputDevice(const std::string& request) {
    const std::int32_t cable = requestIntOr(request, "cable", -1);
    if (cable < 0) return missingCableReply();
    std::string reply;
    std::string deviceId;
    // Only a failed read is refused. The text is not tested for being empty, so the engine decides
    // what an empty id means.
    if (!requestString(request, "deviceId", deviceId)) {
        makeErrorReply(reply, "missing or invalid deviceId");
        return reply;
    }
    std::string error;
    Outcome outcome = Outcome::NotCommitted;
    // This command does not go through channelReply because the engine may supply its own error
    // text. That text wins in both failure replies, and the fixed wording is used only when the
    // error is empty.
    if (engine.setChannelInputDevice(static_cast<unsigned>(cable), utf8ToWide(deviceId), &error, &outcome)) {
        return makeOkReply();
    }
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, error.empty() ? "input binding graph publication failed" : error);
    } else {
        makeErrorReply(reply, error.empty() ? "failed to set input device" : error);
    }
    return reply;
}

std::string PipeServer::handleSetControlSurfaceDevice(const std::string& request) {
    const std::int32_t device = requestDeviceIndex(request);
    std::string reply;
    // Of the values requestDeviceIndex returns, only its -2 refusal is below -1.
    if (device < -1) {
        makeErrorReply(reply, kDeviceIndexRefusal);
        return reply;
    }
    // The call stands first in the condition so that it also runs for -1. Its result counts only
    // for a real index: with -1 the reply is ok whatever the engine returns.
    if (!engine.setControlSurfaceDevice(device) && device >= 0) {
        makeErrorReply(reply, "failed to open control surface");
        return reply;
    }
    return makeOkReply();
}

std::string PipeServer::handleGetMidiControlEvents(const std::string& request) {
    (void)request;
    // Three bytes for each event, up to the engine's limit for one drain. Only the pointer is
    // passed on, so the array must keep to that limit.
    std::array<std::uint8_t, 3 * Engine::kMaxControlEventsPerDrain> events{};
    const int count = engine.drainMidiControlEvents(events.data());
    JsonWriter writer;
    writer.beginArray();
    // Event i occupies bytes 3 * i to 3 * i + 2, so event 2 is read from 6, 7 and 8. A count of
    // zero skips the loop and gives an empty array.
    for (int i = 0; i < count; ++i) {
        writer.beginObject();
        writer.key("status");
        writer.uint64(events[3 * i]);
        writer.key("data1");
        writer.uint64(events[3 * i + 1]);
        writer.key("data2");
        writer.uint64(events[3 * i + 2]);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
