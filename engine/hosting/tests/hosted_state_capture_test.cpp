/*
 * Exercises the saving of plug-in state: a scripted plug-in hands over a chunk, and
 * saveChainSlotState or saveInstrumentStateFile decides whether it becomes a file. The plug-ins
 * work on the fixture's shared script, so a test changes the state or a failure flag there and the
 * next save sees it. The book remembers earlier saves, which is why a repeated save can succeed
 * without writing. For that reason the tests check the file on disk or the capture count as well
 * as the returned value.
 */
#include "engine/hosting/hosts/hosted_state_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/hosting/tests/scripted_state_plugins.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::ScriptedEffect;
using test::ScriptedInstrument;
using test::ScriptedState;

class HostedStateCapture : public test::SimWorldTest {
protected:
    // The book's clock and dirty callback are tied to members, so time moves only when a test
    // changes now, and every request to mark the session dirty is counted.
    HostedStateCapture() {
        book.tick = [this] { return now; };
        book.markSessionDirty = [this] { ++dirtyMarks; };
    }

    // Every slot gets the same slotId; only the instance id tells their files and records apart.
    // All slots also share one script, so script.getCalls counts captures across them.
    ChainSlot slot(const std::string& instanceId) {
        ChainSlot s;
        s.slotId = 7;
        s.instanceId = instanceId;
        s.plugin = std::make_unique<ScriptedEffect>(script);
        return s;
    }
    std::u16string effectPath(std::uint32_t cable, const std::string& instanceId) {
        return hostedStatePath(chainStateFileName(cable, instanceId, script.typeId));
    }
    std::string readEffect(std::uint32_t cable, const std::string& instanceId) {
        std::vector<std::uint8_t> chunk;
        if (!readHostedStateFile(effectPath(cable, instanceId), script.typeId, instanceId, chunk, nullptr, nullptr)) {
            return "<none>";
        }
        return std::string(chunk.begin(), chunk.end());
    }
    FileStamp stamp(std::uint32_t cable, const std::string& instanceId) { return fileStamp(effectPath(cable, instanceId)); }

    HostedStateBook book;
    ScriptedState script;
    std::uint64_t now = 1000;
    int dirtyMarks = 0;
};

TEST_F(HostedStateCapture, AnUnchangedChunkIsWrittenOnce) {
    ChainSlot s = slot("fx-1");
    script.state = {'a', 'b'};
    ASSERT_TRUE(saveChainSlotState(book, 2, 0, s));
    EXPECT_EQ(readEffect(2, "fx-1"), "ab");
    const std::u16string name = chainStateFileName(2, "fx-1", script.typeId);
    // Removing the file without telling the book makes a write visible: if the next save wrote
    // anything, the file would be back.
    std::filesystem::remove(world.kovaDataDir() + "/instr_state/" + std::string(name.begin(), name.end()));
    EXPECT_TRUE(saveChainSlotState(book, 2, 0, s));  // same chunk: nothing written
    EXPECT_EQ(readEffect(2, "fx-1"), "<none>");
    script.state = {'c'};
    EXPECT_TRUE(saveChainSlotState(book, 2, 0, s));
    EXPECT_EQ(readEffect(2, "fx-1"), "c");
}

TEST_F(HostedStateCapture, EffectOutcomes) {
    struct Case {
        const char* label;
        std::string instanceId;
        std::function<void(ScriptedState&, ChainSlot&)> setup;
        // A true result does not promise a file. A plug-in without state support or with an empty
        // chunk has nothing to save, which counts as success with written false.
        bool result;
        bool written;
    } cases[] = {
        {"written", "fx-1", [](ScriptedState&, ChainSlot&) {}, true, true},
        {"no state support", "fx-1", [](ScriptedState& s, ChainSlot&) { s.supportsState = false; }, true, false},
        {"capture fails", "fx-1", [](ScriptedState& s, ChainSlot&) { s.getFails = true; }, false, false},
        {"empty chunk", "fx-1", [](ScriptedState& s, ChainSlot&) { s.state.clear(); }, true, false},
        {"empty instance id", "", [](ScriptedState&, ChainSlot&) {}, false, false},
        {"65-character id", std::string(65, 'a'), [](ScriptedState&, ChainSlot&) {}, false, false},
        {"pending legacy state",
         "fx-1",
         [](ScriptedState&, ChainSlot& s) {
             // The migrated flag is not set here, so the old state still waits to be applied.
             // Saving now would store a chunk that lacks it, hence the failure and no file.
             s.legacyStateSourceVersion = 3;
             s.legacyStateIdentity = "eq";
         },
         false, false},
        {"empty chunk with legacy fields",
         "fx-1",
         [](ScriptedState& st, ChainSlot& s) {
             // An empty chunk alone is a success, as an earlier row shows; with a legacy source
             // version still recorded it becomes a failure, even with the migrated flag set.
             st.state.clear();
             s.legacyStateSourceVersion = 3;
             s.legacyStateMigrated = true;
         },
         false, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(world.kovaDataDir() + "/instr_state");
        // A new book and an emptied folder keep the cases apart: no earlier record can suppress a
        // write, and no earlier file can satisfy the exists check.
        HostedStateBook fresh;
        script = ScriptedState{};
        ChainSlot s = slot(c.instanceId);
        c.setup(script, s);
        EXPECT_EQ(saveChainSlotState(fresh, 1, 0, s), c.result) << c.label;
        EXPECT_EQ(stamp(1, c.instanceId).exists, c.written) << c.label;
        // An unusable id does not spare the plug-in the capture: it is asked once, and still no
        // file appears.
        if (c.instanceId.size() > 64 || c.instanceId.empty()) {
            EXPECT_EQ(script.getCalls, 1) << c.label << ": captured";
        }
    }
}

// The migrated flag is what separates this from the pending case: the save goes through, the three
// legacy fields are reset, and the session is marked dirty once.
TEST_F(HostedStateCapture, AppliedLegacyStateIsWrittenAndItsFieldsCleared) {
    ChainSlot s = slot("fx-1");
    s.legacyStateSourceVersion = 2;
    s.legacyStateIdentity = "eq";
    s.legacyStateMigrated = true;
    ASSERT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_EQ(s.legacyStateSourceVersion, 0u);
    EXPECT_EQ(s.legacyStateIdentity, "");
    EXPECT_FALSE(s.legacyStateMigrated);
    EXPECT_EQ(dirtyMarks, 1);
    EXPECT_TRUE(stamp(0, "fx-1").exists);
}

TEST_F(HostedStateCapture, AnOversizedChunkIsSkippedForTenMinutesUnlessItChanges) {
    book.sizeCap = 4;  // a chunk of exactly the cap is still written
    ChainSlot s = slot("fx-1");
    script.state = {1, 2, 3, 4};
    ASSERT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_TRUE(stamp(0, "fx-1").exists);

    // The accepted 4-byte file is removed so that the last check speaks only of the 5-byte chunk.
    std::filesystem::remove_all(world.kovaDataDir() + "/instr_state");
    script.state = {1, 2, 3, 4, 5};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_TRUE(saveChainSlotState(book, 0, 0, s));
    now += HostedStateBook::kTooLargeBackoffMs - 1;
    EXPECT_TRUE(saveChainSlotState(book, 0, 0, s));
    // One call came from the 4-byte save and one from the first 5-byte save. The two saves after
    // it, the later one a millisecond short of the back-off, return true without asking the
    // plug-in.
    EXPECT_EQ(script.getCalls, 2) << "not read again inside the back-off";
    // Bit 0 stands for cable 0. A reported change lifts the back-off early, so the next save
    // captures again.
    book.chainStateChangedMask |= 1u;  // the plug-in reports a change
    EXPECT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_EQ(script.getCalls, 3);
    now += HostedStateBook::kTooLargeBackoffMs;
    EXPECT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_EQ(script.getCalls, 4) << "captured again after the back-off";
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "[Engine] Effect state chunk is too large to persist (cable 0 pos 0, 5 bytes > 4); skipping this slot's autosave";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // Searching from one character past the first match finds a second copy if there is one. Three
    // captures were too large by now, yet only one line is logged.
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "logged once";
    EXPECT_FALSE(stamp(0, "fx-1").exists);
}

// The limit is checked before a save adds its record. The 257th save still finds 256 records and
// leaves 257; the next one finds more than 256, empties the map and leaves only its own.
TEST_F(HostedStateCapture, MoreThan256RecordsEmptyTheMapAndEverySlotWritesAgain) {
    std::vector<ChainSlot> slots;
    for (int i = 0; i < 257; ++i) slots.push_back(slot("fx-" + std::to_string(i)));
    for (ChainSlot& s : slots) ASSERT_TRUE(saveChainSlotState(book, 0, 0, s));
    EXPECT_EQ(book.chainStateRecords[0].size(), 257u);
    std::filesystem::remove_all(world.kovaDataDir() + "/instr_state");
    ChainSlot extra = slot("fx-extra");
    ASSERT_TRUE(saveChainSlotState(book, 0, 0, extra));
    EXPECT_EQ(book.chainStateRecords[0].size(), 1u);
    ASSERT_TRUE(saveChainSlotState(book, 0, 0, slots[0]));
    EXPECT_TRUE(stamp(0, "fx-0").exists) << "its record was forgotten, so it writes once more";
}

TEST_F(HostedStateCapture, Instruments) {
    ScriptedInstrument instrument(script);
    script.typeId = "clap:com.example.synth";
    // The built-in synthesiser never writes a file.
    EXPECT_TRUE(saveInstrumentStateFile(book, 1, "builtin", "", &instrument));
    // The built-in format returns before the plug-in is asked for its state, although an
    // instrument was passed.
    EXPECT_EQ(script.getCalls, 0);
    ASSERT_TRUE(saveInstrumentStateFile(book, 1, "clap", "C:/Plugins/Synth.clap", &instrument));
    std::vector<std::uint8_t> chunk;
    ASSERT_TRUE(readHostedStateFile(instrumentStatePath(1, "clap", script.typeId), script.typeId, "", chunk, nullptr,
                                    nullptr));
    EXPECT_EQ(chunk, script.state);
    // Without a type id the module path is the key and the file carries format and path.
    script.typeId.clear();
    // With a type id, the file is keyed by that id and holds an empty path; without one, the
    // format takes the identity's place and the module path is stored beside it.
    ASSERT_TRUE(saveInstrumentStateFile(book, 2, "vst3", "C:/Plugins/Synth.vst3", &instrument));
    ASSERT_TRUE(readHostedStateFile(instrumentStatePath(2, "vst3", "C:/Plugins/Synth.vst3"), "vst3",
                                    "C:/Plugins/Synth.vst3", chunk, nullptr, nullptr));
    script.getFails = true;
    EXPECT_FALSE(saveInstrumentStateFile(book, 2, "vst3", "C:/Plugins/Synth.vst3", &instrument));
    EXPECT_FALSE(saveInstrumentStateFile(book, 10, "vst3", "C:/Plugins/Synth.vst3", &instrument));
    // No instrument means nothing to save, which is a success.
    EXPECT_TRUE(saveInstrumentStateFile(book, 2, "vst3", "C:/Plugins/Synth.vst3", nullptr));
}

}  // namespace
}  // namespace kova
