// The instrument commands over the pipe, on MIDI channels whose instrument the test makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hosting/instruments/instrument_source_node.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/pipe_command_fixture.h"

namespace kova::test {
namespace {

// The null in the middle is deliberate: a label may be absent, and the parameter query has to
// write it as an empty string, so that "Saw" keeps position 2, the value it stands for.
const char* const kLabels[] = {"Sine", nullptr, "Saw"};

// Three parameters (one structural), two presets and three meters, one of them NaN.
class TestInstrument final : public instruments::IInstrument {
public:
    // The first two records spell out each argument, while "voices" stops after its default and
    // leaves the rest to PluginParam. The query test pins what that gives: a linear curve, a knob,
    // no group and precision 2, where the other two report the precision 0 passed here.
    TestInstrument() {
        params[0] = PluginParam("cutoff", "Cutoff", 20.0f, 20000.0f, 1000.0f, ParamUnit::Hz, ParamCurve::Log,
                                ParamShownAs::Knob, false, "Filter", 0.0f, 0, nullptr, 0);
        params[1] = PluginParam("wave", "Wave", 0.0f, 2.0f, 0.0f, ParamUnit::None, ParamCurve::Stepped,
                                ParamShownAs::Select, true, "", 1.0f, 0, kLabels, 3);
        params[2] = PluginParam("voices", "Voices", 1.0f, 16.0f, 8.0f);
    }
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {}
    // Writes silence. The buffer must hold two floats for each frame, so 256 frames clear 512
    // floats.
    void render(float* out, std::uint32_t frames, const BlockMidiEvent*, std::uint32_t) override {
        std::memset(out, 0, sizeof(float) * frames * 2);
    }
    const char* name() const override { return "Test"; }
    const char* typeId() const override { return ""; }
    std::uint32_t numParameters() const override { return 4; }  // index 3 is an absent record
    // Index 3 lies below the count of 4 and still gives null, so whoever walks the count has to
    // test the pointer. The parameter query expects three records and nothing in place of the
    // fourth.
    const PluginParam* parameter(std::uint32_t i) const override { return i < 3 ? &params[i] : nullptr; }
    PluginParam* parameter(std::uint32_t i) override { return i < 3 ? &params[i] : nullptr; }
    bool isStructuralParameter(const char* id) override { return std::strcmp(id, "voices") == 0; }
    // Answers from the id alone and ignores the old and new values. The counter lets a test see
    // whether a command asked at all, which its reply does not tell.
    bool needsRebuildForChange(const char* id, float, float) override {
        ++rebuildQuestions;
        return isStructuralParameter(id);
    }
    std::uint32_t numPresets() const override { return 2; }
    // Preset 1 exists and can be loaded but has no name. The preset list must still hold an entry
    // for it, or the positions would no longer match the indexes that loadPreset takes.
    const char* presetName(std::uint32_t i) const override { return i == 0 ? "Init" : nullptr; }
    // Preset 0 puts the cutoff back to 1000 and preset 1 sets 500, so a load shows in params[0].
    // Index 2 is the first one refused, and it changes nothing.
    bool loadPreset(std::uint32_t i) override {
        if (i >= 2) return false;
        params[0].value = i == 0 ? 1000.0f : 500.0f;
        return true;
    }
    std::uint32_t numMeters() const override { return 4; }
    const char* meterName(std::uint32_t i) const override {
        // Index 1 has an empty name and must be left out of the telemetry, while the name at index
        // 0 comes back at index 3 and both are expected in the reply.
        static const char* const names[] = {"level", "", "cpu", "level"};
        return i < 4 ? names[i] : "";
    }
    // Paired with the names above, the telemetry reads level 0.5, cpu 0 and level 0.25: the NaN at
    // index 2 has to come out as 0.0000, since JSON has no way to write it. The nameless meter
    // also returns 0.25, but that value is not reported.
    float meterValue(std::uint32_t i) const override { return i == 0 ? 0.5f : i == 2 ? std::nanf("") : 0.25f; }

    // Public so that a test can compare what a command stored with what it answered. Tests look
    // here after the reply has arrived, when the command is done.
    PluginParam params[3];
    int rebuildQuestions = 0;
};

// Sets up one cable for each situation the commands tell apart: 3 is a MIDI channel with the
// instrument, 4 a MIDI channel whose node holds none, and 5 an input channel. Cable 0 is left as
// the engine made it and serves as a cable of another kind.
class InstrumentCommands : public PipeCommandTest {
protected:
    void SetUp() override {
        PipeCommandTest::SetUp();
        Engine::Impl& impl = *engine->impl();
        impl.cableKind[3].store(CableKind::MidiChannel);
        auto owned = std::make_unique<TestInstrument>();
        // The raw pointer is taken before the move below hands ownership to the node. It stays
        // valid as long as node 3 keeps this instrument, so a test must not replace that node and
        // go on using it.
        instrument = owned.get();
        impl.instrumentNode[3] = std::make_unique<InstrumentSourceNode>(std::move(owned));
        impl.cableKind[4].store(CableKind::MidiChannel);  // a MIDI channel without an instrument
        impl.instrumentNode[4] = std::make_unique<InstrumentSourceNode>(nullptr);
        impl.cableKind[5].store(CableKind::InputChannel);
    }
    // Sends the requests in order over the fixture's one connection, so a later case sees what an
    // earlier one changed. A mismatch prints its request and the rest still run.
    void expectReplies(const std::vector<std::pair<std::string, std::string>>& cases) {
        for (const auto& [request, reply] : cases) EXPECT_EQ(call(request), reply) << request;
    }
    TestInstrument* instrument = nullptr;
};

TEST_F(InstrumentCommands, RefusalsFollowEachCommandsOrder) {
    const std::string notMidi = errorReply("not a MIDI channel");
    const std::string missingCable = errorReply("missing cable index");
    const std::string outOfRange = errorReply("cable out of range");
    std::vector<std::pair<std::string, std::string>> cases;
    // These four commands share their cable checks. An absent, negative or quoted index counts as
    // missing, 12 is out of range, and 0, 4 and 5 exist but have no instrument to ask.
    for (const char* cmd : {"getInstrumentParams", "listInstrumentPresets", "getInstrumentTelemetry", "restoreInstrumentParams"}) {
        // The object is left open here, so that each case can add its cable member and the closing
        // brace.
        const std::string head = std::string(R"({"cmd":")") + cmd + "\"";
        cases.push_back({head + "}", missingCable});
        cases.push_back({head + R"(,"cable":-1})", missingCable});
        cases.push_back({head + R"(,"cable":"2"})", missingCable});
        cases.push_back({head + R"(,"cable":12})", outOfRange});
        cases.push_back({head + R"(,"cable":0})", notMidi});
        cases.push_back({head + R"(,"cable":4})", notMidi});
        cases.push_back({head + R"(,"cable":5})", notMidi});
    }
    const std::string unknown = errorReply("unknown parameter or not a MIDI channel");
    const std::string badValue = errorReply("missing or invalid parameter value");
    // A request with several faults shows which check comes first: cable 10 without a paramId is
    // answered as out of range, not as a missing param. The value 1e39 is a valid JSON number but
    // beyond a float's range of about 3.4e38. "Cutoff" is the display name, and ids match by exact
    // case. A preset load on cable 4 gets the same text as one with a bad index.
    cases.insert(cases.end(), {
        {R"({"cmd":"setInstrumentParam","paramId":"cutoff","value":1})", missingCable},
        {R"({"cmd":"setInstrumentParam","cable":3,"value":1})", errorReply("missing param")},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":"","value":1})", errorReply("missing param")},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":7,"value":1})", errorReply("missing param")},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":"cutoff"})", badValue},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":"cutoff","value":"0.5"})", badValue},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":"cutoff","value":1e39})", badValue},
        {R"({"cmd":"setInstrumentParam","cable":12,"paramId":"cutoff","value":1})", outOfRange},
        {R"({"cmd":"setInstrumentParam","cable":10})", outOfRange},
        {R"({"cmd":"setInstrumentParam","cable":4,"paramId":"cutoff","value":1})", unknown},
        {R"({"cmd":"setInstrumentParam","cable":3,"paramId":"Cutoff","value":1})", unknown},
        {R"({"cmd":"loadInstrumentPreset","presetIndex":0})", missingCable},
        {R"({"cmd":"loadInstrumentPreset","cable":3})", errorReply("missing presetIndex")},
        {R"({"cmd":"loadInstrumentPreset","cable":3,"presetIndex":-1})", errorReply("missing presetIndex")},
        {R"({"cmd":"loadInstrumentPreset","cable":3,"presetIndex":2})", errorReply("preset load failed")},
        {R"({"cmd":"loadInstrumentPreset","cable":12,"presetIndex":0})", outOfRange},
        {R"({"cmd":"loadInstrumentPreset","cable":4,"presetIndex":0})", errorReply("preset load failed")},
    });
    expectReplies(cases);
    EXPECT_EQ(instrument->params[0].value, 1000.0f) << "nothing refused was stored";
    // A refusal must not mark the session as changed either, so the tick is still 0 after all
    // these requests.
    EXPECT_EQ(engine->impl()->sessionDirtyTick.load(), 0u);
}

TEST_F(InstrumentCommands, QueriesListEveryRecordPresetAndNamedMeter) {
    expectReplies({
        {R"({"cmd":"getInstrumentParams","cable":3})",
         R"({"ok":true,"data":[)"
         R"({"id":"cutoff","name":"Cutoff","value":1000.0000,"min":20.0000,"max":20000.0000,"default":1000.0000,"unit":"Hz",)"
         R"("curve":"log","shownAs":"knob","group":"Filter","advancedOnly":false,"stepSize":0.0000,"precision":0,"rebuild":false},)"
         R"({"id":"wave","name":"Wave","value":0.0000,"min":0.0000,"max":2.0000,"default":0.0000,"unit":"","curve":"stepped",)"
         R"("shownAs":"select","group":"","advancedOnly":true,"stepSize":1.0000,"precision":0,"rebuild":false,)"
         R"("enumLabels":["Sine","","Saw"]},)"
         R"({"id":"voices","name":"Voices","value":8.0000,"min":1.0000,"max":16.0000,"default":8.0000,"unit":"","curve":"linear",)"
         R"("shownAs":"knob","group":"","advancedOnly":false,"stepSize":0.0000,"precision":2,"rebuild":true}]})"},
        {R"({"cmd":"listInstrumentPresets","cable":3})", R"({"ok":true,"data":["Init",""]})"},
        {R"({"cmd":"getInstrumentTelemetry","cable":3})", R"({"ok":true,"data":{"level":0.5000,"cpu":0.0000,"level":0.2500}})"},
    });
}

// Follows one parameter through a change and a repeat: 99999 is clamped to the maximum 20000 and
// asks once about a rebuild, then 20000 again is accepted but leaves the count at 1. Moving voices
// from 8 to 2 raises it to 2.
TEST_F(InstrumentCommands, SetParamClampsMarksTheSessionAndAsksAboutRebuildsOnlyOnChange) {
    expectReplies({{R"({"cmd":"setInstrumentParam","cable":3,"paramId":"cutoff","value":99999})", kOkReply}});
    EXPECT_EQ(instrument->params[0].value, 20000.0f);
    EXPECT_EQ(instrument->rebuildQuestions, 1);
    EXPECT_NE(engine->impl()->sessionDirtyTick.load(), 0u);
    expectReplies({{R"({"cmd":"setInstrumentParam","cable":3,"paramId":"cutoff","value":20000})", kOkReply}});
    EXPECT_EQ(instrument->rebuildQuestions, 1) << "an unchanged value asks nothing";
    expectReplies({{R"({"cmd":"setInstrumentParam","cable":3,"paramId":"voices","value":2})", kOkReply}});
    EXPECT_EQ(instrument->params[2].value, 2.0f);
    EXPECT_EQ(instrument->rebuildQuestions, 2);
    expectReplies({{R"({"cmd":"loadInstrumentPreset","cable":3,"presetIndex":1})", kOkReply}});
    EXPECT_EQ(instrument->params[0].value, 500.0f);
}

TEST_F(InstrumentCommands, RestoreParamsChecksEveryMemberBeforeApplyingAny) {
    const std::string restore = R"({"cmd":"restoreInstrumentParams","cable":3,"params":)";
    const std::string none = R"({"ok":true,"data":{"applied":0,"missing":0}})";
    // A params member that is absent or not an object restores nothing and is still answered ok,
    // and so is one that repeats a plain id. The refusals put the bad member after a good cutoff
    // of 30, which would show up if values were applied while being read. The last case has no
    // instrument on its cable, yet the bad value is reported first.
    expectReplies({
        {restore + "{}}", none},
        {R"({"cmd":"restoreInstrumentParams","cable":3})", none},
        {restore + R"("cutoff"})", none},
        {restore + R"([{"cutoff":1}]})", none},
        {restore + R"({"cutoff":30,"cutoff":40}})", none},
        {restore + R"({"cutoff":30,"b":"x"}})", errorReply("invalid instrument parameter value")},
        {restore + R"({"cutoff":30,"b":true}})", errorReply("invalid instrument parameter value")},
        {restore + R"({"cutoff":30,"b":1e39}})", errorReply("invalid instrument parameter value")},
        {restore + R"({"cutoff":30,"":1}})", errorReply("invalid instrument parameter id")},
        {restore + "{\"cutoff\":30,\"" + std::string(1025, 'k') + "\":1}}", errorReply("invalid instrument parameter id")},
        {restore + "{\"\xC3\xA9\":1,\"\xC3\xA9\":2}}", errorReply("duplicate instrument parameter id")},
        {R"({"cmd":"restoreInstrumentParams","cable":4,"params":{"x":"bad"}})", errorReply("invalid instrument parameter value")},
    });
    EXPECT_EQ(instrument->params[0].value, 1000.0f) << "a refused request applies nothing";
    EXPECT_EQ(engine->impl()->sessionDirtyTick.load(), 0u);

    // Four members, two applied: cutoff and voices. "nope" is unknown, and the escaped key counts
    // as missing although JSON decodes it to "wave".
    expectReplies({{restore + R"({"cutoff":5,"\u0077ave":1,"nope":3,"voices":4}})",
                    R"({"ok":true,"data":{"applied":2,"missing":2}})"}});
    EXPECT_EQ(instrument->params[0].value, 20.0f) << "clamped to min";
    EXPECT_EQ(instrument->params[1].value, 0.0f) << "an escaped key never matches";
    EXPECT_EQ(instrument->params[2].value, 4.0f);
    EXPECT_NE(engine->impl()->sessionDirtyTick.load(), 0u);

    // Builds a request with `count` distinct ids, none of which the instrument has. For 2 the
    // object reads {"p0":1,"p1":1}.
    auto many = [&](int count) {
        std::string body = restore + "{";
        for (int i = 0; i < count; ++i) body += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
        return body + "}}";
    };
    // The limit is on members sent, not on members found: 4096 unknown ids are all counted as
    // missing, and one more refuses the whole request.
    expectReplies({
        {many(4096), R"({"ok":true,"data":{"applied":0,"missing":4096}})"},
        {many(4097), errorReply("too many instrument parameters")},
    });
}

}  // namespace
}  // namespace kova::test
