// Hosted effects over the real pipe: the phased add with its path checks and load progress,
// other commands served while a module loads, the removal that saves the outgoing state
// first, and the editor windows of a hosted effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chain_pipe_fixture.h"
#include "engine/hosting/editors/editor.h"
#include "tests/support/fake_plugins.h"
#include "tests/support/test_clap_module.h"
#include "engine/hosting/hosts/juce_host.h"
#include "handler_test_support.h"

namespace kova::test {
namespace {

// Sends addExternalPlugin, removal and editor commands to a running engine and compares the JSON
// replies, the chain's slots and the load record with exact text. SetUp starts the engine, then
// registers three fake VST3 classes (one loads, one fails on creation, one fails to prepare) and
// two CLAP modules whose control blocks steer creation and state saving. A test adds an effect by
// path, then reads the phase of the load back through getStatus. The concurrent test uses a second
// pipe client, the creation hold and the server's dispatch lock to stop a load at chosen points.
constexpr const char* kEchoPath = "C:\\Plugins\\Echo.VST3";
// The CLAP test modules as JSON string bodies.
constexpr const char* kGatedJson = "C:\\\\Program Files\\\\Common Files\\\\CLAP\\\\Gated.clap";
// Both paths are escaped twice: four backslashes in the source give two in the string, which a
// JSON parser reads as one. They belong inside a request body, unlike kEchoPath, which is a plain
// path.
constexpr const char* kStatelessJson = "C:\\\\Program Files\\\\Common Files\\\\CLAP\\\\Stateless.clap";

class ChainHostedPipeTest : public ChainPipeTest {
protected:
    void SetUp() override {
        ChainPipeTest::SetUp();
        // Cleared before the test registers its own, so that classes and editor calls left by an
        // earlier test cannot count here.
        clearFakePluginClasses();
        editor::resetEditorsForTesting();
        ASSERT_TRUE(JuceHost::instance().start());
        // Two CLAP effects with state; the second cannot capture it.
        gated = std::make_unique<TestClapModule>(world, "Gated");
        stateless = std::make_unique<TestClapModule>(world, "Stateless");
        for (auto* m : {gated.get(), stateless.get()}) {
            ASSERT_TRUE(m->ok());
            m->control().hasState = 1;
        }
        // The id comes back in replies behind a prefix: "gated" is expected as "clap:id:gated".
        std::snprintf(gated->control().classes[0].id, KOVA_TC_ID_CAPACITY, "gated");
        std::snprintf(gated->control().classes[0].name, 64, "Gated");
        std::snprintf(stateless->control().classes[0].id, KOVA_TC_ID_CAPACITY, "stateless");
        // hasState stays 1, so the effect claims state but fails to deliver it, which is the case
        // the removal test needs.
        stateless->control().refuseSave = 1;
        FakePluginClass echo;
        echo.format = "vst3";
        echo.modulePath = kEchoPath;
        echo.classUid = "vst3:uid:0123456789ABCDEF0123456789ABCDEF";
        echo.name = "Echo";
        registerFakePluginClass(echo);
        FakePluginClass missing;
        missing.format = "vst3";
        missing.modulePath = "C:\\Plugins\\Missing.vst3";
        missing.creationFailure = "module could not be opened";
        // A client is expected to receive this text word for word as the error of its add command.
        registerFakePluginClass(missing);
        FakePluginClass broken;
        broken.format = "vst3";
        broken.modulePath = "C:\\Plugins\\Broken.vst3";
        // Unlike Missing, this class can be created and fails one step later, so the two cover
        // different exits of a load.
        broken.failsPrepare = true;
        registerFakePluginClass(broken);
    }
    // The null check covers a SetUp that stopped before the modules were built. The creation hold
    // is lifted before the engine stops, so that no load is left waiting in it; the JUCE host
    // stops only after the base class has destroyed the engine.
    void TearDown() override {
        if (gated) gated->holdCreate(false);
        ChainPipeTest::TearDown();
        JuceHost::instance().stop();
        clearFakePluginClasses();
    }
    std::string status() { return call(R"({"cmd":"getStatus"})"); }
    // The status reply's "loadProgress" object.
    std::string loadProgress() {
        const std::string reply = status();
        const std::size_t from = reply.find("\"loadProgress\":{");
        if (from == std::string::npos) return reply;
        // Offset 15 is the opening brace, since the quoted key and colon take 15 characters. With
        // the closing brace at from + 40 the length is 40 - 14 = 26, which covers both braces. The
        // search ends at the first closing brace, so the object must stay flat.
        return reply.substr(from + 15, reply.find('}', from) - from - 14);
    }
    // Takes the raw JSON members that follow "cmd", without outer braces or a leading comma.
    std::string addExternal(const std::string& members) { return call(R"({"cmd":"addExternalPlugin",)" + members + "}"); }
    std::unique_ptr<TestClapModule> gated;
    std::unique_ptr<TestClapModule> stateless;
};

// Each row breaks one rule, except the first, which lacks format and path as well and so shows
// that the cable is checked before them. The extension may be upper case, as in Echo.VST3, but the
// format name may not.
TEST_F(ChainHostedPipeTest, PathAndRequestRefusalsOpenNoLoadRecord) {
    const std::string before = loadProgress();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"("cable":-2)", errorReply("missing cable index")},
        {R"("cable":0,"path":"C:\\Plugins\\Echo.vst3")", errorReply("missing format")},
        {R"("cable":0,"format":"vst3")", errorReply("missing path")},
        {R"("cable":0,"format":"vst3","path":"C:\\Plugins\\Echo.VST3","instanceId":"a.b")", errorReply("invalid plugin instanceId")},
        {R"("cable":0,"format":"VST3","path":"C:\\Plugins\\Echo.vst3")", errorReply("invalid plugin path (absolute .vst3/.clap/.dll required)")},
        {R"("cable":0,"format":"vst3","path":"Plugins\\Echo.vst3")", errorReply("invalid plugin path (absolute .vst3/.clap/.dll required)")},
        {R"("cable":0,"format":"vst3","path":"C:\\Plugins\\..\\Echo.vst3")", errorReply("invalid plugin path (absolute .vst3/.clap/.dll required)")},
        {R"("cable":0,"format":"vst3","path":"\\\\server\\share\\Echo.vst3")", errorReply("invalid plugin path (absolute .vst3/.clap/.dll required)")},
        {R"("cable":0,"format":"clap","path":"C:\\Plugins\\Echo.dll")", errorReply("invalid plugin path (absolute .vst3/.clap/.dll required)")},
        {R"("cable":12,"format":"vst3","path":"C:\\Plugins\\Echo.VST3")", errorReply("invalid cable index")},
    };
    for (const auto& [members, reply] : rows) EXPECT_EQ(addExternal(members), reply) << members;
    // An unchanged record shows that the refusals came before the load began; an opened one would
    // show a new phase or instance.
    EXPECT_EQ(loadProgress(), before);
    EXPECT_EQ(chain(0).slots.size(), 0u);
}

TEST_F(ChainHostedPipeTest, AnAddedHostedEffectCarriesTheClassThatLoaded) {
    EXPECT_EQ(addExternal(R"("cable":0,"format":"vst3","path":"C:\\Plugins\\Echo.VST3","instanceId":"echo-1")"),
              R"({"ok":true,"data":{"slotId":1,"instanceId":"echo-1","classUid":"vst3:uid:0123456789ABCDEF0123456789ABCDEF"}})");
    EXPECT_NE(loadProgress().find(R"("active":false,)"), std::string::npos);
    EXPECT_NE(loadProgress().find(R"("instanceId":"echo-1","name":"Echo","phase":"complete","progress":1.000,"indeterminate":false)"),
              std::string::npos)
        << loadProgress();
    // No factory presets and no built-in editor refusal for hosted effects.
    const std::string target = R"("cable":0,"slotId":1,"instanceId":"echo-1")";
    EXPECT_EQ(call(R"({"cmd":"listPluginPresets",)" + target + "}"), R"({"ok":true,"data":[]})");
    EXPECT_EQ(call(R"({"cmd":"loadPluginPreset",)" + target + R"(,"presetIndex":0})"), errorReply("preset index out of range"));
    // The stand-in effect has no JUCE instance, so no editor; real editors open in the
    // editor layer's own tests and through the engine program.
    EXPECT_EQ(call(R"({"cmd":"openPluginEditor",)" + target + R"(,"hwnd":"4242","visible":true})"),
              errorReply("plugin has no editor"));
    EXPECT_TRUE(editor::openEditorsForTesting().empty());
    // Closing succeeds although no editor was ever opened.
    EXPECT_EQ(call(R"({"cmd":"closePluginEditor",)" + target + "}"), kOkReply);
    // A hosted effect leaves the graph while disabled: the rebuild drops it and it is released.
    EXPECT_EQ(call(R"({"cmd":"setPluginEnabled",)" + target + R"(,"enabled":false})"), kOkReply);
    // The slot stays in the chain while its plugin is unprepared, so findSlot still finds it. The
    // engine lock keeps the chain steady during the look.
    engine->runUnderEngineLock([&] { EXPECT_FALSE(chain(0).findSlot(1)->plugin->prepared.load()); });
}

TEST_F(ChainHostedPipeTest, FailedLoadsEndTheRecordFailedWithTheHostText) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"C:\\\\Plugins\\\\Missing.vst3", errorReply("module could not be opened")},
        {"C:\\\\Plugins\\\\Broken.vst3", errorReply("plugin failed to prepare")},
    };
    for (const auto& [path, reply] : rows) {
        // The path is already JSON-escaped in the rows, so only its closing quote is added here.
        EXPECT_EQ(addExternal(R"("cable":0,"format":"vst3","path":")" + path + "\""), reply) << path;
        EXPECT_NE(loadProgress().find(R"("phase":"failed","progress":null,"indeterminate":false)"), std::string::npos)
            << loadProgress();
    }
    EXPECT_EQ(chain(0).slots.size(), 0u);
}

TEST_F(ChainHostedPipeTest, WhileAModuleLoadsStatusShowsItsPhaseAndOtherCommandsAreServed) {
    gated->holdCreate(true);
    std::string loadReply;
    // The add blocks its caller until the load ends, so it gets its own thread and pipe client,
    // leaving the fixture's client free for status requests. loadReply is read only after the
    // join; if the pipe cannot be opened it stays empty and the comparison fails.
    std::thread loader([&] {
        platform::PipeClient second;
        platform::DWORD error = 0;
        if (!second.openExisting(kPipeName, 10000, error)) return;
        loadReply = call(second, std::string(R"({"cmd":"addExternalPlugin","cable":0,"format":"clap","path":")") +
                                     kGatedJson + R"(","instanceId":"gated-1"})");
    });
    bool opening = false;
    // Polls for about ten seconds at least (2000 rounds of 5 ms), because the loader thread
    // reaches the hold at its own pace.
    for (int i = 0; i < 2000 && !opening; ++i) {
        opening = loadProgress().find(R"("active":true,)") != std::string::npos &&
                  loadProgress().find(R"("phase":"opening","progress":null,"indeterminate":true)") != std::string::npos;
        if (!opening) platform::Sleep(5);
    }
    // EXPECT rather than ASSERT: returning early would destroy a joinable std::thread, which ends
    // the process.
    EXPECT_TRUE(opening) << loadProgress();
    EXPECT_NE(loadProgress().find(R"("cable":0,"kind":"plugin","instanceId":"gated-1","name":"Gated",)"), std::string::npos);
    // Slot ids count per cable: this effect gets 1 on cable 1, and the gated one later gets 1 on
    // cable 0.
    EXPECT_EQ(call(R"({"cmd":"addPlugin","cable":1,"typeId":"eq","instanceId":"eq-while"})"),
              R"({"ok":true,"data":{"slotId":1,"instanceId":"eq-while"}})");

    // Holding the dispatch lock keeps the load before its commit.
    PipeServer& server = *pipeServerSlot(engine->impl());
    bool activating = false;
    {
        // The lock is taken before creation is released; otherwise the load could commit before a
        // poll sees "activating". Status must be answered without this mutex, since the loop asks
        // while holding it. The inner scope frees it before the join, which would otherwise wait
        // for a load that cannot commit.
        std::lock_guard<std::mutex> hold(server.dispatchMutex);
        gated->holdCreate(false);
        for (int i = 0; i < 2000 && !activating; ++i) {
            activating = loadProgress().find(R"("phase":"activating","progress":0.900,)") != std::string::npos;
            if (!activating) platform::Sleep(5);
        }
    }
    EXPECT_TRUE(activating) << loadProgress();
    loader.join();
    EXPECT_EQ(loadReply, R"({"ok":true,"data":{"slotId":1,"instanceId":"gated-1","classUid":"clap:id:gated"}})");
    EXPECT_NE(loadProgress().find(R"("phase":"complete","progress":1.000,)"), std::string::npos) << loadProgress();
}

TEST_F(ChainHostedPipeTest, RemovalSavesTheOutgoingStateFirst) {
    ASSERT_EQ(addExternal(std::string(R"("cable":0,"format":"clap","path":")") + kStatelessJson + R"(","instanceId":"nostate")"),
              R"({"ok":true,"data":{"slotId":1,"instanceId":"nostate","classUid":"clap:id:stateless"}})");
    ASSERT_EQ(addExternal(std::string(R"("cable":0,"format":"clap","path":")") + kGatedJson + R"(","instanceId":"state")"),
              R"({"ok":true,"data":{"slotId":2,"instanceId":"state","classUid":"clap:id:gated"}})");
    EXPECT_EQ(call(R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"nostate"})"),
              errorReply("could not save outgoing plugin state"));
    // The refused removal leaves both slots in place, so the effect that cannot be saved is still
    // there for the next steps.
    EXPECT_EQ(chain(0).slots.size(), 2u);
    EXPECT_EQ(call(R"({"cmd":"closePluginEditor","cable":0,"slotId":2,"instanceId":"state"})"),
              errorReply("editor closed, but effect state could not be persisted"))
        << "the other effect of the chain cannot be saved";
    testing::internal::CaptureStdout();
    // forceCleanup lets the removal go on after the failed save. The log is captured around this
    // one call to show that it names the cable, the slot and the class.
    EXPECT_EQ(call(R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"nostate","forceCleanup":true})"), kOkReply);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[IPC] forceCleanup: deleting cable 0 slot 1 after state-save failure\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[PluginChain] Cable 0: removed slot id=1 (clap:id:stateless)\n"), std::string::npos) << log;
    // Slot 2 keeps its id after slot 1 is gone, and its state can be saved, so no force is needed.
    EXPECT_EQ(call(R"({"cmd":"removePlugin","cable":0,"slotId":2,"instanceId":"state"})"), kOkReply);
    EXPECT_EQ(chain(0).slots.size(), 0u);
}

TEST_F(ChainHostedPipeTest, TheBuiltInSynthesiserHasNoEditor) {
    ASSERT_TRUE(engine->createMidiChannel(5));
    std::string error;
    auto synth = engine->prepareChannelInstrument("builtin", "", "", &error);
    ASSERT_TRUE(synth) << error;
    // The instrument is prepared first and then moved into the commit, so the test no longer owns
    // it afterwards.
    ASSERT_TRUE(engine->commitChannelInstrument(5, "builtin", "", "", std::move(synth), &error)) << error;
    EXPECT_EQ(call(R"({"cmd":"openInstrumentEditor","cable":5,"hwnd":"99"})"), errorReply("instrument has no editor"));
    EXPECT_EQ(call(R"({"cmd":"closeInstrumentEditor","cable":5})"), kOkReply);
    const std::vector<std::string> calls = editor::editorCallsForTesting();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "closePluginEditor 5 4294967295 destroy"), calls.end());
    // The window 99 comes from the open request, so it was handed on even though the reply was a
    // refusal. The request leaves out "visible", and the recorded call shows it as visible.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setEditorHost 99 visible"), calls.end());
}

}  // namespace
}  // namespace kova::test
