// "getSessionSnapshot": saves the live session and answers with the manifest as read back
// from the file, so the application's copy is exactly what a restart would restore.
#include <string>

#include "engine/core/engine.h"
#include "engine/ipc/transport/frame_codec.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

using namespace kova::ipc;

namespace {

// Works from the manifest alone, with no access to the live engine, so the cables agree with the
// buses and plug-ins written from the same export. With no cables the member is still there, as an
// empty array.
void writeCables(JsonWriter& writer, const SessionManifest& m) {
    writer.key("cables");
    writer.beginArray();
    for (const SessionManifestCable& c : m.cables) {
        writer.beginObject();
        writer.key("index");
        writer.uint64(c.index);
        writer.key("topology");
        writer.uint64(c.topology);
        writer.key("gain");
        writer.number(c.gain, 9, 0.0f);
        writer.key("muted");
        writer.boolean(c.muted);
        writer.key("midiDevice");
        // Goes through the signed call, unlike index and topology, so a negative number would keep
        // its sign.
        writer.int64(c.midiDevice);
        writer.key("midiDeviceName");
        writer.string(c.midiDeviceName);
        writer.key("midiDeviceInterface");
        writer.string(c.midiDeviceInterface);
        writer.key("midiFilter");
        writer.int64(c.midiFilter);
        writer.key("instrumentFormat");
        writer.string(c.instrumentFormat);
        writer.key("instrumentPath");
        writer.string(c.instrumentPath);
        writer.key("instrumentClassUid");
        writer.string(c.instrumentClassUid);
        writer.key("instrumentEnabled");
        writer.boolean(c.instrumentEnabled);
        writer.key("inputDevice");
        writer.string(c.inputDevice);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
}

// Writes two sibling arrays into the object the caller has open. Sends are not nested in their bus
// or cable: each names both, by busId and cable number, and the reader joins them.
void writeBusesAndSends(JsonWriter& writer, const SessionManifest& m) {
    writer.key("buses");
    writer.beginArray();
    for (const SessionManifestBus& b : m.buses) {
        writer.beginObject();
        writer.key("id");
        writer.string(b.id);
        writer.key("gain");
        writer.number(b.gain, 9, 0.0f);
        writer.key("muted");
        writer.boolean(b.muted);
        writer.key("outputDevice");
        writer.string(b.outputDevice);
        // The gain above is written whether this is true or false, so a reader that cares about
        // the difference has to look at both members.
        writer.key("gainSet");
        writer.boolean(b.gainSet);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    writer.key("sends");
    writer.beginArray();
    for (const SessionManifestSend& s : m.sends) {
        writer.beginObject();
        writer.key("cable");
        writer.uint64(s.cable);
        writer.key("busId");
        writer.string(s.busId);
        writer.key("gain");
        writer.number(s.gain, 9, 0.0f);
        writer.key("muted");
        writer.boolean(s.muted);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
}

// A flat list over all cables. A reader rebuilds the chains from each record's cable and position.
void writePlugins(JsonWriter& writer, const SessionManifest& m) {
    writer.key("plugins");
    writer.beginArray();
    for (const SessionManifestPlugin& p : m.plugins) {
        writer.beginObject();
        writer.key("cable");
        writer.uint64(p.cable);
        writer.key("position");
        writer.uint64(p.position);
        writer.key("instanceId");
        writer.string(p.instanceId);
        writer.key("identity");
        writer.string(p.identity);
        writer.key("format");
        writer.string(p.format);
        writer.key("path");
        writer.string(p.path);
        writer.key("enabled");
        writer.boolean(p.enabled);
        writer.key("params");
        // Ids become member names, the same shape that a restoreChain entry takes for its
        // "params". That parser refuses a repeated id, so ids within one record need to be
        // distinct if the object is to be sent back.
        writer.beginObject();
        for (const SessionManifestParam& param : p.params) {
            writer.key(param.id);
            writer.number(param.value, 9, 0.0f);
        }
        // Ends the params object; the next call ends the plug-in's own object.
        closeContainer(writer, '}');
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
}

}  // namespace

std::string PipeServer::handleGetSessionSnapshot(const std::string& request) {
    (void)request;
    SessionManifest manifest;
    std::string error;
    std::string reply;
    // An export that fails without a text still gets a readable error.
    if (!engine.exportSessionSnapshot(&manifest, &error)) {
        makeErrorReply(reply, error.empty() ? "engine session snapshot is unavailable" : error);
        return reply;
    }
    JsonWriter writer;
    writer.beginObject();
    writer.key("schema");
    writer.uint64(1);
    writer.key("manifestVersion");
    writer.uint64(manifest.version);
    writer.key("monitorBus");
    writer.int64(manifest.monitorBus);
    // The three helpers each start by writing a key, so they must be called while the outer object
    // is open, before the closing call below.
    writeCables(writer, manifest);
    writeBusesAndSends(writer, manifest);
    writePlugins(writer, manifest);
    closeContainer(writer, '}');
    reply = makeOkDataReply(writer.out);
    // Measured after the reply envelope is added, since the envelope counts towards the frame as
    // well. A reply of exactly kMaxFrameBody bytes still passes.
    if (reply.size() > kMaxFrameBody) {
        // Drops the oversized text, so the caller gets a short error in its place and not a frame
        // over the limit.
        reply.clear();
        makeErrorReply(reply, "engine session snapshot exceeds IPC size limit");
    }
    return reply;
}

}  // namespace kova
