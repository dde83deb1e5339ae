// The chain, parameter, preset, editor and telemetry commands over the real pipe of a running
// engine: every refusal in its place in the check order, and what the accepted commands do
// to the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "engine/effects/plugin_param.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/editors/editor_host.h"
#include "engine/hosting/hosts/juce_host.h"
#include "handler_test_support.h"

namespace kova::test {
namespace {

// Drives a running engine with literal JSON requests and compares the reply text: whole where it
// is fixed, by prefix or fragment where it holds generated ids or changing numbers. Refusals are
// tables of request and reply, sent one after another to the same engine, so a row that changed
// something would show in the rows after it. Accepted commands are followed by a look at the
// engine's own chain, parameters and atomics, mostly under the engine lock. Most tests begin with
// addThree, and their literals rely on the slot ids and order it sets up on cable 0.
struct PipeReplyRow {
    std::string request;
    std::string reply;
};

class ChainCommandsPipeTest : public ChainPipeTest {
protected:
    // Cable 0: slot 1 "eq-1", slot 2 "lim-1", slot 3 "probe-1".
    void addThree() {
        // The order of the three adds decides the slot ids 1, 2 and 3 that the requests elsewhere
        // spell out, so another effect may only be added after them.
        ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"eq-1"})"),
                  R"({"ok":true,"data":{"slotId":1,"instanceId":"eq-1"}})");
        ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"limiter","instanceId":"lim-1"})"),
                  R"({"ok":true,"data":{"slotId":2,"instanceId":"lim-1"}})");
        ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"test_probe","instanceId":"probe-1"})"),
                  R"({"ok":true,"data":{"slotId":3,"instanceId":"probe-1"}})");
    }
    // The ids are copied out while the lock is held, so the caller can compare the returned list
    // after the lock is gone. The order is that of the chain, first slot first.
    std::vector<std::string> instanceOrder(std::uint32_t cable) {
        std::vector<std::string> ids;
        engine->runUnderEngineLock([&] {
            for (const auto& slot : chain(cable).slots) ids.push_back(slot->instanceId);
        });
        return ids;
    }
    // Reads cable 0 only, and the instance must be in that chain because the slot is used without
    // a check. An unknown parameter id leaves -999, a value no test expects, so a misspelt id
    // fails the comparison instead of passing as 0.
    float paramValue(const char* instanceId, const char* paramId) {
        float value = -999.0f;
        engine->runUnderEngineLock([&] {
            ChainSlot* slot = chain(0).findSlotByInstanceId(instanceId);
            if (PluginParam* p = findPluginParam(*slot->plugin, paramId)) value = p->value;
        });
        return value;
    }
    void expectRows(const std::vector<PipeReplyRow>& rows) {
        // EXPECT lets the remaining rows run after a mismatch, and the request is printed because
        // every row shares this one line of code.
        for (const PipeReplyRow& row : rows) EXPECT_EQ(call(row.request), row.reply) << row.request;
    }
};

// Builds a params array with distinct ids, so a large batch cannot be refused for a duplicate.
// batchOf(2) gives [{"paramId":"p0","value":0},{"paramId":"p1","value":0}], and batchOf(0) gives
// an empty array.
std::string batchOf(std::size_t count) {
    std::string params = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) params += ",";
        params += R"({"paramId":"p)" + std::to_string(i) + R"(","value":0})";
    }
    return params + "]";
}

// Several rows carry two faults at once, and the expected reply shows which check comes first.
// With three slots in the chain, an insert may name positions 0 to 3 and a move only 0 to 2, which
// is why 4 is the refused insert and 3 the refused move.
TEST_F(ChainCommandsPipeTest, RefusalsOfTheChainListAddAndEditCommands) {
    addThree();
    // The letter itself is allowed in an instance id, so the row that uses this string is refused
    // for its length of 65 alone.
    const std::string longId(65, 'a');
    // Both ids name the same existing slot, so a row built on this fragment gets past the target
    // check and fails on the member added after it. The fragment has no outer commas or braces;
    // each row supplies them.
    const std::string target = R"("cable":0,"slotId":2,"instanceId":"lim-1")";
    expectRows({
        {R"({"cmd":"getPluginChain","cable":-1})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginChain","cable":"3"})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginChain"})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginChain","cable":10})", errorReply("invalid cable index")},
        // A repeated member reads as missing; the command and the other members still read.
        {R"({"cmd":"getPluginChain","cable":3,"cable":3})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginChain","cable":3,"c\u0061ble":3})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginChain","cable":4,"x":1,"x":2})", R"({"ok":true,"data":{"cable":4,"slots":[]}})"},
        {R"({"cmd":"addPlugin","cable":0,"typeId":"eq","typeId":"eq"})", errorReply("missing typeId")},
        {R"({"cmd":"movePlugin",)" + target + R"(,"position":0,"position":0})", errorReply("missing or invalid plugin position")},
        {R"({"cmd":"addPlugin","typeId":"eq"})", errorReply("missing cable index")},
        {R"({"cmd":"addPlugin","cable":0})", errorReply("missing typeId")},
        {R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":")" + longId + "\"}", errorReply("invalid plugin instanceId")},
        // The id is checked before the cable.
        {R"({"cmd":"addPlugin","cable":12,"typeId":"eq","instanceId":"a.b"})", errorReply("invalid plugin instanceId")},
        {R"({"cmd":"addPlugin","cable":10,"typeId":"eq"})", errorReply("invalid cable index")},
        {R"({"cmd":"addPlugin","cable":0,"typeId":"nope"})", errorReply("failed to create plugin")},
        {R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"eq-1"})", errorReply("failed to create plugin")},
        {R"({"cmd":"insertPlugin","typeId":"eq","position":0})", errorReply("missing cable index")},
        {R"({"cmd":"insertPlugin","cable":0,"position":0})", errorReply("missing typeId")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq","instanceId":"x y","position":0})", errorReply("invalid plugin instanceId")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq"})", errorReply("missing or invalid plugin position")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq","position":"1"})", errorReply("missing or invalid plugin position")},
        {R"({"cmd":"insertPlugin","cable":10,"typeId":"eq","position":0})", errorReply("invalid cable index")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq","position":-1})", errorReply("plugin position out of range")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq","position":4})", errorReply("plugin position out of range")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"nope","position":0})", errorReply("failed to create plugin")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"eq","position":0,"instanceId":"lim-1"})", errorReply("failed to create plugin")},
        {R"({"cmd":"movePlugin","slotId":2,"instanceId":"lim-1","position":0})", errorReply("missing cable index")},
        {R"({"cmd":"movePlugin","cable":0,"slotId":0,"instanceId":"lim-1","position":0})", errorReply("missing slotId")},
        {R"({"cmd":"movePlugin","cable":0,"slotId":2,"position":0})", errorReply("missing plugin instanceId")},
        {R"({"cmd":"movePlugin","cable":0,"slotId":2,"instanceId":"lim.1","position":0})", errorReply("invalid plugin instanceId")},
        {R"({"cmd":"movePlugin",)" + target + "}", errorReply("missing or invalid plugin position")},
        {R"({"cmd":"movePlugin","cable":10,"slotId":2,"instanceId":"lim-1","position":0})", errorReply("invalid cable index")},
        {R"({"cmd":"movePlugin",)" + target + R"(,"position":3})", errorReply("plugin position out of range")},
        {R"({"cmd":"movePlugin","cable":0,"slotId":2,"instanceId":"eq-1","position":0})", errorReply("plugin target mismatch")},
        {R"({"cmd":"setPluginEnabled",)" + target + R"(,"enabled":"true"})", errorReply("missing or invalid enabled")},
        {R"({"cmd":"setPluginEnabled",)" + target + "}", errorReply("missing or invalid enabled")},
        {R"({"cmd":"setPluginEnabled","cable":10,"slotId":2,"instanceId":"lim-1","enabled":false})", errorReply("invalid cable index")},
        {R"({"cmd":"setPluginEnabled","cable":0,"slotId":9,"instanceId":"lim-1","enabled":false})", errorReply("plugin target mismatch")},
        {R"({"cmd":"removePlugin","cable":0,"slotId":-4,"instanceId":"lim-1"})", errorReply("missing slotId")},
        {R"({"cmd":"removePlugin",)" + target + R"(,"forceCleanup":1})", errorReply("invalid forceCleanup")},
        {R"({"cmd":"removePlugin","cable":10,"slotId":2,"instanceId":"lim-1"})", errorReply("invalid cable index")},
        {R"({"cmd":"removePlugin","cable":0,"slotId":2,"instanceId":"probe-1"})", errorReply("plugin target mismatch")},
    });
    // None of them changed the chain.
    EXPECT_EQ(instanceOrder(0), (std::vector<std::string>{"eq-1", "lim-1", "probe-1"}));
}

// The parameter rows step through the checks in order: the target members, then the value or the
// array's shape and size, then the cable, the slot and the parameter ids. The probe effect stands
// in for one without presets, and the eq for one without an editor.
TEST_F(ChainCommandsPipeTest, RefusalsOfTheParameterPresetEditorAndTelemetryCommands) {
    addThree();
    // This pair and the probe's below are correct targets. The mismatch rows write their ids out
    // by hand, since they need a slot id from one effect and an instance id from another.
    const std::string eq = R"("cable":0,"slotId":1,"instanceId":"eq-1")";
    const std::string probe = R"("cable":0,"slotId":3,"instanceId":"probe-1")";
    const std::string longId(65, 'b');
    // 1e39 is a valid JSON number but lies beyond the largest float, about 3.4e38, so it is
    // refused and not clamped. The batch of 257 holds only unknown ids and still gets the size
    // reply, so the count is checked before the ids are looked up. Closing an editor that was
    // never opened is accepted, for a plug-in and for an instrument alike.
    std::vector<PipeReplyRow> rows = {
        {R"({"cmd":"getPluginParams","slotId":1,"instanceId":"eq-1"})", errorReply("missing cable index")},
        {R"({"cmd":"getPluginParams","cable":10,"slotId":1,"instanceId":"eq-1"})", errorReply("invalid cable index")},
        {R"({"cmd":"getPluginParams","cable":0,"slotId":1,"instanceId":"lim-1"})", errorReply("plugin target mismatch")},
        {R"({"cmd":"setPluginParam",)" + eq + R"(,"value":1})", errorReply("missing param")},
        {R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"band3.gain"})", errorReply("missing or invalid parameter value")},
        {R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"band3.gain","value":"1"})", errorReply("missing or invalid parameter value")},
        {R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"band3.gain","value":1e39})", errorReply("missing or invalid parameter value")},
        // The value is checked before the cable.
        {R"({"cmd":"setPluginParam","cable":10,"slotId":1,"instanceId":"eq-1","paramId":"x"})", errorReply("missing or invalid parameter value")},
        {R"({"cmd":"setPluginParam","cable":10,"slotId":1,"instanceId":"eq-1","paramId":"x","value":1})", errorReply("invalid cable index")},
        {R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"nope","value":1})", errorReply("unknown parameter")},
        {R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"lim-1","paramId":"band3.gain","value":1})", errorReply("plugin target mismatch")},
        {R"({"cmd":"setPluginParams",)" + eq + "}", errorReply("missing params array")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":{"paramId":"band3.gain","value":1}})", errorReply("missing params array")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[]})", errorReply("empty params array")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":)" + batchOf(257) + "}", errorReply("too many parameters in batch")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"value":1}]})", errorReply("missing param")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"paramId":7,"value":1}]})", errorReply("missing param")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"paramId":")" + std::string(1025, 'p') + R"(","value":1}]})", errorReply("invalid parameter id")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"paramId":"band3.gain","value":"2"}]})", errorReply("missing or invalid parameter value")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"paramId":"band3.gain","value":1},{"paramId":"band3.gain","value":2}]})", errorReply("duplicate parameter id")},
        {R"({"cmd":"setPluginParams",)" + eq + R"(,"params":[{"paramId":"band3.gain","value":6},{"paramId":"band3.q","value":2},{"paramId":"nope","value":1}]})", errorReply("unknown parameter")},
        {R"({"cmd":"setPluginParams","cable":0,"slotId":1,"instanceId":"probe-1","params":[{"paramId":"band3.gain","value":1}]})", errorReply("plugin target mismatch")},
        {R"({"cmd":"listPluginPresets","cable":0,"slotId":3,"instanceId":"eq-1"})", errorReply("plugin target mismatch")},
        {R"({"cmd":"listPluginPresets",)" + probe + "}", R"({"ok":true,"data":[]})"},
        {R"({"cmd":"loadPluginPreset",)" + eq + R"(,"presetIndex":-1})", errorReply("missing presetIndex")},
        {R"({"cmd":"loadPluginPreset",)" + eq + "}", errorReply("missing presetIndex")},
        {R"({"cmd":"loadPluginPreset",)" + eq + R"(,"presetIndex":6})", errorReply("preset index out of range")},
        {R"({"cmd":"loadPluginPreset",)" + probe + R"(,"presetIndex":0})", errorReply("preset index out of range")},
        {R"({"cmd":"openPluginEditor","cable":0,"slotId":1,"instanceId":")" + longId + "\"}", errorReply("invalid plugin instanceId")},
        {R"({"cmd":"openPluginEditor","cable":0,"slotId":1,"instanceId":"eq.1"})", errorReply("invalid plugin instanceId")},
        {R"({"cmd":"openPluginEditor","cable":0,"slotId":0,"instanceId":"eq-1"})", errorReply("missing slotId")},
        {R"({"cmd":"openPluginEditor","cable":0,"slotId":1})", errorReply("missing plugin instanceId")},
        {R"({"cmd":"openPluginEditor","cable":10,"slotId":1,"instanceId":"eq-1"})", errorReply("invalid cable index")},
        {R"({"cmd":"openPluginEditor","cable":0,"slotId":1,"instanceId":"lim-1"})", errorReply("plugin target mismatch")},
        // The engine's start brings the plug-in host up, so a built-in effect is refused for itself.
        {R"({"cmd":"openPluginEditor",)" + eq + "}", errorReply("plugin has no editor")},
        {R"({"cmd":"closePluginEditor","cable":10,"slotId":1,"instanceId":"eq-1"})", errorReply("invalid cable index")},
        {R"({"cmd":"closePluginEditor","cable":0,"slotId":2,"instanceId":"eq-1"})", errorReply("plugin target mismatch")},
        {R"({"cmd":"closePluginEditor",)" + eq + "}", kOkReply},
        {R"({"cmd":"openInstrumentEditor"})", errorReply("missing cable index")},
        {R"({"cmd":"openInstrumentEditor","cable":10})", errorReply("cable out of range")},
        {R"({"cmd":"openInstrumentEditor","cable":0})", errorReply("not a MIDI channel")},
        {R"({"cmd":"closeInstrumentEditor","cable":-1})", errorReply("missing cable index")},
        {R"({"cmd":"closeInstrumentEditor","cable":10})", errorReply("cable out of range")},
        {R"({"cmd":"closeInstrumentEditor","cable":0})", kOkReply},
        {R"({"cmd":"getPluginTelemetry","cable":0,"slotId":0,"instanceId":"eq-1"})", errorReply("missing slotId")},
        {R"({"cmd":"getPluginTelemetry","cable":10,"slotId":1,"instanceId":"eq-1"})", errorReply("invalid cable index")},
        {R"({"cmd":"getPluginTelemetry","cable":0,"slotId":1,"instanceId":"lim-1"})", errorReply("plugin target mismatch")},
        {R"({"cmd":"getPluginTelemetry","cable":0,"slotId":7,"instanceId":"eq-1"})", errorReply("plugin target mismatch")},
    };
    expectRows(rows);
    // The refused batch with the unknown last id left its earlier entries alone.
    EXPECT_FLOAT_EQ(paramValue("eq-1", "band3.gain"), 0.0f);
    // The refused batch asked for a q of 2 ahead of the unknown id. Still finding 0.707 shows that
    // a batch is applied as a whole or not at all.
    EXPECT_FLOAT_EQ(paramValue("eq-1", "band3.q"), 0.707f);
    // With the plug-in host running a built-in effect still has no editor.
    ASSERT_TRUE(JuceHost::instance().start());
    // The same refusal as in the table above, now with the host known to be started, so the reply
    // cannot come from a host that is down.
    EXPECT_EQ(call(R"({"cmd":"openPluginEditor",)" + eq + "}"), errorReply("plugin has no editor"));
    JuceHost::instance().stop();
}

// The expected listing takes its order from the literal id list and its names and categories from
// the built-in table, so a reordered reply fails even if every entry is right.
TEST_F(ChainCommandsPipeTest, ListsTheBuiltInTypesAndReadsAndGrowsChains) {
    std::string expected = "{\"ok\":true,\"data\":[";
    bool first = true;
    for (const char* typeId : {"noise_reduction", "gate", "eq", "filter", "compressor", "limiter", "de_esser"}) {
        if (!PluginRegistry::instance().contains(typeId)) continue;  // an effect whose code has not landed
        const auto& rows = builtinPluginTypes();
        for (const BuiltinPluginType& row : rows) {
            // One side is made a std::string so that the text is compared; two char pointers would
            // compare addresses.
            if (std::string(row.typeId) != typeId) continue;
            expected += std::string(first ? "" : ",") + "{\"typeId\":\"" + row.typeId + "\",\"name\":\"" +
                        row.displayName + "\",\"category\":\"" + row.category + "\"}";
            // Cleared only once an entry has been written, so a type skipped at the front leaves
            // no leading comma.
            first = false;
        }
    }
    expected += "]}";
    // The extra member is there to show that a member the command does not know is ignored.
    const std::string types = call(R"({"cmd":"listPluginTypes","anything":1})");
    EXPECT_EQ(types, expected);
    // The expected text comes from the same table the engine has, so a wrong name in that table
    // would match itself. This literal pins one entry independently.
    EXPECT_NE(types.find(R"({"typeId":"eq","name":"KOVA EQ-8","category":"EQ"})"), std::string::npos);
    EXPECT_EQ(types.find("voice_changer"), std::string::npos);
    // The probe can be added by its id, as addThree does, yet it must not appear among the types
    // offered to a client.
    EXPECT_EQ(types.find("test_probe"), std::string::npos);

    EXPECT_EQ(call(R"({"cmd":"getPluginChain","cable":4})"), R"({"ok":true,"data":{"cable":4,"slots":[]}})");
    // Without an id the chain makes one.
    const std::string added = call(R"({"cmd":"addPlugin","cable":4,"typeId":"gate"})");
    // rfind with a start of 0 can match only at the very beginning, so a result of 0 means the
    // reply starts with this text. The same idiom is used for the other prefix checks.
    ASSERT_EQ(added.rfind(R"({"ok":true,"data":{"slotId":1,"instanceId":"pi-)", 0), 0u) << added;
    // The generated id is random to the test, so only its length is checked: the reply must be 32
    // characters longer than the same reply with a bare "pi-".
    EXPECT_EQ(added.size(), std::string(R"({"ok":true,"data":{"slotId":1,"instanceId":"pi-"}})").size() + 32);
    const std::string chainReply = call(R"({"cmd":"getPluginChain","cable":4})");
    // The command adds nothing to the chain's own JSON but the ok wrapper, so a change in toJson
    // reaches clients directly.
    EXPECT_EQ(chainReply, "{\"ok\":true,\"data\":" + chain(4).toJson() + "}");
    EXPECT_NE(chainReply.find(R"("typeId":"gate","enabled":true)"), std::string::npos) << chainReply;

    // Cable 4 has already handed out slot id 1, and addThree still expects 1 to 3 on cable 0: slot
    // ids are counted separately for each chain.
    addThree();
    // Position equal to the slot count appends; 0 puts it first.
    EXPECT_EQ(call(R"({"cmd":"insertPlugin","cable":0,"typeId":"filter","position":3,"instanceId":"f-end"})"),
              R"({"ok":true,"data":{"slotId":4,"instanceId":"f-end"}})");
    // The slot put first gets id 5, because ids follow the order of creation and say nothing about
    // position.
    EXPECT_EQ(call(R"({"cmd":"insertPlugin","cable":0,"typeId":"filter","position":0,"instanceId":"f-top"})"),
              R"({"ok":true,"data":{"slotId":5,"instanceId":"f-top"}})");
    EXPECT_EQ(instanceOrder(0), (std::vector<std::string>{"f-top", "eq-1", "lim-1", "probe-1", "f-end"}));
}

TEST_F(ChainCommandsPipeTest, AHundredSlotsFillAChain) {
    for (int i = 0; i < 100; ++i) {
        // No instanceId is sent: an id already in the chain is refused, so a fixed one would fail
        // on the second pass. Each slot gets a generated id instead.
        const std::string reply = call(R"({"cmd":"addPlugin","cable":2,"typeId":"test_probe"})");
        ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << i << " " << reply;
    }
    EXPECT_EQ(call(R"({"cmd":"addPlugin","cable":2,"typeId":"test_probe"})"), errorReply("failed to create plugin"));
    // Position 0 is in range and the type exists, so the full chain is the only reason left for
    // the refusal. Inserting meets the same limit of 100 as adding.
    EXPECT_EQ(call(R"({"cmd":"insertPlugin","cable":2,"typeId":"test_probe","position":0})"), errorReply("failed to create plugin"));
    EXPECT_EQ(chain(2).slots.size(), 100u);
}

TEST_F(ChainCommandsPipeTest, MovesAndRemovesNameTheSlotByBothIds) {
    addThree();
    // The engine runs inside the test process, so its log goes to the captured output. Capturing
    // starts just before the move to keep the lines from addThree out of it.
    testing::internal::CaptureStdout();
    // The position is the index the slot has after the move. Taking eq-1 out of eq-1, lim-1,
    // probe-1 leaves two slots, and placing it at 2 puts it last.
    EXPECT_EQ(call(R"({"cmd":"movePlugin","cable":0,"slotId":1,"instanceId":"eq-1","position":2})"), kOkReply);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[PluginChain] Cable 0: moved slot id=1 from 0 to 2\n"), std::string::npos) << log;
    EXPECT_EQ(instanceOrder(0), (std::vector<std::string>{"lim-1", "probe-1", "eq-1"}));
    // probe-1 is already at index 1, so this move has nothing to do; it is still accepted and the
    // order stays.
    EXPECT_EQ(call(R"({"cmd":"movePlugin","cable":0,"slotId":3,"instanceId":"probe-1","position":1})"), kOkReply);
    EXPECT_EQ(instanceOrder(0), (std::vector<std::string>{"lim-1", "probe-1", "eq-1"}));

    EXPECT_EQ(call(R"({"cmd":"removePlugin","cable":0,"slotId":2,"instanceId":"lim-1"})"), kOkReply);
    EXPECT_EQ(instanceOrder(0), (std::vector<std::string>{"probe-1", "eq-1"}));
    // The second removal finds no slot 2. A stale request therefore gets a refusal and cannot hit
    // the slot that has moved into that place.
    EXPECT_EQ(call(R"({"cmd":"removePlugin","cable":0,"slotId":2,"instanceId":"lim-1"})"), errorReply("plugin target mismatch"));
    // Slot ids are never reused.
    EXPECT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"limiter","instanceId":"lim-1"})"),
              R"({"ok":true,"data":{"slotId":4,"instanceId":"lim-1"}})");
    // The removal closed the slot's editor for good before it saved the state.
    const std::vector<std::string> calls = editor::editorCallsForTesting();
    // The 2 in the recorded call is the slot id and not the position: lim-1 stood at index 0 when
    // it was removed.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "closePluginEditor 0 2 destroy"), calls.end());
}

TEST_F(ChainCommandsPipeTest, EnablingAnEffectThatStaysInTheGraphNeedsNoRebuild) {
    addThree();
    // The state word changes when the graph is rebuilt, so an equal value after a command means
    // that no rebuild took place.
    const std::uint64_t before = engine->impl()->graphStateWord.load();
    EXPECT_EQ(call(R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"eq-1","enabled":false})"), kOkReply);
    EXPECT_EQ(engine->impl()->graphStateWord.load(), before);
    engine->runUnderEngineLock([&] {
        ChainSlot* slot = chain(0).findSlot(1);
        // The eq stays in the graph and is bypassed instead, so both the slot's flag and the
        // plug-in's atomic have to follow the command.
        EXPECT_FALSE(slot->enabled);
        EXPECT_TRUE(slot->plugin->bypassed.load());
    });
    EXPECT_NE(call(R"({"cmd":"getPluginChain","cable":0})").find(R"("instanceId":"eq-1","typeId":"eq","enabled":false)"),
              std::string::npos);

    // The probe leaves the graph while disabled: a rebuild drops it and it is released.
    EXPECT_EQ(call(R"({"cmd":"setPluginEnabled","cable":0,"slotId":3,"instanceId":"probe-1","enabled":false})"), kOkReply);
    // The earlier value can still serve here, since disabling the eq was just shown to leave the
    // word as it was.
    EXPECT_NE(engine->impl()->graphStateWord.load(), before);
    engine->runUnderEngineLock([&] { EXPECT_FALSE(chain(0).findSlot(3)->plugin->prepared.load()); });
    EXPECT_EQ(call(R"({"cmd":"setPluginEnabled","cable":0,"slotId":3,"instanceId":"probe-1","enabled":true})"), kOkReply);
    engine->runUnderEngineLock([&] {
        // The effect is expected to be prepared again only when the graph is ready. The slot's
        // enabled flag below must be set in either case.
        if (engine->impl()->graphReady.load()) {
            EXPECT_TRUE(chain(0).findSlot(3)->plugin->prepared.load());
        }
        EXPECT_TRUE(chain(0).findSlot(3)->enabled);
    });
}

TEST_F(ChainCommandsPipeTest, ParametersAreClampedAndABatchRebuildsOnce) {
    addThree();
    const std::string eq = R"("cable":0,"slotId":1,"instanceId":"eq-1")";
    // An out-of-range number is accepted and clamped: 99 is stored as 24, the top of the gain
    // range.
    EXPECT_EQ(call(R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"band3.gain","value":99})"), kOkReply);
    EXPECT_FLOAT_EQ(paramValue("eq-1", "band3.gain"), 24.0f);
    // The same value again: no rebuild question, but the session is still marked changed.
    engine->impl()->sessionDirtyTick.store(0);
    // 30 is clamped to 24 as well, which is what the parameter already holds. The tick was set to
    // 0 just before, so any other value afterwards must come from this command.
    EXPECT_EQ(call(R"({"cmd":"setPluginParam",)" + eq + R"(,"paramId":"band3.gain","value":30})"), kOkReply);
    EXPECT_NE(engine->impl()->sessionDirtyTick.load(), 0u);

    const std::string probe = R"("cable":0,"slotId":3,"instanceId":"probe-1")";
    // Not const, but both checks below measure from this one reading: the first expects no change,
    // so it is still the right base for the second.
    std::uint64_t before = engine->impl()->graphStateWord.load();
    EXPECT_EQ(call(R"({"cmd":"setPluginParam",)" + probe + R"(,"paramId":"level","value":0.5})"), kOkReply);
    EXPECT_EQ(engine->impl()->graphStateWord.load(), before) << "a plain parameter rebuilt the graph";
    // shape and size are the probe's parameters that need a rebuild, and level is not. Placing
    // level between them shows that the rebuild question is settled for the batch and not entry by
    // entry.
    EXPECT_EQ(call(R"({"cmd":"setPluginParams",)" + probe +
                   R"(,"params":[{"paramId":"shape","value":3},{"paramId":"level","value":-0.5},{"paramId":"size","value":4}]})"),
              kOkReply);
    // The word moves by 4 for the one rebuild; a separate rebuild for each structural change would
    // move it further.
    EXPECT_EQ(engine->impl()->graphStateWord.load() - before, 4u) << "two structural changes, one rebuild";
    EXPECT_FLOAT_EQ(paramValue("probe-1", "shape"), 3.0f);
    EXPECT_FLOAT_EQ(paramValue("probe-1", "size"), 4.0f);
    EXPECT_FLOAT_EQ(paramValue("probe-1", "level"), -0.5f);

    // The largest batch passes the size check: it fails only on its unknown ids, and changes nothing.
    std::string all = "[";
    // Entry 0 is the real parameter level with the value 0, and the other 255 ids, x1 to x255, do
    // not exist. Level holds -0.5 at this point, so an early write of that first entry would show
    // in the last check.
    for (int i = 0; i < 256; ++i) {
        all += std::string(i == 0 ? "" : ",") + R"({"paramId":")" + (i == 0 ? std::string("level") : "x" + std::to_string(i)) +
               R"(","value":0})";
    }
    all += "]";
    EXPECT_EQ(call(R"({"cmd":"setPluginParams",)" + probe + R"(,"params":)" + all + "}"), errorReply("unknown parameter"));
    EXPECT_FLOAT_EQ(paramValue("probe-1", "level"), -0.5f);
}

TEST_F(ChainCommandsPipeTest, DescriptorsAndPresets) {
    addThree();
    const std::string params = call(R"({"cmd":"getPluginParams","cable":0,"slotId":2,"instanceId":"lim-1"})");
    ASSERT_EQ(params.rfind(R"({"ok":true,"data":[{"id":")", 0), 0u) << params;
    // Only the limiter's lookahead needs a rebuild.
    std::size_t rebuilds = 0;
    // Each search starts one character after the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    for (std::size_t at = params.find("\"rebuild\":true"); at != std::string::npos; at = params.find("\"rebuild\":true", at + 1)) ++rebuilds;
    EXPECT_EQ(rebuilds, 1u) << params;
    const std::size_t lookahead = params.find(R"({"id":"lookahead")");
    ASSERT_NE(lookahead, std::string::npos) << params;
    EXPECT_LT(lookahead, params.find("\"rebuild\":true"));
    // The single rebuild mark lies after the start of the lookahead entry and before the first
    // closing brace that follows, so it belongs to that entry. This works because a descriptor has
    // no nested object.
    EXPECT_GT(params.find('}', lookahead), params.find("\"rebuild\":true"));

    const std::string probe = call(R"({"cmd":"getPluginParams","cable":0,"slotId":3,"instanceId":"probe-1"})");
    // The whole reply is compared, which fixes the order of the members, the four decimals and the
    // fact that empty strings are still written. A new descriptor member has to be added here too.
    EXPECT_EQ(probe,
              R"({"ok":true,"data":[)"
              R"({"id":"shape","name":"Shape","value":0.0000,"min":0.0000,"max":10.0000,"default":0.0000,"unit":"","curve":"linear","shownAs":"knob","group":"","advancedOnly":false,"stepSize":0.0000,"precision":2,"rebuild":true},)"
              R"({"id":"size","name":"Size","value":0.0000,"min":0.0000,"max":10.0000,"default":0.0000,"unit":"","curve":"linear","shownAs":"knob","group":"","advancedOnly":false,"stepSize":0.0000,"precision":2,"rebuild":true},)"
              R"({"id":"level","name":"Level","value":0.0000,"min":-1.0000,"max":1.0000,"default":0.0000,"unit":"","curve":"linear","shownAs":"knob","group":"","advancedOnly":false,"stepSize":0.0000,"precision":2,"rebuild":false}]})");
    const std::string eqParams = call(R"({"cmd":"getPluginParams","cable":0,"slotId":1,"instanceId":"eq-1"})");
    EXPECT_NE(eqParams.find(R"({"id":"band0.type","name":"Type","value":2.0000,)"), std::string::npos) << eqParams;
    EXPECT_NE(eqParams.find(R"("unit":"Hz","curve":"log","shownAs":"knob")"), std::string::npos);
    // Labels come after the rebuild member. The probe's descriptors above end at rebuild, so a
    // parameter without labels has no enumLabels member at all.
    EXPECT_NE(eqParams.find(R"("rebuild":false,"enumLabels":[")"), std::string::npos);

    const std::string presets = call(R"({"cmd":"listPluginPresets","cable":0,"slotId":1,"instanceId":"eq-1"})");
    // The prefix ends with the opening quote of a sixth name. Together with the refusal of index 6
    // in the table of refusals, this makes 0 to 5 the valid preset indexes.
    EXPECT_EQ(presets.rfind(R"({"ok":true,"data":["Brighter","Warmer","Less boomy","Podcast clarity","Less nasal",")", 0), 0u) << presets;
    EXPECT_EQ(call(R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"eq-1","presetIndex":0})"), kOkReply);
    EXPECT_FLOAT_EQ(paramValue("eq-1", "band6.gain"), 3.5f);
    // band0.type was 2 in the listing above, so a preset replaces the band types as well as the
    // gains.
    EXPECT_FLOAT_EQ(paramValue("eq-1", "band0.type"), 0.0f);
}

TEST_F(ChainCommandsPipeTest, EditorHostMembersKeepWhatIsMalformed) {
    // The editor host record is shared state outside the fixture's engine, so the test resets it
    // here and again at the end; otherwise its values could carry over between tests.
    resetEditorHostForTesting();
    struct HostRow {
        std::string members;
        std::uint32_t accent;
        std::string font;
    };
    // The rows build on each other and must stay in this order: every malformed row expects the
    // value left by the last good one. A good colour is six hex digits, with or without the #, and
    // is stored with FF in the top byte, so "445566" becomes 0xFF445566. A bad digit, a seventh
    // digit or a bare number changes nothing. A font name of spaces only is ignored, but " Mono "
    // is kept untrimmed.
    const std::vector<HostRow> rows = {
        {R"("accent":"#112233")", 0xFF112233u, ""},
        {R"("accent":"445566")", 0xFF445566u, ""},
        {R"("accent":"44556G")", 0xFF445566u, ""},
        {R"("accent":"4455667")", 0xFF445566u, ""},
        {R"("accent":445566)", 0xFF445566u, ""},
        {R"("fontFamily":"Inter")", 0xFF445566u, "Inter"},
        {R"("fontFamily":"   ")", 0xFF445566u, "Inter"},
        {R"("fontFamily":" Mono ")", 0xFF445566u, " Mono "},
    };
    for (const HostRow& row : rows) {
        // A malformed member is dropped silently and the command still answers ok, so the record
        // has to be read back to see what was taken.
        EXPECT_EQ(call(R"({"cmd":"setEditorHost",)" + row.members + "}"), kOkReply) << row.members;
        const EditorHostRecord host = editorHostForTesting();
        EXPECT_EQ(host.theme.accent, row.accent) << row.members;
        EXPECT_EQ(host.theme.fontFamily, row.font) << row.members;
    }
    // The window handle travels as a decimal string. 123456789012 does not fit in 32 bits, so a
    // handle cut to that size on the way would fail the check.
    EXPECT_EQ(call(R"({"cmd":"setEditorHost","hwnd":"123456789012","visible":false,"lightScheme":true,"danger":"#ABCDEF"})"), kOkReply);
    EditorHostRecord host = editorHostForTesting();
    EXPECT_EQ(host.ownerWindow, 123456789012u);
    EXPECT_FALSE(host.visible);
    EXPECT_TRUE(host.theme.lightScheme);
    EXPECT_EQ(host.theme.danger, 0xFFABCDEFu);
    // A number is not a handle.
    EXPECT_EQ(call(R"({"cmd":"setEditorHost","hwnd":42})"), kOkReply);
    EXPECT_EQ(editorHostForTesting().ownerWindow, 123456789012u);
    // The editor commands apply only the window members.
    addThree();
    // The open is refused because the eq has no editor, yet the window handle sent with it has
    // already been taken over. The accent in the same request is ignored.
    EXPECT_EQ(call(R"({"cmd":"openPluginEditor","cable":0,"slotId":1,"instanceId":"eq-1","hwnd":"77","accent":"#000001"})"),
              errorReply("plugin has no editor"));
    host = editorHostForTesting();
    EXPECT_EQ(host.ownerWindow, 77u);
    EXPECT_EQ(host.theme.accent, 0xFF445566u);
    resetEditorHostForTesting();
}

TEST_F(ChainCommandsPipeTest, TelemetryReportsThePeaksSinceTheLastRead) {
    addThree();
    ProbeEffect* probe = nullptr;
    // The raw pointer is used after the lock is released. That holds because slot 3 stays in the
    // chain for the rest of the test and the members touched through it are atomics.
    engine->runUnderEngineLock([&] { probe = dynamic_cast<ProbeEffect*>(chain(0).findSlot(3)->plugin.get()); });
    ASSERT_NE(probe, nullptr);
    probe->inPeak.store(0.5f);
    probe->outPeak.store(0.25f);
    probe->grPeak.store(3.0f);
    const std::string first = call(R"({"cmd":"getPluginTelemetry","cable":0,"slotId":3,"instanceId":"probe-1"})");
    // 0.5, 0.25 and 3 are exact in binary, so the printed digits are certain: five decimals for
    // the two peaks and four for grPeak. The prefix stops before the latency, which is checked
    // against the chain further down.
    EXPECT_EQ(first.rfind(R"({"ok":true,"data":{"inPeak":0.50000,"outPeak":0.25000,"grPeak":3.0000,"chainLatency":)", 0), 0u) << first;
    EXPECT_NE(first.find(R"(,"blocks":)"), std::string::npos) << first;
    EXPECT_GT(probe->peakWindowFrames.load(), 0);
    // The first read took the peaks and set them back, so two clients polling the same slot would
    // each see only part of them.
    const std::string second = call(R"({"cmd":"getPluginTelemetry","cable":0,"slotId":3,"instanceId":"probe-1"})");
    // Nothing plays: nothing new was measured.
    EXPECT_EQ(second.rfind(R"({"ok":true,"data":{"inPeak":0.00000,"outPeak":0.00000,"grPeak":0.0000,"chainLatency":)", 0), 0u) << second;
    // The limiter's lookahead is the chain's latency.
    EXPECT_NE(second.find("\"chainLatency\":" + std::to_string(chain(0).totalLatency()) + ","), std::string::npos) << second;
    // Rules out that the comparison above passed merely because both sides were 0.
    EXPECT_GT(chain(0).totalLatency(), 0);
    // A latency beyond what a chain may hold is reported unknown.
    probe->reportedLatency.store(200000);
    // No command comes between the store and this read, so the reply works from the latency the
    // effect reports now. The chain then answers -1 in place of a number.
    const std::string unknown = call(R"({"cmd":"getPluginTelemetry","cable":0,"slotId":3,"instanceId":"probe-1"})");
    probe->reportedLatency.store(0);
    EXPECT_NE(unknown.find(R"("chainLatency":-1,)"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace kova::test
