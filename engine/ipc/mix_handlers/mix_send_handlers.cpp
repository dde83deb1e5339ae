// The monitor bus, a cable's sends and the loudness reset. The cable bound is left to the
// engine, but a cable it ignores is refused here rather than answered as if stored.
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

using namespace kova::ipc;

namespace {

// Shared so that an index refused by cableRefusal and one refused by the engine's setSend get the
// same text.
constexpr const char* kInvalidCableIndex = "invalid cable index";

// "missing cable" when absent or negative, "invalid cable index" past the last cable; null
// when usable.
const char* cableRefusal(CableField field) {
    if (field == CableField::Missing) return "missing cable";
    if (field == CableField::OutOfRange) return kInvalidCableIndex;
    return nullptr;
}

}  // namespace

// Leaves the id to the engine and answers ok whatever it was. The outcome shows in the number,
// read back after the call, which is -1 when there is no engine implementation.
std::string PipeServer::handleSetMonitorBus(const std::string& request) {
    engine.setMonitorBus(getRequestString(request, "busId"));
    Engine::Impl* impl = engine.impl();
    const std::int32_t effective = impl == nullptr ? -1 : impl->effectiveMonitorBus.load(std::memory_order_relaxed);
    JsonWriter writer;
    writer.beginObject();
    writer.key("monitorBus");
    writer.int64(effective);
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleSetSend(const std::string& request) {
    std::string reply;
    std::int32_t cable = -1;
    const CableField cableField = readCableField(request, cable);
    const std::string busId = getRequestString(request, "busId");
    float gainDb = 0.0f;
    bool muted = false;
    bool baseMuted = false;
    // Only a negative index stops here. cableField itself is judged after the other fields, so
    // with a non-negative index an empty busId is reported before an out-of-range cable.
    if (cable < 0) {
        makeErrorReply(reply, "missing cable");
    } else if (busId.empty()) {
        makeErrorReply(reply, "missing busId");
    } else if (!isPipeBusId(busId)) {
        makeErrorReply(reply, "invalid busId");
    } else if (!requestFloat(request, "gainDb", gainDb)) {
        makeErrorReply(reply, "missing or invalid send gainDb");
    } else if (!requestBool(request, "muted", muted)) {
        makeErrorReply(reply, "missing or invalid send muted");
    } else if (!requestBoolOr(request, "baseMuted", muted, baseMuted)) {
        makeErrorReply(reply, "invalid send baseMuted");
    } else if (const char* refusal = cableRefusal(cableField)) {
        makeErrorReply(reply, refusal);
    } else if (!engine.setSend(static_cast<unsigned>(cable), busId, gainDb, muted, baseMuted)) {
        makeErrorReply(reply, kInvalidCableIndex);
    } else {
        reply = makeOkReply();
    }
    return reply;
}

std::string PipeServer::handleClearCableSends(const std::string& request) {
    std::string reply;
    std::int32_t cable = -1;
    const CableField cableField = readCableField(request, cable);
    // Refuses before the cast below, since -1 as unsigned would be a huge index. After this the
    // reply is ok whether or not the cable had sends.
    if (const char* refusal = cableRefusal(cableField)) {
        makeErrorReply(reply, refusal);
        return reply;
    }
    engine.clearCableSends(static_cast<unsigned>(cable));
    return makeOkReply();
}

std::string PipeServer::handleResetLoudness(const std::string& request) {
    (void)request;
    engine.resetLoudness();
    return makeOkReply();
}

}  // namespace kova
