// The device commands: the audio and MIDI device lists, the monitor output, and the output
// device of each bus. The lists never offer the product's own endpoints.
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/driver/wasapi_output.h"
#include "engine/hosting/instruments/midi_input.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/engine_log.h"

namespace kova {

using namespace kova::ipc;

namespace {

// The flow is the only thing in which the two audio list commands differ. Both use the same reply
// builder, so their entries keep the same fields.
constexpr std::uint32_t kRenderFlow = 0;
constexpr std::uint32_t kCaptureFlow = 1;

// Ids and names are held as wide text and converted to UTF-8 for the JSON reply. When no device is
// listed the reply is still ok, with an empty array.
std::string deviceListReply(std::uint32_t flow) {
    JsonWriter writer;
    writer.beginArray();
    for (const AudioDeviceEntry& device : listAudioDevices(flow)) {
        writer.beginObject();
        writer.key("id");
        writer.string(wideToUtf8(device.id));
        writer.key("name");
        writer.string(wideToUtf8(device.name));
        writer.key("sampleRate");
        writer.uint64(device.sampleRate);
        writer.key("channels");
        writer.uint64(device.channels);
        writer.key("isDefault");
        writer.boolean(device.isDefault);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

}  // namespace

std::string PipeServer::handleListDevices(const std::string& request) {
    (void)request;
    return deviceListReply(kRenderFlow);
}

std::string PipeServer::handleListInputDevices(const std::string& request) {
    (void)request;
    return deviceListReply(kCaptureFlow);
}

std::string PipeServer::handleSelectDevice(const std::string& request) {
    std::string reply;
    // This read returns just a string, so the test below treats every empty result as a missing
    // id. The bus command uses requestString instead, which reports a failed read separately.
    const std::string deviceId = getRequestString(request, "deviceId");
    if (deviceId.empty()) {
        logNarrow("[IPC] selectDevice: missing deviceId\n");
        makeErrorReply(reply, "missing deviceId");
        return reply;
    }
    const std::u16string wideId = utf8ToWide(deviceId);
    logNarrow("[IPC] selectDevice request from app: %ls\n", wideId.c_str());
    // Read only after a failed switch, and preset so that an engine failure which does not set it
    // counts as not committed.
    Engine::GraphMutationOutcome outcome = Engine::GraphMutationOutcome::NotCommitted;
    const bool switched = engine.selectOutputDevice(wideId, &outcome);
    logNarrow("[IPC] selectDevice result: %s\n", switched ? "OK" : "FAILED");
    // Both failure replies carry the same text. Their kind alone tells the client whether the
    // engine had already taken the change before the graph failed.
    if (!switched) {
        if (outcome == Engine::GraphMutationOutcome::CommittedGraphFailed) {
            makeCommittedGraphFailedReply(reply, "device switch failed");
        } else {
            makeErrorReply(reply, "device switch failed");
        }
        return reply;
    }
    // Read after the switch, so the numbers describe the output now in place. Without an engine
    // implementation or an output they are 0, and the reply is still ok.
    Engine::Impl* impl = engine.impl();
    const std::uint32_t rate = impl != nullptr && impl->output ? impl->output->sampleRate() : 0;
    const std::uint32_t channels = impl != nullptr && impl->output ? impl->output->channels() : 0;
    // The fields stand beside "ok" in one object, as in
    // {"ok":true,"wasapiRate":48000,"wasapiChannels":2}. Joining the text by hand works because
    // only numbers are inserted, and these need no escaping.
    return "{\"ok\":true,\"wasapiRate\":" + std::to_string(rate) + ",\"wasapiChannels\":" + std::to_string(channels) +
           "}";
}

std::string PipeServer::handleSetBusOutputDevice(const std::string& request) {
    std::string reply;
    const std::string busId = getRequestString(request, "busId");
    std::string deviceId;
    if (busId.empty()) {
        makeErrorReply(reply, "missing busId");
        return reply;
    }
    // An empty bus id is refused above, but an empty device id is not tested here and is left to
    // the engine.
    if (!requestString(request, "deviceId", deviceId)) {
        makeErrorReply(reply, "missing or invalid deviceId");
        return reply;
    }
    std::string error;
    // No graph outcome is requested, so this command has one kind of failure reply, with the
    // engine's own text preferred.
    if (!engine.setBusOutputDevice(busId, utf8ToWide(deviceId), &error)) {
        makeErrorReply(reply, error.empty() ? "setBusOutputDevice failed" : error);
        return reply;
    }
    return makeOkReply();
}

std::string PipeServer::handleGetBusOutputs(const std::string& request) {
    (void)request;
    JsonWriter writer;
    writer.beginObject();
    // The reply is one object keyed by bus id, not an array, so a client looks a bus up directly.
    // A bus that the engine does not list has no key at all.
    for (const BusOutputInfo& output : engine.getBusOutputs()) {
        writer.key(busIdForIndex(output.bus));
        writer.string(wideToUtf8(output.deviceId));
    }
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleListMidiDevices(const std::string& request) {
    (void)request;
    JsonWriter writer;
    writer.beginArray();
    // Unlike the audio devices, these names and ids go to the writer without conversion from wide
    // text.
    for (const MidiInputDeviceInfo& device : listMidiInputDevices()) {
        writer.beginObject();
        writer.key("index");
        writer.uint64(device.index);
        writer.key("name");
        writer.string(device.name);
        writer.key("interfaceId");
        writer.string(device.interfaceId);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
