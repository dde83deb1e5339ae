// The mix, cable and loudness handlers: the mix state, the cable list, cable mute, bus gain
// and mute, and the loudness readings.
#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"

namespace kova {

using namespace kova::ipc;

namespace {

constexpr float kSilentLufs = -120.0f;

// Takes everything but the index from the one snapshot the caller fetched, and does not go back to
// the engine while writing.
void writeCableObject(JsonWriter& writer, std::uint32_t cable, const CableMeterSnapshot& m) {
    writer.beginObject();
    writer.key("cable");
    writer.uint64(cable);
    writer.key("active");
    writer.boolean(m.active);
    writer.key("sampleRate");
    writer.uint64(m.sampleRate);
    writer.key("channels");
    writer.uint64(m.channels);
    writer.key("renderXruns");
    writer.uint64(m.renderXruns);
    writer.key("captureXruns");
    writer.uint64(m.captureXruns);
    writer.key("peakL");
    writer.number(m.peakL, 4, 0.0f);
    writer.key("peakR");
    writer.number(m.peakR, 4, 0.0f);
    writer.key("clip");
    writer.boolean(m.clip);
    writer.key("gain");
    writer.number(m.gain, 3, 0.0f);
    writer.key("muted");
    writer.boolean(m.muted);
    writer.key("isMidi");
    writer.boolean(m.isMidi);
    writer.key("midiDevice");
    writer.int64(m.midiDevice);
    writer.key("midiActivity");
    writer.number(m.midiActivity, 3, 0.0f);
    writer.key("isInput");
    writer.boolean(m.isInput);
    writer.key("inputDevice");
    writer.string(wideToUtf8(m.inputDevice));
    // The five cap members are left out for a cable that is not an input, so a client has to look
    // at isInput before expecting them.
    if (m.isInput) {
        writer.key("capUnderrun");
        writer.uint64(m.capUnderrun);
        writer.key("capOverrun");
        writer.uint64(m.capOverrun);
        writer.key("capDropped");
        writer.uint64(m.capDropped);
        writer.key("capFill");
        writer.uint64(m.capFill);
        writer.key("capTrim");
        writer.number(m.capTrim, 6, 0.0f);
    }
    closeContainer(writer, '}');
}

}  // namespace

// Adds members only and opens no object, so the caller must have one open. handleGetLoudness
// relies on this to put "bus" in front of the members for a bus and nothing in front for the
// master.
void PipeServer::writeLoudness(JsonWriter& writer, const LoudnessReading& reading) {
    writer.key("momentary");
    writer.number(reading.momentary, 2, kSilentLufs);
    writer.key("shortTerm");
    writer.number(reading.shortTerm, 2, kSilentLufs);
    writer.key("integrated");
    writer.number(reading.integrated, 2, kSilentLufs);
    writer.key("lra");
    writer.number(reading.loudnessRange, 2, 0.0f);
    writer.key("truePeak");
    writer.number(reading.truePeak, 2, kSilentLufs);
    writer.key("seconds");
    writer.number(reading.seconds, 1, 0.0f);
}

// Copies the mix into the reply text while both mutexes are held, so the selected bus, the bus
// records and the sends come from one state. Without an engine implementation it answers an error,
// since there is no mix to list.
std::string PipeServer::handleGetMixState(const std::string& request) {
    (void)request;
    Engine::Impl* impl = engine.impl();
    std::string reply;
    if (impl == nullptr) {
        makeErrorReply(reply, "engine mix state is unavailable");
        return reply;
    }
    JsonWriter writer;
    writer.beginObject();
    {
        // Engine mutex before mix mutex, as every reader of the whole mix takes them.
        std::lock_guard<std::recursive_mutex> engineLock(impl->engineMutex);
        std::lock_guard<std::mutex> mixLock(impl->mixMutex);
        writer.key("monitorBus");
        // The bus that was selected. handleSetMonitorBus answers with effectiveMonitorBus instead,
        // a separate field, so the two numbers need not match.
        writer.int64(impl->selectedMonitorBus);
        writer.key("cables");
        writer.beginArray();
        // Lists each index from 0 to kCables - 1, with or without a source, so position and index
        // agree here, unlike in handleGetCables.
        for (std::uint32_t c = 0; c < kCables; ++c) {
            writer.beginObject();
            writer.key("index");
            writer.uint64(c);
            writer.key("gain");
            // Gain and mute are atomics, and handleSetMute stores the mute without taking the mix
            // mutex, so holding the locks here does not by itself keep the mute still.
            writer.number(impl->cableGain[c].load(std::memory_order_relaxed), 9, 0.0f);
            writer.key("muted");
            writer.boolean(impl->cableMuted[c].load(std::memory_order_relaxed));
            closeContainer(writer, '}');
        }
        closeContainer(writer, ']');
        writer.key("buses");
        writer.beginArray();
        for (const auto& [id, bus] : impl->buses) {
            writer.beginObject();
            writer.key("id");
            writer.string(id);
            writer.key("gain");
            writer.number(bus.gain, 9, 0.0f);
            writer.key("muted");
            writer.boolean(bus.muted);
            writer.key("gainSet");
            writer.boolean(bus.gainSet);
            closeContainer(writer, '}');
        }
        closeContainer(writer, ']');
        writer.key("sends");
        writer.beginArray();
        // Sends are flattened into one list with the cable repeated in each entry: two sends on
        // cable 0 and one on cable 3 give three entries with cable 0, 0 and 3. A cable without
        // sends leaves no entry.
        for (std::uint32_t c = 0; c < kCables; ++c) {
            for (const CableSend& send : impl->cableSends[c]) {
                writer.beginObject();
                writer.key("cable");
                writer.uint64(c);
                writer.key("busId");
                writer.string(send.busId);
                writer.key("gain");
                writer.number(send.gain, 9, 0.0f);
                writer.key("muted");
                writer.boolean(send.muted);
                closeContainer(writer, '}');
            }
        }
        closeContainer(writer, ']');
    }
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleGetCables(const std::string& request) {
    (void)request;
    JsonWriter writer;
    writer.beginArray();
    for (std::uint32_t c = 0; c < kCables; ++c) {
        // Cables without a source are skipped, so with sources on cables 0 and 2 alone the array
        // has two entries and the second carries cable 2. Clients must use that member, not the
        // position.
        if (!engine.cableHasSource(c)) continue;
        writeCableObject(writer, c, engine.getCableMeters(c));
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleSetMute(const std::string& request) {
    std::string reply;
    std::int32_t cable = -1;
    // The result is kept and reported only after mute is checked, so a request with both fields
    // wrong is told about mute.
    const bool cableValid = readCableField(request, cable) == CableField::Valid;
    bool mute = false;
    if (!requestBool(request, "mute", mute)) {
        makeErrorReply(reply, "missing or invalid mute");
        return reply;
    }
    Engine::Impl* impl = engine.impl();
    // The order matters: the source is asked for only once the field is valid, so the initial -1
    // is never cast to a huge unsigned index, and impl is known to be non-null for the store
    // below.
    if (impl == nullptr || !cableValid || !engine.cableHasSource(static_cast<unsigned>(cable))) {
        makeErrorReply(reply, "invalid cable index");
        return reply;
    }
    const auto index = static_cast<unsigned>(cable);
    // Only the log line depends on a change. Repeating the current mute still stores it, marks the
    // session dirty and answers ok.
    if (engine.getCableMeters(index).muted != mute) {
        logNarrow("[IPC] setMute cable %d -> %s (UI %s cable)\n", cable, mute ? "MUTED" : "UNMUTED",
                  mute ? "released" : "claimed");
    }
    impl->cableMuted[index].store(mute, std::memory_order_relaxed);
    engine.markSessionDirty();
    return makeOkReply();
}

std::string PipeServer::handleSetBusGain(const std::string& request) {
    std::string reply;
    const std::string busId = getRequestString(request, "busId");
    float gainDb = 0.0f;
    if (busId.empty()) {
        makeErrorReply(reply, "missing busId");
    } else if (!requestFloat(request, "gainDb", gainDb)) {
        makeErrorReply(reply, "missing or invalid gainDb");
    } else if (!isPipeBusId(busId) || !engine.setBusGain(busId, gainDb)) {
        makeErrorReply(reply, "invalid busId");
    } else {
        reply = makeOkReply();
    }
    return reply;
}

// Checks in the same order as handleSetBusGain, so an unreadable muted is reported before a
// malformed bus id.
std::string PipeServer::handleSetBusMute(const std::string& request) {
    std::string reply;
    const std::string busId = getRequestString(request, "busId");
    bool muted = false;
    if (busId.empty()) {
        makeErrorReply(reply, "missing busId");
    } else if (!requestBool(request, "muted", muted)) {
        makeErrorReply(reply, "missing or invalid muted");
    } else if (!isPipeBusId(busId) || !engine.setBusMuted(busId, muted)) {
        makeErrorReply(reply, "invalid busId");
    } else {
        reply = makeOkReply();
    }
    return reply;
}

std::string PipeServer::handleGetLoudness(const std::string& request) {
    (void)request;
    Engine::Impl* impl = engine.impl();
    // Answers ok with an empty master and no buses, where handleGetMixState would answer an error,
    // so a client must accept a master without the loudness members.
    if (impl == nullptr) return makeOkDataReply("{\"master\":{},\"buses\":[]}");
    JsonWriter writer;
    writer.beginObject();
    writer.key("master");
    writer.beginObject();
    writeLoudness(writer, impl->masterLoudness.read());
    closeContainer(writer, '}');
    writer.key("buses");
    writer.beginArray();
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        // Every poll keeps the bus meters fed for a while; a client that stops polling
        // lets them stop by themselves.
        impl->busLoudnessRequestTick[b].store(platform::GetTickCount64(), std::memory_order_relaxed);
        const LoudnessReading reading = impl->busLoudness[b].read();
        // Checked after the tick and the read, so a bus not in use is still marked as polled and
        // merely left out of the reply.
        if (!impl->busInUse[b].load(std::memory_order_relaxed)) continue;
        writer.beginObject();
        writer.key("bus");
        // The bus number, not the "bus-" text id that handleSetBusGain and handleSetBusMute take.
        writer.uint64(b);
        writeLoudness(writer, reading);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
