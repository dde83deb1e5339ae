// The "restoreChain" command over the real pipe: the new chain's slots and per-entry
// results, placeholders, derived instance ids, the outgoing-state rule with and without
// forceCleanup, the saved state round trip, and a second restore waiting for the first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/effects/plugin_chain.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/fake_plugins.h"
#include "tests/support/test_clap_module.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/held_creation.h"
#include "engine/ipc/tests/pipe_command_fixture.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "kova/platform/files/file_system.h"

namespace kova::test {
namespace {

// The CLAP test modules (in the world's CLAP folder).
constexpr const char* kStatefulClap = "C:\\Program Files\\Common Files\\CLAP\\Stateful.clap";
// Creation in this module can be held back, which lets a test stop a restore halfway.
constexpr const char* kSlowClap = "C:\\Program Files\\Common Files\\CLAP\\Slow.clap";
// The prefix "clap:id:" and the class id that SetUp writes into the module. The two must agree, as
// this text also goes into the state file's name.
constexpr const char* kStatefulType = "clap:id:stateful-class";
// A stand-in VST3 effect whose suspend throws, which no CLAP effect does: the engine's CLAP
// host guards every call it makes into the plug-in.
constexpr const char* kThrowingVst3 = "C:\\Plugins\\Throwing.vst3";

// What the stand-in effect consults.
struct EffectControls : HeldCreation {
    // Makes the effect throw when it is released, which the handler reports as a failed suspend if
    // the slot is disabled.
    std::atomic<bool> releaseThrows{false};
};

// The engine creates the effects and cannot hand them the fixture, so they reach its controls
// through this pointer. They use it without a null check: it must be set before the first effect
// is made and stay set until the last one is gone.
EffectControls* gEffectControls = nullptr;

// An effect with one parameter that passes audio through. Its failures are switched on from
// outside through gEffectControls, so a test can change them while the effect sits in a chain.
class ControlledEffect final : public PluginBase {
public:
    // Keeps the pointer and does not copy the text, so the string must outlive the effect; the
    // fixture passes a literal.
    explicit ControlledEffect(const char* typeId) : typeId_(typeId) {}
    const char* typeId() const override { return typeId_; }
    const char* displayName() const override { return "Controlled"; }
    const char* category() const override { return "Test"; }
    const char* format() const override { return "vst3"; }
    std::uint32_t numParameters() const override { return 1; }
    const PluginParam* parameter(std::uint32_t) const override { return &param_; }
    PluginParam* parameter(std::uint32_t) override { return &param_; }
    bool leavesGraphWhenDisabled() const override { return true; }
    bool hasStateBlob() const override { return true; }
    bool getState(std::vector<std::uint8_t>& out) const override {
        // A failed save leaves out untouched. Otherwise the state is the same three bytes each
        // time.
        if (gEffectControls->saveFails.load()) return false;
        out.assign({1, 2, 3});
        return true;
    }
    // The bytes are not looked at: the control alone decides whether a state is accepted.
    bool setState(const std::uint8_t*, std::size_t) override { return !gEffectControls->applyRefused.load(); }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void releasePlugin() override {
        if (gEffectControls->releaseThrows.load()) throw std::runtime_error("release failed");
    }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        // Takes the size from the output block, so the input must hold at least as many frames and
        // channels in one contiguous run.
        std::memcpy(out.data, in.data, sizeof(float) * out.frames * out.channels);
    }

private:
    const char* typeId_;
    PluginParam param_{"mix", "Mix", 0.0f, 1.0f, 0.5f};
};

// Offers three sources of hosted effects: the Stateful and Slow CLAP modules and the VST3 class
// that can throw. Tests send restores through the pipe and then look at the engine's chain
// directly. Cable 2 is the default for both, so a test that uses another cable must name it in the
// request and in the check.
class RestoreChainCommand : public PipeCommandTest {
protected:
    void SetUp() override {
        registerBuiltinPlugins();
        // Comes before the class is registered, because makeEffect reaches the controls through
        // this pointer.
        gEffectControls = &controls;
        clearFakePluginClasses();
        FakePluginClass throwing;
        throwing.format = "vst3";
        throwing.modulePath = kThrowingVst3;
        throwing.classUid = "throwing-class";
        // Each creation goes through the controls first, so the VST3 class takes part in the count
        // that created() returns.
        throwing.makeEffect = [] {
            gEffectControls->enterCreation(false);
            return std::make_unique<ControlledEffect>("throwing-class");
        };
        registerFakePluginClass(throwing);
        PipeCommandTest::SetUp();
        ASSERT_TRUE(JuceHost::instance().start());
        stateful = std::make_unique<TestClapModule>(world, "Stateful");
        slow = std::make_unique<TestClapModule>(world, "Slow");
        for (auto* m : {stateful.get(), slow.get()}) {
            ASSERT_TRUE(m->ok());
            // Switched on before any instance exists, so the first effect created can already save
            // and load its state.
            m->control().hasState = 1;
        }
        // These ids come back in replies behind "clap:id:". snprintf cuts at the capacity and
        // keeps the terminating zero.
        std::snprintf(stateful->control().classes[0].id, KOVA_TC_ID_CAPACITY, "stateful-class");
        std::snprintf(slow->control().classes[0].id, KOVA_TC_ID_CAPACITY, "slow-class");
    }
    void TearDown() override {
        // A test that ended early may have left a creation held, and the shutdown after it could
        // then wait for that creation. The null check covers a SetUp that stopped before the
        // module was made.
        if (slow) slow->holdCreate(false);
        PipeCommandTest::TearDown();
        JuceHost::instance().stop();
        clearFakePluginClasses();
        // Cleared last, as an effect released during the steps above still reads it.
        gEffectControls = nullptr;
    }
    // CLAP instances created by both modules and the stand-in.
    int created() const {
        // Built-in effects such as gate are not counted, so 0 means that no hosted effect was
        // created.
        return static_cast<int>(stateful->calls(KOVA_TC_CREATE) + slow->calls(KOVA_TC_CREATE)) + controls.created.load();
    }

    // The pointer is used unchecked, so the cable must be a valid one.
    PluginChain& chain(unsigned cable = 2) { return *engine->chainForCable(cable); }
    std::vector<std::string> typeIds(unsigned cable = 2) {
        std::vector<std::string> out;
        // A placeholder answers with the type or path it was asked for, such as "Relative.vst3",
        // which tells it apart from a loaded effect that answers with its class.
        for (const auto& slot : chain(cable).slots) out.push_back(slot->plugin->typeId());
        return out;
    }
    static std::string restore(const std::string& plugins, const std::string& extra = "", unsigned cable = 2) {
        // The extra text goes right behind the cable number and must bring its own leading comma:
        // ",\"forceCleanup\":true" gives "cable":2,"forceCleanup":true. Several entries need
        // commas between them, and no entries give an empty array.
        return "{\"cmd\":\"restoreChain\",\"cable\":" + std::to_string(cable) + extra + ",\"plugins\":[" +
               plugins + "]}";
    }

    EffectControls controls;
    std::unique_ptr<TestClapModule> stateful;
    std::unique_ptr<TestClapModule> slow;
};

// A Windows path as a JSON string body.
std::string jsonEscapedPath(const char* path) {
    // Doubles backslashes and escapes nothing else, which is enough for the paths used here:
    // C:\a.clap becomes C:\\a.clap.
    std::string out;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\') out += '\\';
        out += *c;
    }
    return out;
}

std::string hostedEntry(const char* format, const char* path, const char* instanceId, const char* more = "") {
    // More members go in behind the instance id, so a text in more must start with a comma. The
    // instance id is inserted unescaped.
    return std::string("{\"format\":\"") + format + "\",\"path\":\"" + jsonEscapedPath(path) + "\",\"instanceId\":\"" +
           instanceId + "\"" + more + "}";
}

std::string clapEntry(const char* path, const char* instanceId, const char* more = "") {
    return hostedEntry("clap", path, instanceId, more);
}

// One bad entry does not fail the restore. It keeps its place as a placeholder, uses up a slot id
// and carries its own error, so the five entries give slots 1 to 5 in request order.
TEST_F(RestoreChainCommand, EntriesBecomeSlotsInRequestOrderWithTheirResults) {
    const std::string reply = call(restore(
        "{\"typeId\":\"gate\",\"instanceId\":\"g1\",\"params\":{\"threshold\":-30,\"nosuch\":1}},"
        "{\"typeId\":\"no_such_effect\",\"instanceId\":\"u1\"},"
        "{\"format\":\"vst3\",\"path\":\"Relative.vst3\",\"instanceId\":\"r1\"},"
        "{\"typeId\":\"gate\",\"instanceId\":\"g2\",\"params\":[1,2]}," +
        clapEntry(kStatefulClap, "h1", ",\"enabled\":false")));
    EXPECT_EQ(reply,
              "{\"ok\":true,\"data\":{\"slots\":["
              "{\"slotId\":1,\"instanceId\":\"g1\"},"
              "{\"slotId\":2,\"instanceId\":\"u1\",\"error\":\"failed to create plugin\"},"
              "{\"slotId\":3,\"instanceId\":\"r1\",\"error\":\"invalid plugin path (absolute .vst3/.clap/.dll "
              "required)\"},"
              "{\"slotId\":4,\"instanceId\":\"g2\"},"
              "{\"slotId\":5,\"instanceId\":\"h1\",\"classUid\":\"clap:id:stateful-class\"}]}}");
    ASSERT_EQ(chain().slots.size(), 5u);
    // The known parameter is set to -30, and the unknown "nosuch" is skipped without an error.
    EXPECT_FLOAT_EQ(chain().slots[0]->plugin->parameter(0)->value, -30.0f);
    // Parameters given as an array are ignored, so the effect keeps its default.
    EXPECT_FLOAT_EQ(chain().slots[3]->plugin->parameter(0)->value, chain().slots[3]->plugin->parameter(0)->defaultValue);
    // The two failed entries remain as placeholders that still name what was requested.
    EXPECT_EQ(typeIds()[1], "no_such_effect");
    EXPECT_EQ(typeIds()[2], "Relative.vst3");
    const ChainSlot& disabled = *chain().slots[4];
    // The effect is loaded and reported like the others; being disabled shows in the slot, in its
    // bypass flag and in its suspended state.
    EXPECT_FALSE(disabled.enabled);
    EXPECT_TRUE(disabled.plugin->bypassed.load());
    EXPECT_FALSE(disabled.plugin->prepared.load()) << "a disabled hosted effect is suspended after the swap";

    // A second restore replaces the whole chain; slot ids go on from the old chain's.
    EXPECT_EQ(call(restore("{\"typeId\":\"gate\",\"instanceId\":\"g1\"}")),
              "{\"ok\":true,\"data\":{\"slots\":[{\"slotId\":6,\"instanceId\":\"g1\"}]}}");
    EXPECT_EQ(typeIds(), std::vector<std::string>{"gate"});
}

// An entry without an id gets one made from the request: "legacy-" and 48 more characters, 55 in
// all. Two equal gates still differ from each other, and the same request gives the same ids
// again. That must hold, because a saved state is found by instance id.
TEST_F(RestoreChainCommand, EntriesWithoutInstanceIdsGetTheSameDerivedIdsOnEveryRun) {
    const std::string request = restore("{\"typeId\":\"gate\"},{\"typeId\":\"gate\"}");
    ASSERT_NE(call(request).find("\"ok\":true"), std::string::npos);
    const std::string first = chain().slots[0]->instanceId;
    const std::string second = chain().slots[1]->instanceId;
    EXPECT_EQ(first.rfind("legacy-", 0), 0u);
    EXPECT_EQ(first.size(), 7u + 48u);
    EXPECT_NE(first, second);
    // Positions count from 0, so the second entry has position 1.
    EXPECT_EQ(chain().slots[1]->legacyStatePosition, 1u);
    ASSERT_NE(call(request).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(chain().slots[0]->instanceId, first);
    EXPECT_EQ(chain().slots[1]->instanceId, second);
}

// These faults refuse the whole request before the chain is touched, unlike an effect that fails
// to load and merely becomes a placeholder. A parameter value of the wrong type belongs here, and
// so do a repeated parameter id and a repeated instance id.
TEST_F(RestoreChainCommand, RefusedRequestsLeaveTheChainAlone) {
    ASSERT_NE(call(restore("{\"typeId\":\"gate\",\"instanceId\":\"keep\"}")).find("\"ok\":true"), std::string::npos);
    const struct Row {
        std::string request;
        const char* error;
    } rows[] = {
        {restore("{\"typeId\":\"gate\"}", ",\"forceCleanup\":true"),
         "forceCleanup is valid only for an empty desired chain"},
        {restore("{\"typeId\":\"gate\",\"path\":\"C:\\\\x.vst3\"}"),
         "plugin entry ambiguously mixes typeId and external identity"},
        {restore("{\"typeId\":\"gate\",\"instanceId\":\"a\"},{\"typeId\":\"eq\",\"instanceId\":\"a\"}"),
         "duplicate plugin instanceId in restore chain"},
        {restore("{\"typeId\":\"gate\",\"params\":{\"threshold\":\"-3\"}}"), "invalid plugin parameter value"},
        {restore("{\"typeId\":\"gate\",\"params\":{\"threshold\":1,\"threshold\":2}}"), "duplicate plugin parameter id"},
        {"{\"cmd\":\"restoreChain\",\"cable\":10,\"plugins\":[]}", "invalid cable index"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(call(row.request), errorReply(row.error)) << row.request;
        // Checked after each row, since all rows run against the one chain set up above; a row
        // that changed it would spoil the next.
        ASSERT_EQ(chain().slots.size(), 1u);
        EXPECT_EQ(chain().slots[0]->instanceId, "keep");
    }
    // Neither the refused rows nor the gate before them created a hosted effect.
    EXPECT_EQ(created(), 0);
}

// Replacing a chain saves the outgoing effects' state first. If that fails, the restore stops and
// the old chain stays, as its latest settings would be lost. forceCleanup drops the chain all the
// same, and may be used only with an empty list of plugins.
TEST_F(RestoreChainCommand, AnOutgoingStateThatCannotBeSavedKeepsTheChainUnlessForced) {
    ASSERT_NE(call(restore(clapEntry(kStatefulClap, "h1"))).find("\"ok\":true"), std::string::npos);
    stateful->control().refuseSave = 1;
    const struct Row {
        const char* extra;
        std::string reply;
        std::size_t slotsAfter;
    } rows[] = {
        {"", errorReply("could not save outgoing plugin state"), 1},
        {",\"forceCleanup\":true", "{\"ok\":true,\"data\":{\"slots\":[]}}", 0},
    };
    for (const Row& row : rows) {
        // The row order matters: the second row removes the very chain that the first row had to
        // leave in place.
        EXPECT_EQ(call(restore("", row.extra)), row.reply) << row.extra;
        EXPECT_EQ(chain().slots.size(), row.slotsAfter) << row.extra;
    }
}

// These failures come after the new chain is in place, so the reply is an error, but its outcome
// says that the swap was committed. When saving and suspending both fail, as in the third row, the
// save failure is the one reported.
TEST_F(RestoreChainCommand, AfterTheSwapPersistenceThenSuspendFailuresAreReportedInThatOrder) {
    const struct Row {
        bool saveFails;
        bool releaseThrows;  // the stand-in VST3 effect; otherwise the CLAP effect
        const char* error;
        const char* outcome;
    } rows[] = {
        {true, false, "plugin chain committed, but state persistence failed", "committedPersistenceFailed"},
        {false, true, "plugin chain committed, but a disabled plugin could not suspend cleanly",
         "committedSuspendFailed"},
        {true, true, "plugin chain committed, but state persistence failed", "committedPersistenceFailed"},
    };
    // Each row takes a fresh cable, 3 to 5. On a used one the outgoing effect would refuse its
    // save first, and the restore would stop before the swap.
    unsigned cable = 3;
    for (const Row& row : rows) {
        // Both kinds of effect get the save setting, although a row loads just one of them.
        stateful->control().refuseSave = row.saveFails ? 1 : 0;
        controls.saveFails = row.saveFails;
        controls.releaseThrows = row.releaseThrows;
        // The entries are disabled because a disabled effect is suspended after the swap, and that
        // is where the throwing release is met.
        const std::string entry = row.releaseThrows ? hostedEntry("vst3", kThrowingVst3, "h1", ",\"enabled\":false")
                                                    : clapEntry(kStatefulClap, "h1", ",\"enabled\":false");
        const std::string reply = call(restore(entry, "", cable));
        // Reset once the reply is there, so that a later release of this effect, as when the
        // engine shuts down, does not throw.
        controls.releaseThrows = false;
        EXPECT_NE(reply.find(std::string("\"error\":\"") + row.error + "\""), std::string::npos) << reply;
        EXPECT_NE(reply.find(std::string("\"") + row.outcome + "\""), std::string::npos) << reply;
        EXPECT_EQ(typeIds(cable), std::vector<std::string>{row.releaseThrows ? "throwing-class" : kStatefulType})
            << "the new chain stays in place";
        ++cable;
    }
}

// Three restores of the same entry in a row. The first has no saved state to use, the second loads
// what was saved for h1, and the third finds an effect that refuses it. The slot id rises each
// time, 1 to 3, while the instance id and class, by which the state is found, stay the same.
TEST_F(RestoreChainCommand, TheSavedStateOfTheNewChainIsAppliedOnTheNextRestore) {
    const std::string request = restore(clapEntry(kStatefulClap, "h1"));
    ASSERT_NE(call(request).find("\"ok\":true"), std::string::npos);
    // Restored as saved: no flag.
    EXPECT_EQ(call(request),
              "{\"ok\":true,\"data\":{\"slots\":[{\"slotId\":2,\"instanceId\":\"h1\",\"classUid\":\"clap:id:stateful-"
              "class\"}]}}");
    EXPECT_EQ(stateful->control().stateLoaded, 1u);
    // Refused by the effect: set aside, the effect kept with its defaults.
    stateful->control().refuseLoad = 1;
    // The restore still succeeds: the effect stays loaded with its defaults, and the flag tells
    // the client that its state was not applied.
    EXPECT_EQ(call(request),
              "{\"ok\":true,\"data\":{\"slots\":[{\"slotId\":3,\"instanceId\":\"h1\",\"classUid\":\"clap:id:stateful-"
              "class\",\"stateApplyFailed\":true}]}}");
}

// A saved state that is there but cannot be used: one that cannot be set aside leaves a
// placeholder with the error, one that cannot be read keeps the effect and says so.
TEST_F(RestoreChainCommand, ASavedStateThatCannotBeUsedIsReportedPerEntry) {
    namespace p = kova::platform;
    // The two rows differ in what the open handle permits. In the first, others may read the file
    // but not rename or delete it, so the corrupt state is seen but cannot be moved away. In the
    // second, others may delete it but not open it for reading, so its valid contents stay out of
    // reach.
    const struct Row {
        const char* label;
        bool corrupt;       // the file holds no valid state
        p::DWORD holderShare;  // what another process holding the file lets others do
        std::string slot;
        bool placeholder;
    } rows[] = {
        {"corrupt and cannot be set aside", true, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
         "{\"slotId\":1,\"instanceId\":\"h1\",\"classUid\":\"clap:id:stateful-class\",\"error\":\"persisted plugin "
         "state was present but could not be applied\"}",
         true},
        {"cannot be read", false, p::FILE_SHARE_DELETE,
         "{\"slotId\":1,\"instanceId\":\"h1\",\"classUid\":\"clap:id:stateful-class\",\"stateUnreadable\":true}", false},
    };
    // Each row has its own cable, 3 then 4, and with it its own state file and a chain whose slot
    // ids start at 1.
    unsigned cable = 3;
    for (const Row& row : rows) {
        // Built from cable, instance id and class just as the restore looks it up; a difference in
        // any of them would name another file, and the restore would find no state.
        const std::u16string path = hostedStatePath(chainStateFileName(cable, "h1", kStatefulType));
        if (row.corrupt) {
            // Replaces whatever is there with seven bytes that are no valid state. The handle is
            // opened without sharing and must be closed before the holder opens the file.
            p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS,
                                            p::FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, p::INVALID_HANDLE_VALUE) << row.label;
            p::DWORD written = 0;
            ASSERT_TRUE(p::WriteFile(file, "garbage", 7, &written, nullptr)) << row.label;
            p::CloseHandle(file);
        } else {
            std::string error;
            // A complete, valid state, so that the sharing conflict alone makes this row fail.
            ASSERT_TRUE(writeHostedStateFile(path, kStatefulType, "h1", "saved", &error)) << error;
        }
        // Stays open across the restore: closing it earlier would let the handler move or read the
        // file normally.
        p::HANDLE holder = p::CreateFileW(path.c_str(), p::GENERIC_READ, row.holderShare, nullptr, p::OPEN_EXISTING,
                                          p::FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, p::INVALID_HANDLE_VALUE) << row.label;
        const std::string reply = call(restore(clapEntry(kStatefulClap, "h1"), "", cable));
        p::CloseHandle(holder);
        EXPECT_EQ(reply, "{\"ok\":true,\"data\":{\"slots\":[" + row.slot + "]}}") << row.label;
        ASSERT_EQ(chain(cable).slots.size(), 1u) << row.label;
        // A placeholder reports the module's path as its type, a loaded effect its class, so this
        // shows which of the two is in the slot.
        EXPECT_EQ(typeIds(cable)[0], row.placeholder ? kStatefulClap : kStatefulType) << row.label;
        ++cable;
    }
}

// The first restore is stopped inside the creation of its effect, with the phased-command lock
// held. In that state status must still be answered, and the second restore must wait without
// creating anything.
TEST_F(RestoreChainCommand, ASecondRestoreWaitsForTheFirstWhileStatusIsServed) {
    // Must come before the first request is sent, or its creation could finish before anyone
    // looked.
    slow->holdCreate(true);
    // Each restore needs its own connection, as a connection waits for its reply before it takes
    // the next request. The status call uses a third one.
    auto firstClient = connect();
    auto secondClient = connect();
    ASSERT_TRUE(firstClient && secondClient);
    std::string firstReply;
    std::string secondReply;
    std::thread first([&] { firstReply = call(restore(clapEntry(kSlowClap, "slow1")), firstClient.get()); });
    // A count of 1 shows that the first restore has reached creation and is held there. The loop
    // gives up after 30000 sleeps of 2 ms, about 60 s.
    for (int i = 0; i < 30000 && created() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(created(), 1);
    const std::string status = call("{\"cmd\":\"getStatus\"}");
    // Status reports the entry being loaded, so a client can follow a restore that has not replied
    // yet.
    EXPECT_NE(status.find("\"instanceId\":\"slow1\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"phase\":\"opening\""), std::string::npos) << status;

    std::thread second([&] { secondReply = call(restore(clapEntry(kSlowClap, "slow2")), secondClient.get()); });
    // The second may not start creating while the first holds the phased-command lock.
    for (int i = 0; i < 20; ++i) {
        // Looks twenty times over about 200 ms. A second restore that did not wait would raise the
        // count to 2 in that time.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(created(), 1);
    }
    // Lets the first finish, which frees the lock for the second. The replies are written by the
    // two threads, so they are read after both joins.
    slow->holdCreate(false);
    first.join();
    second.join();
    EXPECT_NE(firstReply.find("\"instanceId\":\"slow1\""), std::string::npos) << firstReply;
    EXPECT_NE(secondReply.find("\"instanceId\":\"slow2\""), std::string::npos) << secondReply;
    // One creation for each restore. The second ran last and replaced the first's chain, so slow2
    // alone remains.
    EXPECT_EQ(created(), 2);
    ASSERT_EQ(chain().slots.size(), 1u);
    EXPECT_EQ(chain().slots[0]->instanceId, "slow2");
    // The progress record ends as complete and is not left at the phase seen while the creation
    // was held.
    EXPECT_EQ(engine->getLoadProgress().phase, "complete");
}

}  // namespace
}  // namespace kova::test
