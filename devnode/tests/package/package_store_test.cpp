// The published INF of the live node against the state, and the exact-package cleanup of the
// driver store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "devnode/package/activation_state.h"
#include "devnode/package/inf_identity.h"
#include "devnode/tests/package/package_fixtures.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/system/version_info.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;

// Runs the driver store cleanup and the live INF check against packages published in a simulated
// world. publish writes an INF under its oem name with a record of its original name and hash, and
// expected reads the identity to match from a source INF with the same text. The cleanup tests
// hand that identity to uninstallExactPackages and compare the count, the console text and the
// files left. The live check starts from a state and a root that agree, then alters them row by
// row. The Windows folder failure is set outside the fixture, so TearDown has to switch it off.
class PackageStoreTest : public kova::test::SimWorldTest {
protected:
    void TearDown() override { platform::system_host::failWindowsDirectory(false); }

    // A published copy with its store record.
    void publish(const std::string& name, const std::string& text, const std::string& originalName) {
        putFile(world, "C:\\Windows\\INF\\" + name, text);
        fs::create_directories(world.root() + "/driverstore");
        // The record is named after the published file, as in oem3.inf.json, and holds the hash of
        // the text just written. The original name is a separate argument, which lets a test
        // publish the same bytes as if they came from another INF.
        kova::test::writeFile(world.root() + "/driverstore/" + name + ".json",
                              "{\"originalName\":\"" + originalName + "\",\"sourcePath\":\"C:\\\\Pkg\\\\" +
                                  originalName + "\",\"sha256\":\"" + platform::narrow(opensslSha256(text)) + "\"}\n");
    }
    InfIdentity expected(const std::string& text) {
        putFile(world, "C:\\Pkg\\kova_audio.inf", text);
        InfIdentity id;
        // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
        // failed read the test is marked failed but goes on with the id as it stands.
        EXPECT_TRUE(readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", id));
        return id;
    }
    bool published(const std::string& name) { return fs::exists(world.hostPath("C:\\Windows\\INF\\" + name)); }
    void policy(const std::string& text) {
        fs::create_directories(world.root() + "/policy");
        // Replaces the whole policy, so a later call cancels an earlier one. An empty text leaves
        // a lone newline, which serves as the reset.
        kova::test::writeFile(world.root() + "/policy/driver-store", text + "\n");
    }
};

TEST_F(PackageStoreTest, OnlyTheExactPackageIsUninstalled) {
    const std::string ours = InfText().text();
    InfText otherText;
    // Same original name and hardware id as ours, but another DriverVer, so the bytes and the hash
    // differ and the package has to survive.
    otherText.driverVer = "02/01/2025,26.9.0.1";
    publish("oem3.inf", ours, "kova_audio.inf");
    publish("oem7.inf", otherText.text(), "kova_audio.inf");
    publish("oem12.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n", "net.inf");
    const InfIdentity id = expected(ours);
    std::vector<std::u16string> names;
    // The match is checked by itself before anything is removed, so a wrong selection shows up
    // apart from a wrong removal.
    ASSERT_TRUE(listExactPackages(id, names));
    EXPECT_EQ(names, std::vector<std::u16string>{u"oem3.inf"});

    std::size_t removed = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(uninstallExactPackages(id, removed));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kova_devnode: removed authenticated driver package oem3.inf\n");
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(published("oem3.inf"));
    EXPECT_TRUE(published("oem7.inf"));
    EXPECT_TRUE(published("oem12.inf"));
}

TEST_F(PackageStoreTest, ACopyWithTheHashButAnotherIdentityRetainsEverything) {
    const std::string ours = InfText().text();
    publish("oem3.inf", ours, "kova_audio.inf");
    // The bytes equal those of oem3.inf, so the hash matches, but the record gives another
    // original name.
    publish("oem9.inf", ours, "renamed.inf");
    const InfIdentity id = expected(ours);
    // Starts at 7, so the 0 expected below proves that the call resets the count even when it
    // removes nothing.
    std::size_t removed = 7;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(uninstallExactPackages(id, removed));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: exact-hash package oem9.inf changed or failed structured identity validation; retaining "
              "all remaining packages\n");
    EXPECT_EQ(removed, 0u);
    // oem3.inf matches in full and still stays: one doubtful copy stops the cleanup before the
    // first removal.
    EXPECT_TRUE(published("oem3.inf"));
    EXPECT_TRUE(published("oem9.inf"));
}

TEST_F(PackageStoreTest, CleanupFailuresSayWhy) {
    const std::string ours = InfText().text();
    struct Row {
        const char* what;
        // Runs after the reset, the publishing and the identity read, so its fault meets only the
        // cleanup.
        std::function<void()> arrange;
        std::string error;
        std::string output;
        // Whether oem3.inf is still on disk afterwards, which is true in all five rows.
        bool keeps;
    };
    // The store's answer does not settle the result. With "uninstall keep" it reports success, so
    // the removal line is printed; with error 2 it reports the package as gone, so nothing is
    // printed. In both cases one matching package is still found afterwards and the call fails.
    const Row rows[] = {
        {"a package a present node uses",
         [&] {
             // A bound node that names oem3.inf as its package makes the store refuse the
             // uninstall.
             pnp::DeviceNode node;
             node.instanceId = u"ROOT\\MEDIA\\0000";
             node.hardwareIds = {u"Root\\KovaAudio"};
             node.bound = true;
             node.package = {u"oem3.inf", u"01/15/2025", u"26.8.10.5", u"KovaAudio", 5};
             ASSERT_TRUE(pnp::writeDevices({node}));
         },
         "kova_devnode: SetupUninstallOEMInf(exact KOVA package) failed (error 0xE000023D)\n", "", true},
        {"a store that answers success and keeps the file", [&] { policy("uninstall keep"); },
         "kova_devnode: 1 authenticated KOVA package(s) remain after cleanup\n",
         "kova_devnode: removed authenticated driver package oem3.inf\n", true},
        {"a package reported gone that is still there", [&] { policy("uninstall error 2"); },
         "kova_devnode: 1 authenticated KOVA package(s) remain after cleanup\n", "", true},
        {"a store that refuses", [&] { policy("uninstall error 5"); },
         "kova_devnode: SetupUninstallOEMInf(exact KOVA package) failed (error 0x00000005)\n", "", true},
        {"no Windows folder", [] { platform::system_host::failWindowsDirectory(true); },
         "kova_devnode: GetWindowsDirectory(package cleanup) failed (error 0x00000003)\n", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Nodes, policy and the folder failure outlast a row, so each row first puts all three
        // back.
        ASSERT_TRUE(pnp::writeDevices({}));
        policy("");
        platform::system_host::failWindowsDirectory(false);
        publish("oem3.inf", ours, "kova_audio.inf");
        const InfIdentity id = expected(ours);
        row.arrange();
        std::size_t removed = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(uninstallExactPackages(id, removed));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.output);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.error);
        EXPECT_EQ(published("oem3.inf"), row.keeps);
    }
    platform::system_host::failWindowsDirectory(false);
    InfIdentity named = expected(ours);
    // An identity that already carries a published name is refused outright; the call fails
    // instead of reporting that nothing matched.
    named.publishedName = u"oem3.inf";
    std::vector<std::u16string> names;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(listExactPackages(named, names));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: expected uninstall INF does not carry the exact KOVA package contract\n");
}

TEST_F(PackageStoreTest, TheLiveInfIsAuthenticatedAgainstTheState) {
    const std::string ours = InfText().text();
    publish("oem12.inf", ours, "kova_audio.inf");
    ActivationState state;
    state.version = u"26.8.10.5";
    state.date = u"01/15/2025";
    state.service = u"KovaAudio";
    // Hash of the same text that was published as oem12.inf, so the state and the live file agree.
    state.infSha256 = opensslSha256(ours);
    LiveRoot root;
    root.ok = true;
    root.driverVersion = u"26.8.10.5";
    // Differs from the state's KovaAudio in case only, and the first row expects that to pass.
    root.service = u"kovaaudio";
    root.infPath = u"oem12.inf";
    struct Row {
        const char* what;
        std::function<void(ActivationState&, LiveRoot&)> change;
        // Empty stands for success: the loop expects result.ok exactly when there is no message.
        std::u16string message;
    };
    // Each refusal has its own text, so the message tells which check stopped the row. The flipped
    // hash digit becomes 1 if it was 0 and 0 otherwise, so it differs whatever the digest starts
    // with.
    const Row rows[] = {
        {"the bound package", [](auto&, auto&) {}, u""},
        {"an upper-case state hash", [](ActivationState& s, auto&) { s.infSha256 = upperCaseHex(s.infSha256); }, u""},
        {"versions equal but for case", [](ActivationState& s, LiveRoot& r) {
             s.version = u"26.8.10.5-RC";
             r.driverVersion = u"26.8.10.5-rc";
         },
         u"live root is bound to a different signed INF package"},
        {"no expected version", [](ActivationState& s, auto&) { s.version.clear(); },
         u"activation state has no expected driver identity"},
        {"no expected service", [](ActivationState& s, auto&) { s.service.clear(); },
         u"activation state has no expected driver identity"},
        {"no bound identity", [](auto&, LiveRoot& r) { r.service.clear(); }, u"live root has no bound driver identity"},
        {"another version", [](auto&, LiveRoot& r) { r.driverVersion = u"26.8.10.4"; },
         u"live root is bound to the wrong driver version"},
        {"another service", [](auto&, LiveRoot& r) { r.service = u"kova_audio"; },
         u"live root is bound to the wrong driver service"},
        {"a package INF name", [](auto&, LiveRoot& r) { r.infPath = u"kova_audio.inf"; },
         u"live root has no safe published OEM INF identity"},
        {"no Windows folder", [](auto&, auto&) { platform::system_host::failWindowsDirectory(true); },
         u"Windows INF directory could not be resolved"},
        {"a published INF that is gone", [](auto&, LiveRoot& r) { r.infPath = u"oem13.inf"; },
         u"live published OEM INF could not be authenticated"},
        {"another date", [](ActivationState& s, auto&) { s.date = u"01/16/2025"; },
         u"live root is bound to a different signed INF package"},
        {"another hash", [](ActivationState& s, auto&) { s.infSha256[0] = s.infSha256[0] == u'0' ? u'1' : u'0'; },
         u"live root is bound to a different signed INF package"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Must come before row.change, which may switch the failure on for this row.
        platform::system_host::failWindowsDirectory(false);
        // Changes go to copies, so the matching pair is intact for the next row.
        ActivationState s = state;
        LiveRoot r = root;
        row.change(s, r);
        const CheckResult result = authenticateLiveInf(r, s);
        EXPECT_EQ(result.ok, row.message.empty());
        EXPECT_EQ(platform::narrow(result.message), platform::narrow(row.message));
    }
    // Versions equal but for case pass the identity check itself.
    EXPECT_TRUE(checkLiveIdentity(u"26.8.10.5-RC", u"KovaAudio", u"26.8.10.5-rc", u"KOVAAUDIO").ok);
}

}  // namespace
}  // namespace kova::devnode::test
