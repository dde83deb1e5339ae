// The channel commands: turning cables into input or MIDI channels and back, binding their
// capture and MIDI devices, a MIDI channel's filter, instrument and enable, and the
// control-surface MIDI input the user interface polls.
#include <array>

#include "engine/core/engine.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/transport/text_conversion.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

// A channel command's reply: ok when committed, the reconcile reply when the change went
// in without a published graph, else the command's own failure text.
std::string channelReply(bool ok, Outcome outcome, const char* publicationText, const std::string& failureText) {
    // The ok flag is tested first, so the outcome only matters after the engine has reported
    // failure.
    if (ok) return makeOkReply();
    std::string reply;
    // Here the change is already in the engine although no graph was published, so the client gets
    // the reconcile reply with publicationText. In that case failureText is dropped, because a
    // plain error would suggest that nothing had changed.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, publicationText);
    } else {
        makeErrorReply(reply, failureText);
    }
    return reply;
}

// Empty when "cable" names a cable; else the reply refusing it.
std::string cableRefusal(const std::string& request, std::int32_t& cable) {
    // The handlers cast cable to unsigned as soon as this returns empty, so the reader's Valid
    // verdict is the only range check made in these handlers. A new handler must return the
    // refusal before it touches cable.
    const CableField field = readCableField(request, cable);
    if (field == CableField::Valid) return {};
    std::string reply;
    makeErrorReply(reply, field == CableField::Missing ? "missing cable" : kCableOutOfRange);
    return reply;
}

// "device": -1 or a device index; anything else is refused (-2).
std::int32_t requestDeviceIndex(const std::string& request) {
    // -2 marks a refusal because it lies outside both legal forms, -1 and an index. A missing
    // field and a value of -5 both give -2, while -1 and 3 come back as they are. There is no
    // upper limit here, so whether index 3 exists is for the engine to find out.
    std::int32_t device = -2;
    if (!requestInt(request, "device", device) || device < -1) return -2;
    return device;
}

// Shared by the channel MIDI device and control surface handlers, which both go through
// requestDeviceIndex.
constexpr const char* kDeviceIndexRefusal = "device must be -1 or a non-negative index";
constexpr const char* kNotAMidiChannel = "not a MIDI channel";

}  // namespace

std::string PipeServer::handleCreateInputChannel(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    // Starting from NotCommitted means that a failure which leaves the outcome unset is answered
    // as a plain error and not as a committed change.
    Outcome outcome = Outcome::NotCommitted;
    const bool ok = engine.createInputChannel(static_cast<unsigned>(cable), &outcome);
    return channelReply(ok, outcome, "input channel commit entered, but graph publication failed",
                        "createInputChannel failed");
}

std::string PipeServer::handleRemoveInputChannel(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    Outcome outcome = Outcome::NotCommitted;
    // The engine writes the outcome through the pointer while the bool gives overall success.
    // channelReply needs both to tell a refused removal from one that went in without a graph.
    const bool ok = engine.removeInputChannel(static_cast<unsigned>(cable), &outcome);
    return channelReply(ok, outcome, "input channel removal entered, but graph publication failed",
                        "removeInputChannel failed");
}

// Follows the same order of tests as channelReply, but the engine's own error text, when there is
// one, replaces the stock wording in both failure cases.
std::string PipeServer::handleSetChannelInputDevice(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    std::string reply;
    std::string deviceId;
    // Only the presence and type of the field are settled here. Whether the text names a usable
    // device is left to the engine.
    if (!requestString(request, "deviceId", deviceId)) {
        makeErrorReply(reply, "missing or invalid deviceId");
        return reply;
    }
    std::string error;
    Outcome outcome = Outcome::NotCommitted;
    // The request carries UTF-8 while the engine takes a wide string, so the id is converted on
    // the way in.
    if (engine.setChannelInputDevice(static_cast<unsigned>(cable), utf8ToWide(deviceId), &error, &outcome)) {
        return makeOkReply();
    }
    // Tested before the general failure, because a binding that went in without a published graph
    // must not be reported as one that was never made.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, error.empty() ? "input binding graph publication failed" : error);
    } else {
        makeErrorReply(reply, error.empty() ? "failed to set input device" : error);
    }
    return reply;
}

std::string PipeServer::handleCreateMidiChannel(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    Outcome outcome = Outcome::NotCommitted;
    const bool ok = engine.createMidiChannel(static_cast<unsigned>(cable), &outcome);
    return channelReply(ok, outcome, "MIDI channel commit entered, but graph publication failed",
                        "createMidiChannel failed");
}

std::string PipeServer::handleRemoveMidiChannel(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    bool forceCleanup = false;
    // The fallback is false, so cleanup is forced only on an explicit request. A value that cannot
    // be read is refused and not taken as false, and this happens before the engine is asked to
    // remove anything.
    if (!requestBoolOr(request, "forceCleanup", false, forceCleanup)) {
        std::string reply;
        makeErrorReply(reply, "invalid forceCleanup");
        return reply;
    }
    Outcome outcome = Outcome::NotCommitted;
    std::string error;
    const bool ok = engine.removeMidiChannel(static_cast<unsigned>(cable), &outcome, &error, forceCleanup);
    // The engine's error text is used only for a plain failure. When the removal went in without a
    // graph, the fixed publication text is sent and error is ignored.
    return channelReply(ok, outcome, "MIDI channel removal entered, but graph publication failed",
                        error.empty() ? "removeMidiChannel failed" : error);
}

std::string PipeServer::handleSetChannelMidiDevice(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    const std::int32_t device = requestDeviceIndex(request);
    std::string reply;
    // Works as the refusal test because requestDeviceIndex folds every bad input into -2, while -1
    // passes on to the engine.
    if (device < -1) {
        makeErrorReply(reply, kDeviceIndexRefusal);
        return reply;
    }
    // A false result counts as an error only for a real index. With device 2 and false the client
    // reads "failed to open MIDI device"; with device -1 nothing was to be opened, so the reply is
    // ok whatever the engine returns.
    if (!engine.setChannelMidiDevice(static_cast<unsigned>(cable), device) && device >= 0) {
        makeErrorReply(reply, "failed to open MIDI device");
        return reply;
    }
    return makeOkReply();
}

std::string PipeServer::handleGetChannelInstrument(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    std::string format;
    std::string path;
    std::string classUid;
    if (!engine.getChannelInstrument(static_cast<unsigned>(cable), &format, &path, &classUid)) {
        std::string reply;
        makeErrorReply(reply, kNotAMidiChannel);
        return reply;
    }
    JsonWriter writer;
    writer.beginObject();
    writer.key("format");
    writer.string(format);
    writer.key("path");
    writer.string(path);
    writer.key("classUid");
    writer.string(classUid);
    writer.key("uiTypeId");
    // Derived from the format alone: "builtin" gives "builtin_synth" and other formats give an
    // empty string. The key is written in both cases, so a client can read it without testing for
    // it.
    writer.string(format == "builtin" ? "builtin_synth" : "");
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleSetChannelMidiFilter(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    std::int32_t midiChannel = -2;
    std::string reply;
    // The variable starts at -2, outside the accepted range. The values 0..15 are the sixteen MIDI
    // channels counted from zero, so 16 is refused, and -1 is passed through for the engine to
    // interpret.
    if (!requestInt(request, "midiChannel", midiChannel) || midiChannel < -1 || midiChannel > 15) {
        makeErrorReply(reply, "midiChannel must be -1 or 0..15");
        return reply;
    }
    // The range was checked above, so a false result here is reported as a cable that is not a
    // MIDI channel.
    if (!engine.setChannelMidiFilter(static_cast<unsigned>(cable), midiChannel)) {
        makeErrorReply(reply, kNotAMidiChannel);
        return reply;
    }
    return makeOkReply();
}

std::string PipeServer::handleSetChannelInstrumentEnabled(const std::string& request) {
    std::int32_t cable = -1;
    if (std::string refused = cableRefusal(request, cable); !refused.empty()) return refused;
    bool enabled = false;
    std::string reply;
    // This field has no fallback, unlike forceCleanup: a request that left it out would otherwise
    // switch the instrument off, since enabled starts as false.
    if (!requestBool(request, "enabled", enabled)) {
        makeErrorReply(reply, "missing or invalid enabled");
        return reply;
    }
    if (!engine.setChannelInstrumentEnabled(static_cast<unsigned>(cable), enabled)) {
        makeErrorReply(reply, kNotAMidiChannel);
        return reply;
    }
    return makeOkReply();
}

// Takes no cable, as the binding belongs to the engine as a whole and not to a channel.
std::string PipeServer::handleSetControlSurfaceDevice(const std::string& request) {
    const std::int32_t device = requestDeviceIndex(request);
    std::string reply;
    if (device < -1) {
        makeErrorReply(reply, kDeviceIndexRefusal);
        return reply;
    }
    // As with a channel's MIDI device, a false result for -1 is not treated as a failure.
    if (!engine.setControlSurfaceDevice(device) && device >= 0) {
        makeErrorReply(reply, "failed to open control surface");
        return reply;
    }
    return makeOkReply();
}

std::string PipeServer::handleGetMidiControlEvents(const std::string& request) {
    (void)request;
    // Each event takes three bytes: status, data1, data2. The drain call receives only a pointer
    // and no size, so this array must keep room for three times kMaxControlEventsPerDrain bytes or
    // the engine could write past its end.
    std::array<std::uint8_t, 3 * Engine::kMaxControlEventsPerDrain> events{};
    const int count = engine.drainMidiControlEvents(events.data());
    JsonWriter writer;
    writer.beginArray();
    // A negative count is turned into 0 before the cast, because -1 as a std::size_t would be a
    // huge loop limit. The result is then an empty array. Event i starts at byte 3 * i, so event 2
    // is read from bytes 6, 7 and 8.
    for (std::size_t i = 0; i < static_cast<std::size_t>(count < 0 ? 0 : count); ++i) {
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
