// The "setChannelInstrument" command over the real pipe: its refusals, the already-loaded
// answer, hosted loads with their saved state and the outgoing save, the deferred answer
// of a load kept for the session, and a channel removed while its instrument loads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ipc/tests/ended_render_thread.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/pipe_command_fixture.h"
#include "tests/support/test_clap_module.h"

namespace kova::test {
namespace {

// SetUp creates the MIDI channel here. The refusal rows use cable 3 as one in range that is not a
// MIDI channel, and cable 10 as one past the range.
constexpr unsigned kMidiCable = 4;
// Escaped twice, once for C++ and once for JSON: the request carries C:\\Plugins\\Missing.clap,
// which decodes to the C:\Plugins\Missing.clap that the deferral test hands straight to the
// engine.
constexpr const char* kMissingPath = "C:\\\\Plugins\\\\Missing.clap";

// A Windows path as a JSON string body.
std::string jsonEscapedPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Gives each test a MIDI channel on the built-in instrument and a CLAP module whose control block
// decides what the plugin reports, refuses or holds up. The tests send requests over the pipe and
// then check the engine directly, so a reply that disagrees with the real state is caught.
class SetChannelInstrumentCommand : public PipeCommandTest {
protected:
    void SetUp() override {
        PipeCommandTest::SetUp();
        module = std::make_unique<TestClapModule>(world, "Synth");
        ASSERT_TRUE(module->ok());
        kova_tc_control& c = module->control();
        c.classes[0].instrument = 1;
        // Requests name this class as clap:id:synth-class, so the id here and the one in synth()
        // have to change together.
        std::snprintf(c.classes[0].id, sizeof c.classes[0].id, "synth-class");
        c.hasState = 1;
        synthPath = jsonEscapedPath(module->path());
        ASSERT_TRUE(engine->createMidiChannel(kMidiCable));
    }
    void TearDown() override {
        // A test that stops early may leave creation held. It is released before the base tears
        // down, so that no load is still waiting in it.
        if (module) module->holdCreate(false);
        PipeCommandTest::TearDown();
    }
    // Tells a real load from an answer given without one: the count stays put when the live
    // instrument is simply confirmed.
    int created() const { return static_cast<int>(module->calls(KOVA_TC_CREATE)); }
    // `members` is pasted in as raw JSON after a comma, so it must hold at least one member and no
    // comma at either end.
    static std::string request(const std::string& members, unsigned cable = kMidiCable) {
        return "{\"cmd\":\"setChannelInstrument\",\"cable\":" + std::to_string(cable) + "," + members + "}";
    }
    // `more` is appended as it is, so it has to begin with its own comma.
    std::string synth(const std::string& more = "") const {
        return "\"format\":\"clap\",\"path\":\"" + synthPath + "\",\"classUid\":\"clap:id:synth-class\"" + more;
    }
    // Asks the engine rather than the pipe. The built-in instrument has an empty class, so it
    // reads as "builtin|".
    std::string liveClass() {
        std::string format, path, classUid;
        engine->getChannelInstrument(kMidiCable, &format, &path, &classUid);
        return format + "|" + classUid;
    }

    // Destroyed with the fixture, which is after TearDown has run, so the module outlives the
    // base's teardown.
    std::unique_ptr<TestClapModule> module;
    std::string synthPath;
};

// Compared as whole replies, so an unexpected stateApplyFailed or outgoingStateSaveFailed flag
// fails the test too.
const std::string kSynthLoaded = "{\"ok\":true,\"data\":{\"classUid\":\"clap:id:synth-class\"}}";
const std::string kBuiltinLoaded = "{\"ok\":true,\"data\":{\"classUid\":\"\"}}";

// Rows with two faults pin the order: an empty format on cable 10 is answered with the cable's
// range, not the format. An empty path passes for the built-in instrument but not for vst3, and a
// .clap file is refused under the vst3 format.
TEST_F(SetChannelInstrumentCommand, RefusalsComeInTheirOrder) {
    const struct Row {
        std::string request;
        const char* error;
    } rows[] = {
        {"{\"cmd\":\"setChannelInstrument\",\"format\":\"builtin\",\"path\":\"\"}", "missing cable"},
        {"{\"cmd\":\"setChannelInstrument\",\"cable\":-1,\"format\":\"builtin\",\"path\":\"\"}", "missing cable"},
        {request("\"format\":\"\",\"path\":\"\""), "missing or invalid instrument format"},
        {request("\"format\":\"builtin\""), "missing or invalid instrument path"},
        {request("\"format\":\"builtin\",\"path\":\"\",\"preserveUnavailable\":1"), "invalid preserveUnavailable"},
        {request("\"format\":\"builtin\",\"path\":\"\",\"force\":\"yes\""), "invalid force"},
        {request("\"format\":\"vst3\",\"path\":\"\""), "missing instrument path"},
        {request("\"format\":\"vst3\",\"path\":\"C:\\\\P\\\\S.clap\""),
         "invalid instrument path (absolute .vst3/.clap/.dll required)"},
        {request("\"format\":\"au\",\"path\":\"C:\\\\P\\\\S.component\""),
         "invalid instrument path (absolute .vst3/.clap/.dll required)"},
        {request("\"format\":\"builtin\",\"path\":\"\"", 10), "cable out of range"},
        {request("\"format\":\"\"", 10), "cable out of range"},
        {request("\"format\":\"builtin\",\"path\":\"\"", 3), "not a MIDI channel"},
    };
    for (const Row& row : rows) EXPECT_EQ(call(row.request), errorReply(row.error)) << row.request;
    // No refusal got as far as the plugin or changed what plays.
    EXPECT_EQ(created(), 0);
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, TheLiveInstrumentAnswersAtOnceUnlessForced) {
    // Any path of a built-in request is left out of its identity.
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"whatever\"")), kBuiltinLoaded);
    EXPECT_FALSE(engine->getLoadProgress().active) << "no load record for an instrument already playing";
    // Forcing runs a full load of the same instrument, which leaves the load record that the plain
    // request did not.
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\",\"force\":true")), kBuiltinLoaded);
    EXPECT_EQ(engine->getLoadProgress().phase, "complete");

    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    EXPECT_EQ(liveClass(), "clap|clap:id:synth-class");
    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    // Two identical requests made one instance: the second was answered from the live synth.
    EXPECT_EQ(created(), 1);
}

TEST_F(SetChannelInstrumentCommand, SavedStateAndTheOutgoingSaveAreReported) {
    ASSERT_EQ(call(request(synth())), kSynthLoaded);
    // Replacing the synth saves its state; loading it again applies that state.
    ASSERT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")), kBuiltinLoaded);
    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    ASSERT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")), kBuiltinLoaded);
    // Two loads but one state applied: the first load had nothing saved to apply.
    EXPECT_EQ(module->control().stateLoaded, 1u) << "the saved state was applied";
    // A refused state does not fail the load: the synth goes live and the reply carries a flag.
    // The built-in instrument was put back above so that this request really loads.
    module->control().refuseLoad = 1;
    EXPECT_EQ(call(request(synth())),
              "{\"ok\":true,\"data\":{\"classUid\":\"clap:id:synth-class\",\"stateApplyFailed\":true}}");
    EXPECT_EQ(liveClass(), "clap|clap:id:synth-class");

    // Likewise, an outgoing synth that cannot save does not block its replacement.
    module->control().refuseSave = 1;
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")),
              "{\"ok\":true,\"data\":{\"classUid\":\"\",\"outgoingStateSaveFailed\":true}}");
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, AFailedLoadIsDeferredOnlyWhenAskedTo) {
    std::string engineError;
    // The engine is asked directly for its error text, so the replies below are compared with the
    // real message instead of a copy of it.
    EXPECT_EQ(engine->prepareChannelInstrument("clap", "C:\\Plugins\\Missing.clap", "x", &engineError), nullptr);
    ASSERT_FALSE(engineError.empty());
    const std::string missing =
        std::string("\"format\":\"clap\",\"path\":\"") + kMissingPath + "\",\"classUid\":\"x\"";
    EXPECT_EQ(call(request(missing)), errorReply(engineError.c_str()));
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    EXPECT_EQ(call(request(missing + ",\"preserveUnavailable\":true")),
              "{\"ok\":false,\"error\":\"" + engineError + "\",\"data\":{\"deferred\":true}}");
    std::string format, path, classUid;
    // The deferred load is remembered for the channel while the built-in instrument keeps playing.
    ASSERT_TRUE(engine->getRememberedInstrument(kMidiCable, &format, &path, &classUid));
    EXPECT_EQ(format + "|" + classUid, "clap|x");
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, AChannelRemovedDuringTheLoadRefusesTheCommit) {
    // Set before the loader starts, so the load is sure to stop inside the plugin's creation.
    module->holdCreate(true);
    // The load's call blocks until its reply comes, so it gets a connection of its own.
    auto loader = connect();
    ASSERT_TRUE(loader);
    std::string reply;
    std::thread load([&] { reply = call(request(synth()), loader.get()); });
    // Waits up to 60 s (30000 waits of 2 ms) for the load to reach the plugin.
    for (int i = 0; i < 30000 && created() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(created(), 1);
    EXPECT_EQ(engine->getLoadProgress().phase, "opening");
    ASSERT_TRUE(engine->removeMidiChannel(kMidiCable));
    // Created again under the same number, so checking that cable 4 exists is not enough: the
    // commit has to notice that it is another channel.
    ASSERT_TRUE(engine->createMidiChannel(kMidiCable));
    module->holdCreate(false);
    // The thread writes `reply`, so it is read only after the join.
    load.join();
    EXPECT_EQ(reply, errorReply("MIDI channel was removed or recreated during instrument load"));
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    EXPECT_EQ(liveClass(), "builtin|");
}

// The live instrument asked for again while no graph is published: the graph is rebuilt
// first, and a rebuild that cannot park the render thread asks the client to reconcile.
TEST_F(SetChannelInstrumentCommand, AGraphRecoveryThatCannotStartIsReported) {
    ASSERT_FALSE(engine->impl()->graphReady.load());
    // Has to live through the call. The same request succeeds in the earlier test; here the render
    // thread has ended and cannot be parked.
    EndedRenderThread ended(*engine->impl());
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")),
              "{\"ok\":false,\"error\":\"instrument already loaded, but graph recovery was not entered\","
              "\"reconcileRequired\":true,\"mutationOutcome\":\"graphRecoveryNotCommitted\"}");
    EXPECT_EQ(liveClass(), "builtin|");
}

}  // namespace
}  // namespace kova::test
