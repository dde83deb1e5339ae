// The instrument commands of MIDI channels: parameters, presets, meters and the bulk
// restore of parameter values. The queries read under the engine mutex; the three
// changes reach the instrument under the dispatch lock alone, storing single floats that
// the render thread reads whole.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/chain_handlers/param_value_list.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"

namespace kova {

namespace {

constexpr const char* kMissingCable = "missing cable index";
constexpr const char* kNotMidiChannel = "not a MIDI channel";
// Upper limit on entries handed to the list reader for one bulk restore.
constexpr std::size_t kMaxInstrumentParams = 4096;

// The channel's instrument, or null when the cable is no MIDI channel that has one.
instruments::IInstrument* channelInstrument(Engine& engine, std::int32_t cable) {
    Engine::Impl* impl = engine.impl();
    // Repeats the range test because the cable indexes arrays below. A negative value must be
    // refused before the cast, which would turn -1 into a huge index.
    if (impl == nullptr || cable < 0 || cable >= static_cast<std::int32_t>(kCables)) return nullptr;
    const auto index = static_cast<std::size_t>(cable);
    if (impl->cableKind[index].load() != CableKind::MidiChannel || !impl->instrumentNode[index]) return nullptr;
    // The pointer is borrowed from the node, which keeps ownership. It must not be kept past the
    // lock under which the caller looked it up.
    return impl->instrumentNode[index]->instrument.get();
}

// Runs `read` on the channel's instrument under the engine mutex; false when there is none.
template <class Read>
bool readInstrument(Engine& engine, std::int32_t cable, Read read) {
    Engine::Impl* impl = engine.impl();
    if (impl == nullptr) return false;
    // Taken before the lookup, so finding the instrument and running the whole callback happen
    // under one hold. The mutex is recursive, so a callback that locks it again on this thread
    // does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    instruments::IInstrument* instrument = channelInstrument(engine, cable);
    if (instrument == nullptr) return false;
    read(*instrument);
    return true;
}

// A linear search in which the first match wins. Null is the answer for an unknown id, and callers
// must test for it.
PluginParam* findInstrumentParam(instruments::IInstrument& instrument, std::string_view id) {
    const std::uint32_t count = instrument.numParameters();
    for (std::uint32_t i = 0; i < count; ++i) {
        PluginParam* param = instrument.parameter(i);
        // The null test on the id has to come before the comparison, since comparing a
        // std::string_view with a null char pointer is undefined.
        if (param != nullptr && param->id != nullptr && id == param->id) return param;
    }
    return nullptr;
}

// Null when "cable" names a cable; else the refusal's text.
const char* cableRefusal(const std::string& request, std::int32_t& cable) {
    switch (readCableField(request, cable)) {
        case CableField::Valid: return nullptr;
        case CableField::Missing: return kMissingCable;
        case CableField::OutOfRange: return kCableOutOfRange;
    }
    // Reached only for a value outside the three cases. It gives the function a result on every
    // path.
    return kMissingCable;
}

std::string error(const char* text) {
    std::string reply;
    makeErrorReply(reply, text);
    return reply;
}

}  // namespace

std::string PipeServer::handleGetInstrumentParams(const std::string& request) {
    std::int32_t cable = -1;
    if (const char* refused = cableRefusal(request, cable)) return error(refused);
    JsonWriter writer;
    writer.beginArray();
    // The array is opened before it is known whether an instrument exists. If there is none, the
    // half-written text is discarded with the local writer and only the error is sent.
    const bool found = readInstrument(engine, cable, [&](instruments::IInstrument& instrument) {
        const std::uint32_t count = instrument.numParameters();
        for (std::uint32_t i = 0; i < count; ++i) {
            // The cast selects the const overload of parameter(), which keeps this query from
            // getting hold of a writable parameter.
            const PluginParam* param = static_cast<const instruments::IInstrument&>(instrument).parameter(i);
            // Null slots are left out, so an element's position in the reply need not equal its
            // parameter index. Clients should go by id.
            if (param == nullptr) continue;
            // Tells the client in advance that changing this parameter may need a graph rebuild. A
            // parameter without an id is reported as not needing one.
            const bool rebuild = param->id != nullptr && instrument.isStructuralParameter(param->id);
            writeParamDescriptor(writer, *param, rebuild);
        }
    });
    if (!found) return error(kNotMidiChannel);
    writer.out.push_back(']');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleSetInstrumentParam(const std::string& request) {
    std::int32_t cable = -1;
    // All three fields are read first and refused afterwards in a fixed order: cable, then
    // parameter id, then value. A request with several mistakes gets the text for the first of
    // these.
    const char* cableRefused = cableRefusal(request, cable);
    const std::string paramId = getRequestString(request, "paramId");
    float value = 0.0f;
    const bool haveValue = requestFloat(request, "value", value);
    if (cableRefused != nullptr) return error(cableRefused);
    if (paramId.empty()) return error("missing param");
    if (!haveValue) return error("missing or invalid parameter value");
    instruments::IInstrument* instrument = channelInstrument(engine, cable);
    PluginParam* param = instrument != nullptr ? findInstrumentParam(*instrument, paramId) : nullptr;
    // An unknown id and a cable without an instrument both end up as a null param, which is why
    // one text covers the two cases.
    if (param == nullptr) return error("unknown parameter or not a MIDI channel");
    // Must be read before setClamped overwrites it, since the rebuild decision needs both the old
    // and the new value.
    const float before = param->value;
    param->setClamped(value);
    // Compares stored values, not the requested one. If 1.5 is clamped to 1.0 and the parameter
    // already stood at 1.0, nothing changed and the instrument is not asked about a rebuild.
    const bool rebuild = param->value != before && instrument->needsRebuildForChange(paramId.c_str(), before, param->value);
    // Done before the rebuild, so the new value counts as unsaved even when the rebuild fails and
    // the function returns early.
    engine.markSessionDirty();
    if (rebuild) {
        std::string reply;
        // The mutation is empty because the value is already stored; the call only makes the
        // engine rebuild the graph around it. A failure does not roll the value back, hence "param
        // set" in both error texts.
        switch (engine.applyGraphMutation({})) {
            case Engine::GraphMutationOutcome::NotCommitted:
                return error("param set, but graph rebuild was not committed");
            case Engine::GraphMutationOutcome::CommittedGraphFailed:
                makeCommittedGraphFailedReply(reply, "param set, but graph publication failed");
                return reply;
            case Engine::GraphMutationOutcome::Committed:
                break;
        }
    }
    return makeOkReply();
}

std::string PipeServer::handleListInstrumentPresets(const std::string& request) {
    std::int32_t cable = -1;
    if (const char* refused = cableRefusal(request, cable)) return error(refused);
    std::vector<std::string> names;
    if (!engine.listInstrumentPresets(static_cast<unsigned>(cable), &names)) return error(kNotMidiChannel);
    JsonWriter writer;
    writer.beginArray();
    for (const std::string& name : names) writer.string(name);
    writer.out.push_back(']');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleLoadInstrumentPreset(const std::string& request) {
    std::int32_t cable = -1;
    const char* cableRefused = cableRefusal(request, cable);
    // The fallback of -1 lets one test below refuse both a missing index and a negative one.
    const std::int32_t preset = requestIntOr(request, "presetIndex", -1);
    if (cableRefused != nullptr) return error(cableRefused);
    if (preset < 0) return error("missing presetIndex");
    instruments::IInstrument* instrument = channelInstrument(engine, cable);
    // Evaluated left to right, so loadPreset is reached only with an instrument present and an
    // index below its preset count. With 8 presets, 0..7 pass and 8 is refused. The cast is sound
    // because negatives were turned away above.
    if (instrument == nullptr || static_cast<std::uint32_t>(preset) >= instrument->numPresets() ||
        !instrument->loadPreset(static_cast<std::uint32_t>(preset))) {
        return error("preset load failed");
    }
    // Reached only after a successful load, so a refused preset does not mark the session as
    // changed.
    engine.markSessionDirty();
    return makeOkReply();
}

std::string PipeServer::handleGetInstrumentTelemetry(const std::string& request) {
    std::int32_t cable = -1;
    if (const char* refused = cableRefusal(request, cable)) return error(refused);
    std::vector<InstrumentTelemetryEntry> meters;
    if (!engine.getInstrumentTelemetry(static_cast<unsigned>(cable), &meters)) return error(kNotMidiChannel);
    JsonWriter writer;
    writer.beginObject();
    for (const InstrumentTelemetryEntry& meter : meters) {
        // Each meter becomes one member keyed by its own name, so a channel with no meters yields
        // an empty object and not an error.
        writer.key(meter.name);
        writer.number(meter.value, 4, 0.0f);
    }
    writer.out.push_back('}');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleRestoreInstrumentParams(const std::string& request) {
    std::int32_t cable = -1;
    if (const char* refused = cableRefusal(request, cable)) return error(refused);
    // A repeated plain key makes the reader refuse the object, which then counts as empty.
    const std::vector<JsonMember> members = parseJsonObject(requestRawMember(request, "params", '{', '}'));
    static constexpr ParamListTexts kTexts = {"invalid instrument parameter id", "duplicate instrument parameter id",
                                              "invalid instrument parameter value", "too many instrument parameters"};
    std::vector<ParamValueEntry> entries;
    const char* refusal = nullptr;
    // The whole list is checked before the first value is stored. One bad or duplicate entry
    // therefore refuses the request and leaves the instrument as it was.
    if (!collectParamValues(members, kMaxInstrumentParams, kTexts, entries, refusal)) return error(refusal);
    instruments::IInstrument* instrument = channelInstrument(engine, cable);
    if (instrument == nullptr) return error(kNotMidiChannel);
    std::uint64_t applied = 0;
    std::uint64_t missing = 0;
    for (const ParamValueEntry& entry : entries) {
        PluginParam* param = findInstrumentParam(*instrument, entry.id);
        // An id the instrument does not know is counted and skipped, so the rest of the list still
        // gets applied. Five entries with two unknown ids give applied 3 and missing 2.
        if (param == nullptr) {
            ++missing;
            continue;
        }
        param->setClamped(entry.value);
        ++applied;
    }
    // An empty list, or one in which no id matches, changes nothing and so leaves the session
    // unmarked. The reply is still ok and carries the counts.
    if (applied > 0) engine.markSessionDirty();
    JsonWriter writer;
    writer.beginObject();
    writer.key("applied");
    writer.uint64(applied);
    writer.key("missing");
    writer.uint64(missing);
    writer.out.push_back('}');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
