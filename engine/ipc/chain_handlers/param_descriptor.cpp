// The one writer of the parameter descriptor object, shared by every command that
// describes a parameter.
#include "engine/ipc/pipe_server.h"

namespace kova {

// The caller passes the value and the rebuild flag instead of leaving them to be read from
// `param`; handleGetPluginParams uses this to hand in a value it loaded atomically. Null texts are
// written as empty strings, so those keys are present in every descriptor. Only enumLabels is
// optional.
void PipeServer::writeParamDescriptor(JsonWriter& writer, const PluginParam& param, float value, bool rebuild) {
    writer.beginObject();
    writer.key("id");
    writer.string(param.id != nullptr ? param.id : "");
    writer.key("name");
    writer.string(param.name != nullptr ? param.name : "");
    writer.key("value");
    writer.number(value, 4, 0.0f);
    writer.key("min");
    writer.number(param.min, 4, 0.0f);
    writer.key("max");
    writer.number(param.max, 4, 0.0f);
    writer.key("default");
    writer.number(param.defaultValue, 4, 0.0f);
    writer.key("unit");
    writer.string(paramUnitText(param.unit));
    writer.key("curve");
    writer.string(paramCurveText(param.curve));
    writer.key("shownAs");
    writer.string(paramShownAsText(param.shownAs));
    writer.key("group");
    writer.string(param.group != nullptr ? param.group : "");
    writer.key("advancedOnly");
    writer.boolean(param.advancedOnly);
    writer.key("stepSize");
    writer.number(param.stepSize, 4, 0.0f);
    writer.key("precision");
    writer.uint64(param.precision);
    writer.key("rebuild");
    writer.boolean(rebuild);
    if (param.enumLabels != nullptr && param.enumCount > 0) {
        writer.key("enumLabels");
        writer.beginArray();
        for (std::uint8_t i = 0; i < param.enumCount; ++i) {
            // A null label still takes its place in the array, so a label's position stays equal
            // to its enum index.
            writer.string(param.enumLabels[i] != nullptr ? param.enumLabels[i] : "");
        }
        writer.out.push_back(']');
        writer.needComma = true;
    }
    writer.out.push_back('}');
    // The brace was appended directly to the output, so the comma before a following descriptor
    // has to be requested by hand.
    writer.needComma = true;
}

}  // namespace kova
