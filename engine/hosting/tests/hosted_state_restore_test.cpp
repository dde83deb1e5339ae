/*
 * Exercises the way back from disk to plug-in: restoreChainSlotStates and
 * restoreChannelInstrumentState look through candidate files, apply a usable one and report a
 * status. A test places files with put, or writes damaged bytes directly, then calls the restore
 * and checks three things: what the script received, what became of the file, and which legacy
 * flags were set. The statuses differ mainly in the file's fate, since a bad file is moved to
 * quarantine while one that may still be good stays where it is. Some tests go on to save, because
 * a failed restore also affects later writes.
 */
#include "engine/hosting/hosts/hosted_state_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/hosting/hosts/hosted_state_capture.h"
#include "engine/hosting/tests/scripted_state_plugins.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {
namespace p = kova::platform;

using test::ApplyBehaviour;
using test::ScriptedEffect;
using test::ScriptedInstrument;
using test::ScriptedState;
using Status = HostedStateRestoreStatus;

// Each UTF-16 unit is cut to one char, which is right only for ASCII paths such as those used
// here.
std::string narrowPath(const std::u16string& path) { return std::string(path.begin(), path.end()); }

class HostedStateRestore : public test::SimWorldTest {
protected:
    void SetUp() override {
        folder = world.kovaDataDir() + "/instr_state";
        std::filesystem::create_directories(folder);
    }
    // Maps a Windows path from the engine to the real file behind it by keeping only the name
    // after the last backslash and placing it in the state folder.
    std::string host(const std::u16string& windowsPath) {
        return folder + "/" + narrowPath(windowsPath.substr(windowsPath.find_last_of(u'\\') + 1));
    }
    // A failed assertion here returns from put alone; the calling test is marked failed but runs
    // on.
    void put(const std::u16string& path, const std::string& identity, const std::string& pluginPath,
             const std::string& chunk) {
        std::string error;
        ASSERT_TRUE(writeHostedStateFile(path, identity, pluginPath, chunk, &error)) << error;
    }
    // The name depends on script.typeId at the moment of the call, so a test that changes the type
    // id gets a different path afterwards.
    std::u16string current(const std::string& instanceId = "fx-1") {
        return hostedStatePath(chainStateFileName(2, instanceId, script.typeId));
    }
    Status restore(bool hasLegacy = false, const std::string& instanceId = "fx-1") {
        ScriptedEffect effect(script);
        // Both flags start at the opposite of what a plain restore should leave, so a call that
        // forgets to write them is noticed. Without legacy state, for example, legacyPending
        // starts true and must come back false.
        legacyPending = !hasLegacy;
        restoredFromLegacy = true;
        // The fixed arguments are cable 2 and position 4, with source version 3 and identity
        // "old-eq" when there is legacy state. Files placed by a test must be named from the same
        // numbers to be found.
        return restoreChainSlotStates(book, 2, instanceId, hasLegacy ? 3 : 0, 4, &effect, hasLegacy ? "old-eq" : "",
                                      hasLegacy, &legacyPending, &restoredFromLegacy);
    }
    std::string applied() { return std::string(script.applied.begin(), script.applied.end()); }
    bool quarantined(const std::u16string& path) {
        const std::string prefix = host(path).substr(folder.size() + 1) + ".quarantine.";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test; whatever follows ".quarantine." is left open.
            if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    std::string folder;
    HostedStateBook book;
    ScriptedState script;
    bool legacyPending = false;
    bool restoredFromLegacy = false;
};

TEST_F(HostedStateRestore, CurrentFileIsApplied) {
    put(current(), script.typeId, "fx-1", "saved");
    EXPECT_EQ(restore(), Status::Restored);
    EXPECT_EQ(applied(), "saved");
    EXPECT_FALSE(legacyPending);
    EXPECT_FALSE(restoredFromLegacy);
}

TEST_F(HostedStateRestore, NoFileGivesDefaults) {
    EXPECT_EQ(restore(), Status::NoSavedState);
    EXPECT_TRUE(script.applied.empty());
}

// The state found under the old name is applied and also written under the current one, which
// settles the legacy state. The old file is kept, so the migration is a copy and not a move.
TEST_F(HostedStateRestore, LegacyInstanceNameIsCopiedToTheCurrentName) {
    put(hostedStatePath(legacyChainStateFileName(2, "fx-1", script.typeId)), script.typeId, "fx-1", "old");
    EXPECT_EQ(restore(true), Status::Restored);
    EXPECT_EQ(applied(), "old");
    EXPECT_FALSE(legacyPending);
    EXPECT_TRUE(restoredFromLegacy);
    std::vector<std::uint8_t> chunk;
    ASSERT_TRUE(readHostedStateFile(current(), script.typeId, "fx-1", chunk, nullptr, nullptr));
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), "old");
    EXPECT_TRUE(std::filesystem::exists(host(hostedStatePath(legacyChainStateFileName(2, "fx-1", script.typeId)))));
}

TEST_F(HostedStateRestore, AFailedMigrationCopyStillAppliesAndKeepsTheLegacyFlag) {
    put(legacyChainPositionStatePath(2, 4, script.typeId), script.typeId, "", "positional");
    // The state can be applied but not copied, because a folder occupies the target name. The
    // restore still succeeds, while legacyPending stays true so that the migration is not taken as
    // finished.
    std::filesystem::create_directory(host(current()));  // a folder where the current file would go
    EXPECT_EQ(restore(true), Status::Restored);
    EXPECT_EQ(applied(), "positional");
    EXPECT_TRUE(legacyPending);
    EXPECT_TRUE(restoredFromLegacy);
}

TEST_F(HostedStateRestore, CandidateOrder) {
    // The key is built from source version 3, cable 2, position 4 and the old identity, and stands
    // in for the instance id in the third and fourth candidates.
    const std::string key = legacyInstanceKey(3, 2, 4, "old-eq");
    const std::vector<StateCandidate> candidates =
        chainSlotStateCandidates(2, "fx-1", script.typeId, true, 3, 4, "old-eq");
    const std::vector<std::pair<std::u16string, std::string>> expected = {
        {hostedStatePath(chainStateFileName(2, "fx-1", script.typeId)), "fx-1"},
        {hostedStatePath(legacyChainStateFileName(2, "fx-1", script.typeId)), "fx-1"},
        {hostedStatePath(chainStateFileName(2, key, script.typeId)), key},
        {hostedStatePath(legacyChainStateFileName(2, key, script.typeId)), key},
        {legacyChainPositionStatePath(2, 4, script.typeId), ""},
        {legacyChainPositionStatePath(2, 4, "old-eq"), ""},
    };
    ASSERT_EQ(candidates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(candidates[i].path, expected[i].first) << i;
        EXPECT_EQ(candidates[i].pluginPath, expected[i].second) << i;
        // Only the last candidate is looked up under the old identity; the others expect the
        // plug-in's present type id.
        EXPECT_EQ(candidates[i].identity, i == 5 ? "old-eq" : script.typeId) << i;
    }
    // Without legacy state only the two names built from the instance id remain.
    EXPECT_EQ(chainSlotStateCandidates(2, "fx-1", script.typeId, false, 3, 4, "old-eq").size(), 2u);
    // An earlier, intact candidate wins over a later one.
    put(expected[3].first, script.typeId, key, "third");
    // Both files are intact, at indexes 3 and 5, and the search reaches index 3 first.
    put(expected[5].first, "old-eq", "", "sixth");
    EXPECT_EQ(restore(true), Status::Restored);
    EXPECT_EQ(applied(), "third");
}

// The damaged file is renamed, not deleted, so its bytes remain available, and the effect stays
// loaded with no state applied.
TEST_F(HostedStateRestore, ACorruptCurrentFileIsQuarantined) {
    std::ofstream(host(current()), std::ios::binary) << std::string(40, 'g');
    testing::internal::CaptureStdout();
    EXPECT_EQ(restore(), Status::DroppedState);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Engine] Effect state is corrupt (cable 2 pos 4): state file has an unsupported magic or "
                       "version; quarantining it and keeping the effect"),
              std::string::npos)
        << out;
    EXPECT_TRUE(quarantined(current()));
    EXPECT_FALSE(std::filesystem::exists(host(current())));
    EXPECT_TRUE(script.applied.empty());
}

TEST_F(HostedStateRestore, AQuarantineThatFailsFailsClosed) {
    std::ofstream(host(current()), std::ios::binary) << "garbage";
    // A holder that refuses deletion keeps the file from being moved; it may still be read.
    p::HANDLE holder = p::CreateFileW(current().c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                                      nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(restore(), Status::FailClosed);
    p::CloseHandle(holder);
    EXPECT_TRUE(std::filesystem::exists(host(current())));
}

TEST_F(HostedStateRestore, ASharingViolationLeavesTheFileInPlace) {
    put(current(), script.typeId, "fx-1", "saved");
    // Share mode 0 makes every other open fail while the handle lives. The content was never seen,
    // so nothing shows it to be corrupt, and it must not be quarantined.
    p::HANDLE holder = p::CreateFileW(current().c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING,
                                      p::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(restore(), Status::StateUnreadable);
    p::CloseHandle(holder);
    EXPECT_TRUE(std::filesystem::exists(host(current())));
    EXPECT_FALSE(quarantined(current()));
}

// A state file that could not be read must survive the saves that follow: the plug-in runs
// on its defaults, and writing those would lose the saved state for good.
TEST_F(HostedStateRestore, AnUnreadStateIsNotOverwrittenByTheDefaultsKeptInItsPlace) {
    // The effect, the instrument and the slot's own effect all work on one script, so a state set
    // there is what either save function captures.
    ScriptedEffect effect(script);
    ScriptedInstrument instrument(script);
    ChainSlot slot;
    slot.slotId = 1;
    slot.instanceId = "fx-1";
    slot.plugin = std::make_unique<ScriptedEffect>(script);
    struct Case {
        const char* label;
        std::u16string path;
        std::string identity;
        std::string pluginPath;
        std::function<Status()> restore;
        std::function<bool()> save;
    } cases[] = {
        {"effect slot", current(), script.typeId, "fx-1",
         [&] { return restoreChainSlotStates(book, 2, "fx-1", 0, 4, &effect, "", false, nullptr, nullptr); },
         [&] { return saveChainSlotState(book, 2, 4, slot); }},
        {"instrument", instrumentStatePath(2, "vst3", script.typeId), script.typeId, "",
         [&] { return restoreChannelInstrumentState(book, 2, "vst3", "C:\\fx.vst3", &instrument, ""); },
         [&] { return saveInstrumentStateFile(book, 2, "vst3", "C:\\fx.vst3", &instrument); }},
    };
    // The engine log stays out of the test's output; failures still show.
    auto quietly = [](const auto& call) {
        // The capture is closed before the result is returned, so assertion messages printed by
        // the caller are not swallowed. GoogleTest allows only one stdout capture at a time, so
        // these calls must not be nested.
        testing::internal::CaptureStdout();
        const auto result = call();
        testing::internal::GetCapturedStdout();
        return result;
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // These bytes play the plug-in's defaults; the file holds "saved", so the two are easy to
        // tell apart.
        script.state = {1, 2, 3};
        put(c.path, c.identity, c.pluginPath, "saved");
        auto read = [&] {
            std::vector<std::uint8_t> chunk;
            if (!readHostedStateFile(c.path, c.identity, c.pluginPath, chunk, nullptr, nullptr)) return std::string("<none>");
            return std::string(chunk.begin(), chunk.end());
        };
        p::HANDLE holder =
            p::CreateFileW(c.path.c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
        EXPECT_EQ(quietly(c.restore), Status::StateUnreadable);
        // The handle has to be closed before saving and reading: otherwise a blocked write, not
        // the hold, could explain why the file is unchanged.
        p::CloseHandle(holder);
        // The save reports success although it writes nothing, and it is repeated because the hold
        // must outlast the first save.
        EXPECT_TRUE(quietly(c.save));
        EXPECT_TRUE(quietly(c.save));
        EXPECT_EQ(read(), "saved") << "the defaults are not written over the unread file";

        script.state = {'n', 'e', 'w'};  // the user changed the plug-in: that is saved
        EXPECT_TRUE(quietly(c.save));
        // Going back to the very bytes that were held back before shows that the hold ended with
        // the change and does not return when the defaults do.
        script.state = {1, 2, 3};
        EXPECT_TRUE(quietly(c.save));
        // The braces build a string of the three raw bytes 1, 2 and 3, not the digits.
        EXPECT_EQ(read(), std::string({1, 2, 3})) << "once changed, every state is saved again";

        // A restore that reads its file ends the hold.
        put(c.path, c.identity, c.pluginPath, "saved");
        std::filesystem::remove(host(c.path) + ".bak");  // else the backup is read in its place
        p::HANDLE again =
            p::CreateFileW(c.path.c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
        // The hold is set up a second time, so that the successful restore below has one to end.
        EXPECT_EQ(quietly(c.restore), Status::StateUnreadable);
        p::CloseHandle(again);
        EXPECT_EQ(quietly(c.restore), Status::Restored);
        script.state = {'s', 'a', 'v', 'e', 'd'};
        EXPECT_TRUE(quietly(c.save));
        // The same three bytes that the hold would have kept from the file must now reach it.
        script.state = {1, 2, 3};
        EXPECT_TRUE(quietly(c.save));
        EXPECT_EQ(read(), std::string({1, 2, 3}));
    }
}

TEST_F(HostedStateRestore, WhatThePluginDoesWithTheState) {
    struct Case {
        const char* label;
        bool supportsState;
        bool fileOnDisk;
        ApplyBehaviour apply;
        Status status;
        // Tells whether the file is still under its current name afterwards. It is false in the
        // first row because no file was placed, and in the dropped rows because the file was moved
        // to quarantine.
        bool fileStaysLive;
    } cases[] = {
        {"no state support, no file", false, false, ApplyBehaviour::Accept, Status::NoSavedState, false},
        {"no state support, a file", false, true, ApplyBehaviour::Accept, Status::FailClosed, true},
        {"refused", true, true, ApplyBehaviour::Refuse, Status::DroppedState, false},
        {"setState throws", true, true, ApplyBehaviour::Throw, Status::DroppedState, false},
        {"faulted", true, true, ApplyBehaviour::Fault, Status::FailClosed, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        // SetUp ran only once, before the first case, so the folder has to be made again here.
        std::filesystem::create_directories(folder);
        script = ScriptedState{};
        script.supportsState = c.supportsState;
        script.apply = c.apply;
        if (c.fileOnDisk) put(current(), script.typeId, "fx-1", "saved");
        // A valid record is planted in advance so that its removal can be seen. If it outlived the
        // quarantine, a later save of the same chunk could be skipped with no file on disk.
        book.chainStateRecords[2][chainStateKey("fx-1", script.typeId)].valid = true;
        EXPECT_EQ(restore(), c.status) << c.label;
        EXPECT_EQ(std::filesystem::exists(host(current())), c.fileStaysLive) << c.label;
        if (c.status == Status::DroppedState) {
            EXPECT_TRUE(quarantined(current())) << c.label;
            EXPECT_EQ(book.chainStateRecords[2].count(chainStateKey("fx-1", script.typeId)), 0u) << c.label;
        }
    }
}

TEST_F(HostedStateRestore, UnusableRequestsAreDroppedWithoutReading) {
    // The file for a 64-character id would be found if the 65-character id were shortened to fit,
    // so an empty script.applied shows that the id is refused whole.
    put(current(std::string(64, 'a')), script.typeId, std::string(64, 'a'), "saved");
    EXPECT_EQ(restore(false, std::string(65, 'a')), Status::DroppedState);
    EXPECT_EQ(restore(false, ""), Status::DroppedState);
    ScriptedEffect effect(script);
    // A cable number of 10 and a missing plug-in are turned away as well, and null flag pointers
    // are accepted.
    EXPECT_EQ(restoreChainSlotStates(book, 10, "fx-1", 0, 0, &effect, "", false, nullptr, nullptr),
              Status::DroppedState);
    EXPECT_EQ(restoreChainSlotStates(book, 2, "fx-1", 0, 0, nullptr, "", false, nullptr, nullptr),
              Status::DroppedState);
    EXPECT_TRUE(script.applied.empty());
}

TEST_F(HostedStateRestore, Instruments) {
    ScriptedInstrument instrument(script);
    script.typeId = "clap:synth";
    // The built-in synthesiser keeps no state file and touches no disk.
    std::filesystem::remove_all(world.kovaDataDir());
    EXPECT_EQ(restoreChannelInstrumentState(book, 1, "builtin", "", &instrument, ""), Status::NoSavedState);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // A file saved under the module path before the instrument reported a type id migrates.
    put(instrumentStatePath(1, "clap", "C:/Plugins/Synth.clap"), "clap", "C:/Plugins/Synth.clap", "by path");
    EXPECT_EQ(restoreChannelInstrumentState(book, 1, "clap", "C:/Plugins/Synth.clap", &instrument, ""),
              Status::Restored);
    EXPECT_EQ(applied(), "by path");
    std::vector<std::uint8_t> chunk;
    // The migrated copy is keyed by the type id and stores an empty path, unlike its source, which
    // carried the format and the module path.
    ASSERT_TRUE(
        readHostedStateFile(instrumentStatePath(1, "clap", "clap:synth"), "clap:synth", "", chunk, nullptr, nullptr));
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), "by path");
    // The second restore has the migrated file to apply, and a fault in the instrument fails
    // closed just as it does for an effect.
    script.apply = ApplyBehaviour::Fault;
    EXPECT_EQ(restoreChannelInstrumentState(book, 1, "clap", "C:/Plugins/Synth.clap", &instrument, ""),
              Status::FailClosed);
}

}  // namespace
}  // namespace kova
