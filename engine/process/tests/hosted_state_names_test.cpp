/*
 * Pins the names and paths under which plug-in state is stored. A name is derived from the cable
 * number and the plug-in's identifying strings, then placed in a folder below LOCALAPPDATA, and a
 * failed step gives an empty string instead of a partial result. The plain tests check names
 * alone, while the HostedStateFolder tests also look at the data folder of a simulated world.
 */
#include "engine/process/hosted_state/hosted_state_names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kova/platform/security/crypto.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using HostedStateFolder = test::SimWorldTest;

const std::u16string kFolder = u"C:\\Users\\user\\AppData\\Local\\KOVA\\instr_state";

// Golden values from an independent implementation (engine/process/tests/golden_vectors.py).
TEST(HostedStateNames, MatchGoldenVectors) {
    EXPECT_EQ(instrumentStateFileName(3, "vst3:uid:ABC", "C:/Plugins/Synth.vst3"),
              u"cable3_sha256_f9d87fd44ff28702715a5e93266dc85867f2a9ac884b6bb2bd3d95c5ff880268.bin");
    EXPECT_EQ(chainStateFileName(2, "fx-1", "vst3:uid:EQ"),
              u"chain2_sha256_e43effa09853428b859c7cedfbf64a0429f76fd608e9b64daf9e2f90f55b18c6.bin");
    EXPECT_EQ(legacyInstrumentStateFileName(3, "vst3:uid:ABC", "C:/Plugins/Synth.vst3"), u"cable3_5bf4e9f4e4e3ff2a.bin");
    EXPECT_EQ(legacyChainStateFileName(2, "fx-1", "vst3:uid:EQ"), u"chain2_instdf6b7cd2e8d8bf8b_4a73670ce9d1acbf.bin");
    Sha256Digest digest{};
    // The expected digest is not the plain SHA-256 of these five bytes, so a general hashing tool
    // will not reproduce it.
    ASSERT_TRUE(hashStateBlob("hello", digest));
    EXPECT_EQ(lowerHex(digest.data(), digest.size()), "0fdae5ae449bed42442131c6ade6bcde74fb9b0f6d470ccd543f17a0db1f7609");
}

TEST(HostedStateNames, StablePerPluginAndDifferentPerCable) {
    EXPECT_EQ(chainStateFileName(1, "fx", "eq"), chainStateFileName(1, "fx", "eq"));
    EXPECT_NE(chainStateFileName(1, "fx", "eq"), chainStateFileName(2, "fx", "eq"));
    // Both pairs join to "abc", so the name has to depend on where one field ends and the next
    // begins.
    EXPECT_NE(instrumentStateFileName(1, "a", "bc"), instrumentStateFileName(1, "ab", "c"));
}

TEST(HostedStateNames, HashFailureGivesNoName) {
    // The injected failure stays armed across both calls below, so it must be set back to None or
    // later hashing would fail too.
    platform::failCngStepForTesting(platform::CngStep::HashData);
    EXPECT_EQ(chainStateFileName(1, "fx", "eq"), u"");
    Sha256Digest digest{};
    EXPECT_FALSE(hashStateBlob("x", digest));
    platform::failCngStepForTesting(platform::CngStep::None);
}

TEST_F(HostedStateFolder, HostedStateDirectoryIsCreatedUnderLocalAppData) {
    EXPECT_EQ(hostedStateDirectory(), kFolder);
    EXPECT_TRUE(std::filesystem::is_directory(world.kovaDataDir() + "/instr_state"));
    EXPECT_EQ(hostedStatePath(u"x.bin"), kFolder + u"\\x.bin");
    // An empty name must not turn into the bare folder path, because an empty name is what a
    // failed hash returns.
    EXPECT_EQ(hostedStatePath(u""), u"");
    EXPECT_EQ(legacyChainPositionStatePath(4, 2, "eq"), kFolder + u"\\chain4_pos2_9bb95600c66641f9.bin");
}

TEST_F(HostedStateFolder, WithoutLocalAppDataEveryPathIsEmptyAndNoFolderIsMade) {
    // The folder is removed first so that the last check can only find one made by the calls
    // below.
    std::filesystem::remove_all(world.kovaDataDir());
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    EXPECT_EQ(hostedStateDirectory(), u"");
    EXPECT_EQ(instrumentStatePath(0, "a", "b"), u"");
    EXPECT_EQ(legacyInstrumentStatePath(0, "a", "b"), u"");
    EXPECT_EQ(legacyChainPositionStatePath(0, 0, "a"), u"");
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"LOCALAPPDATA", u"C:\\Users\\user\\AppData\\Local"));
    EXPECT_FALSE(std::filesystem::exists(world.kovaDataDir() + "/instr_state"));
}

}  // namespace
}  // namespace kova
