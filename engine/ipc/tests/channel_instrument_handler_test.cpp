// The "setChannelInstrument" command over the real pipe: its refusals, the already-loaded
// answer, hosted loads with their saved state and the outgoing save, the deferred answer
// of a load kept for the session, and a channel removed while its instrument loads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_plugins.h"
#include "engine/ipc/tests/ended_render_thread.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/held_creation.h"
#include "engine/ipc/tests/pipe_command_fixture.h"

namespace kova::test {
namespace {

constexpr unsigned kMidiCable = 4;
constexpr const char* kSynthPath = "C:\\\\Plugins\\\\Synth.clap";  // as a JSON string body
constexpr const char* kMissingPath = "C:\\\\Plugins\\\\Missing.clap";

HeldCreation* gHeldCreation = nullptr;

class ControlledInstrument final : public instruments::IInstrument {
public:
    bool hasStateBlob() const override { return true; }
    bool getState(std::vector<std::uint8_t>& out) const override {
        if (gHeldCreation->saveFails.load()) return false;
        out.assign({7, 8, 9});
        return true;
    }
    bool setState(const std::uint8_t*, std::size_t) override { return !gHeldCreation->applyRefused.load(); }
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {}
    void render(float* out, std::uint32_t frames, const BlockMidiEvent*, std::uint32_t) override {
        std::memset(out, 0, sizeof(float) * frames * 2);
    }
    const char* name() const override { return "Synth"; }
    const char* typeId() const override { return "synth-class"; }
};

class SetChannelInstrumentCommand : public PipeCommandTest {
protected:
    void SetUp() override {
        gHeldCreation = &controls;
        clearFakePluginClasses();
        FakePluginClass synth;
        synth.format = "clap";
        synth.modulePath = "C:\\Plugins\\Synth.clap";
        synth.classUid = "synth-class";
        synth.isInstrument = true;
        synth.makeInstrument = [] {
            gHeldCreation->enterCreation();
            return std::make_unique<ControlledInstrument>();
        };
        registerFakePluginClass(synth);
        PipeCommandTest::SetUp();
        ASSERT_TRUE(engine->createMidiChannel(kMidiCable));
    }
    void TearDown() override {
        controls.release();
        PipeCommandTest::TearDown();
        clearFakePluginClasses();
        gHeldCreation = nullptr;
    }
    static std::string request(const std::string& members, unsigned cable = kMidiCable) {
        return "{\"cmd\":\"setChannelInstrument\",\"cable\":" + std::to_string(cable) + "," + members + "}";
    }
    static std::string synth(const std::string& more = "") {
        return std::string("\"format\":\"clap\",\"path\":\"") + kSynthPath + "\",\"classUid\":\"synth-class\"" + more;
    }
    std::string liveClass() {
        std::string format, path, classUid;
        engine->getChannelInstrument(kMidiCable, &format, &path, &classUid);
        return format + "|" + classUid;
    }

    HeldCreation controls;
};

const std::string kSynthLoaded = "{\"ok\":true,\"data\":{\"classUid\":\"synth-class\"}}";
const std::string kBuiltinLoaded = "{\"ok\":true,\"data\":{\"classUid\":\"\"}}";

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
        {request("\"format\":\"builtin\",\"path\":\"\"", 10), "not a MIDI channel"},
        {request("\"format\":\"builtin\",\"path\":\"\"", 3), "not a MIDI channel"},
    };
    for (const Row& row : rows) EXPECT_EQ(call(row.request), errorReply(row.error)) << row.request;
    EXPECT_EQ(controls.created.load(), 0);
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, TheLiveInstrumentAnswersAtOnceUnlessForced) {
    // Any path of a built-in request is left out of its identity.
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"whatever\"")), kBuiltinLoaded);
    EXPECT_FALSE(engine->getLoadProgress().active) << "no load record for an instrument already playing";
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\",\"force\":true")), kBuiltinLoaded);
    EXPECT_EQ(engine->getLoadProgress().phase, "complete");

    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    EXPECT_EQ(liveClass(), "clap|synth-class");
    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    EXPECT_EQ(controls.created.load(), 1);
}

TEST_F(SetChannelInstrumentCommand, SavedStateAndTheOutgoingSaveAreReported) {
    ASSERT_EQ(call(request(synth())), kSynthLoaded);
    // Replacing the synth saves its state; loading it again applies that state.
    ASSERT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")), kBuiltinLoaded);
    EXPECT_EQ(call(request(synth())), kSynthLoaded);
    ASSERT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")), kBuiltinLoaded);
    controls.applyRefused = true;
    EXPECT_EQ(call(request(synth())), "{\"ok\":true,\"data\":{\"classUid\":\"synth-class\",\"stateApplyFailed\":true}}");
    EXPECT_EQ(liveClass(), "clap|synth-class");

    controls.saveFails = true;
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")),
              "{\"ok\":true,\"data\":{\"classUid\":\"\",\"outgoingStateSaveFailed\":true}}");
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, AFailedLoadIsDeferredOnlyWhenAskedTo) {
    std::string engineError;
    EXPECT_EQ(engine->prepareChannelInstrument("clap", "C:\\Plugins\\Missing.clap", "x", &engineError), nullptr);
    ASSERT_FALSE(engineError.empty());
    const std::string missing =
        std::string("\"format\":\"clap\",\"path\":\"") + kMissingPath + "\",\"classUid\":\"x\"";
    EXPECT_EQ(call(request(missing)), errorReply(engineError.c_str()));
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    EXPECT_EQ(call(request(missing + ",\"preserveUnavailable\":true")),
              "{\"ok\":false,\"error\":\"" + engineError + "\",\"data\":{\"deferred\":true}}");
    std::string format, path, classUid;
    ASSERT_TRUE(engine->getRememberedInstrument(kMidiCable, &format, &path, &classUid));
    EXPECT_EQ(format + "|" + classUid, "clap|x");
    EXPECT_EQ(liveClass(), "builtin|");
}

TEST_F(SetChannelInstrumentCommand, AChannelRemovedDuringTheLoadRefusesTheCommit) {
    controls.hold();
    auto loader = connect();
    ASSERT_TRUE(loader);
    std::string reply;
    std::thread load([&] { reply = call(request(synth()), loader.get()); });
    controls.waitForCreation();
    ASSERT_EQ(controls.created.load(), 1);
    EXPECT_EQ(engine->getLoadProgress().phase, "opening");
    ASSERT_TRUE(engine->removeMidiChannel(kMidiCable));
    ASSERT_TRUE(engine->createMidiChannel(kMidiCable));
    controls.release();
    load.join();
    EXPECT_EQ(reply, errorReply("MIDI channel was removed or recreated during instrument load"));
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    EXPECT_EQ(liveClass(), "builtin|");
}

// The live instrument asked for again while no graph is published: the graph is rebuilt
// first, and a rebuild that cannot park the render thread asks the client to reconcile.
TEST_F(SetChannelInstrumentCommand, AGraphRecoveryThatCannotStartIsReported) {
    ASSERT_FALSE(engine->impl()->graphReady.load());
    EndedRenderThread ended(*engine->impl());
    EXPECT_EQ(call(request("\"format\":\"builtin\",\"path\":\"\"")),
              "{\"ok\":false,\"error\":\"instrument already loaded, but graph recovery was not entered\","
              "\"reconcileRequired\":true,\"mutationOutcome\":\"graphRecoveryNotCommitted\"}");
    EXPECT_EQ(liveClass(), "builtin|");
}

}  // namespace
}  // namespace kova::test
