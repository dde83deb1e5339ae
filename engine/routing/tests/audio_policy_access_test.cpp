/*
 * Checks how per-process default audio endpoints are reached: activation of the policy interface,
 * setting and reading an endpoint, and the conversion between endpoint ids and device interface
 * paths. The simulated host logs loads, activations, interface queries and set calls as text, and
 * the tests compare that log in order, so an extra, missing or reordered call fails. Host knobs
 * and log outlive a single test and must be reset around each one. An access object remembers its
 * activation attempt until it is released.
 */
#include <gtest/gtest.h>

#include "engine/routing/audio_policy_access.h"
#include "kova/platform/guid.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/system_modules.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace host = kova::platform::system_modules_host;

const std::string kOlder = "qi " + p::guidString(p::IID_IAudioPolicyConfigOlder);
const std::string kNewer = "qi " + p::guidString(p::IID_IAudioPolicyConfigNewer);
const std::string kFallback = "qi " + p::guidString(p::IID_IAudioPolicyConfigFallback);
const std::string kRoNewer = "ro " + p::guidString(p::IID_IAudioPolicyConfigNewer);
const std::string kRoFallback = "ro " + p::guidString(p::IID_IAudioPolicyConfigFallback);
const std::string kLoad = "load AudioSes.dll";
const std::string kFactory = "DllGetActivationFactory";

class AudioPolicyAccessTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        host::reset();
        p::policy_config_host::reset();
    }
    // The release runs before the resets, so the interface is dropped while the host is still in
    // the state the test left it in.
    void TearDown() override {
        releaseAudioPolicyAccess(access);
        host::reset();
        p::policy_config_host::reset();
    }
    // The reset empties the log after activation, so later comparisons hold only the set calls;
    // the interface in access stays usable across it. ASSERT_TRUE in a helper leaves only the
    // helper, not the calling test.
    void activate() {
        ASSERT_TRUE(activateAudioPolicyConfig(access));
        host::reset();
    }
    AudioPolicyAccess access;
};

TEST_F(AudioPolicyAccessTest, ActivationByBuildAndFactoryPath) {
    struct Row {
        const char* name;
        host::Knobs knobs;
        bool supported;
        bool activated;
        std::vector<std::string> record;
    };
    const std::vector<p::GUID> onlyFallback = {p::IID_IAudioPolicyConfigFallback};
    const std::vector<p::GUID> olderOnly = {p::IID_IAudioPolicyConfigOlder};
    // Each record is the exact path taken. Build 21389 asks for the older interface and 21390 for
    // the newer, while 16298 is unsupported and loads nothing. An unreadable version counts as
    // supported and starts with the older one, even with build 22631 set. A refused primary is
    // followed by the fallback interface, and a factory path that yields nothing by runtime
    // activation, which tries the same two. An empty answeredIids lets the interfaces answer, so
    // the row where none does has to list an unrelated one.
    const std::vector<Row> rows = {
        {"RtlGetVersion fails", {.rtlGetVersionStatus = -1, .answeredIids = olderOnly}, true, true, {kLoad, kFactory, kOlder}},
        {"RtlGetVersion missing", {.build = 22631, .rtlGetVersionMissing = true, .answeredIids = olderOnly}, true, true, {kLoad, kFactory, kOlder}},
        {"build 16298", {.build = 16298}, false, false, {}},
        {"build 16299", {.build = 16299}, true, true, {kLoad, kFactory, kOlder}},
        {"build 21389", {.build = 21389}, true, true, {kLoad, kFactory, kOlder}},
        {"build 21390", {.build = 21390}, true, true, {kLoad, kFactory, kNewer}},
        {"world default build", {}, true, true, {kLoad, kFactory, kNewer}},
        {"primary refused", {.answeredIids = onlyFallback}, true, true, {kLoad, kFactory, kNewer, kFallback}},
        {"older primary refused", {.build = 19045, .answeredIids = onlyFallback}, true, true,
         {kLoad, kFactory, kOlder, kFallback}},
        {"no AudioSes, runtime fallback", {.audioSesMissing = true, .answeredIids = onlyFallback}, true, true,
         {kLoad, kRoNewer, kNewer, kRoFallback, kFallback}},
        {"export missing", {.factoryExportMissing = true}, true, true, {kLoad, kRoNewer, kNewer}},
        {"factory null", {.factoryNull = true}, true, true, {kLoad, kFactory, kRoNewer, kNewer}},
        {"every path fails", {.audioSesMissing = true, .roActivationFails = true}, true, false,
         {kLoad, kRoNewer, kRoFallback}},
        {"no interface anywhere", {.answeredIids = {p::IID_IUnknown}}, true, false,
         {kLoad, kFactory, kNewer, kFallback, kRoNewer, kNewer, kRoFallback, kFallback}},
        {"class name not created", {.stringCreationFails = true}, true, false, {}},
    };
    for (const Row& row : rows) {
        host::reset();
        host::setKnobs(row.knobs);
        AudioPolicyAccess fresh;
        EXPECT_EQ(activateAudioPolicyConfig(fresh), row.activated) << row.name;
        EXPECT_EQ(fresh.supported, row.supported) << row.name;
        EXPECT_TRUE(fresh.attempted) << row.name;
        // Copied before the second call, so the size check below compares against the log as the
        // first call left it.
        std::vector<std::string> record = host::record();
        EXPECT_EQ(record, row.record) << row.name;
        // A second call neither retries nor loads.
        EXPECT_EQ(activateAudioPolicyConfig(fresh), row.activated) << row.name;
        EXPECT_EQ(host::record().size(), record.size()) << row.name;
        releaseAudioPolicyAccess(fresh);
        EXPECT_FALSE(fresh.attempted || fresh.supported || fresh.policy || fresh.module) << row.name;
    }
}

TEST_F(AudioPolicyAccessTest, ReleaseAllowsAnotherActivation) {
    host::setKnobs({.audioSesMissing = true, .roActivationFails = true});
    EXPECT_FALSE(activateAudioPolicyConfig(access));
    // The host would now succeed, but the failed attempt is remembered in access, so the next call
    // still returns false until the release clears it.
    host::setKnobs({});
    EXPECT_FALSE(activateAudioPolicyConfig(access));
    releaseAudioPolicyAccess(access);
    EXPECT_TRUE(activateAudioPolicyConfig(access));
}

TEST_F(AudioPolicyAccessTest, SetCallsAllRolesAndReportsTheFirstFailure) {
    const std::uint32_t self = p::GetCurrentProcessId();
    const std::string id = "{0.0.0.00000000}.{cable-4}";
    const std::string path = "\\\\?\\SWD#MMDEVAPI#" + id + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
    const std::string pid = std::to_string(self);

    EXPECT_EQ(setProcessDefaultEndpoint(access, self, u"x"), p::E_FAIL);  // no interface, no call
    EXPECT_TRUE(host::record().empty());
    activate();
    EXPECT_EQ(setProcessDefaultEndpoint(access, self, p::widen(id)), p::S_OK);
    // The roles are written in the order 1, 0, 2, multimedia first, each with the full interface
    // path built from the bare id.
    EXPECT_EQ(host::record(), (std::vector<std::string>{"set " + pid + " 1 " + path, "set " + pid + " 0 " + path,
                                                        "set " + pid + " 2 " + path}));
    std::u16string read;
    EXPECT_EQ(getProcessDefaultEndpoint(access, self, read), p::S_OK);
    EXPECT_EQ(p::narrow(read), id);

    host::reset();
    const p::HRESULT consoleFailure = static_cast<p::HRESULT>(0x88890004u);
    p::policy_config_host::setRoleResult(0, consoleFailure);
    EXPECT_EQ(setProcessDefaultEndpoint(access, self, u""), consoleFailure);
    // Role 2 is still written after role 0 failed, and the failure is returned although the last
    // call succeeded. An empty id is passed on as an empty string, without prefix or suffix.
    EXPECT_EQ(host::record(), (std::vector<std::string>{"set " + pid + " 1 ", "set " + pid + " 0 ", "set " + pid + " 2 "}));
    p::policy_config_host::setRoleResult(0, p::S_OK);
    p::policy_config_host::setRoleResult(1, p::E_ACCESSDENIED);
    EXPECT_EQ(setProcessDefaultEndpoint(access, self, u""), p::E_ACCESSDENIED);
    EXPECT_EQ(getProcessDefaultEndpoint(access, self, read), p::E_ACCESSDENIED);
    p::policy_config_host::setRoleResult(1, p::S_OK);

    // Cleared multimedia, communications still set: its value with the multimedia result.
    EXPECT_EQ(getProcessDefaultEndpoint(access, self, read), p::S_OK);
    // Role 0 was refused in the first clearing call and role 1 in the second, so each role was
    // cleared by at least one call that was not refused.
    EXPECT_TRUE(read.empty());
    p::HSTRING only = nullptr;
    const std::u16string wide = p::widen(path);
    ASSERT_EQ(p::WindowsCreateString(wide.c_str(), static_cast<p::UINT32>(wide.size()), &only), p::S_OK);
    // Goes straight to the interface because setProcessDefaultEndpoint writes all three roles, and
    // here only role 2 may hold a value.
    EXPECT_EQ(access.policy->SetPersistedDefaultAudioEndpoint(self, 0, 2, only), p::S_OK);
    p::WindowsDeleteString(only);
    EXPECT_EQ(getProcessDefaultEndpoint(access, self, read), p::S_OK);
    EXPECT_EQ(p::narrow(read), id);

    // A process that is gone.
    EXPECT_EQ(setProcessDefaultEndpoint(access, 0x7FFFFFF0u, p::widen(id)), p::E_INVALIDARG);
    EXPECT_EQ(getProcessDefaultEndpoint(access, 0x7FFFFFF0u, read), p::E_INVALIDARG);
    // read still held the id from the previous check, so this shows that a failed read empties the
    // output.
    EXPECT_TRUE(read.empty());
}

TEST(AudioPolicyPathTest, StripsOnlyTheExactPrefixAndSuffix) {
    const std::u16string suffix = u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
    struct Row {
        std::u16string in, out;
    };
    // Prefix and suffix are matched separately and case-sensitively: the lower-case prefix stays
    // while its suffix goes, and the upper-case suffix stays while its prefix goes.
    const std::vector<Row> rows = {
        {u"\\\\?\\SWD#MMDEVAPI#{0.0.0}.{a}" + suffix, u"{0.0.0}.{a}"},
        {u"{0.0.0}.{a}", u"{0.0.0}.{a}"},
        {u"\\\\?\\swd#mmdevapi#{0.0.0}.{a}" + suffix, u"\\\\?\\swd#mmdevapi#{0.0.0}.{a}"},
        {u"\\\\?\\SWD#MMDEVAPI#{0.0.0}.{a}#{E6327CAD-DCEC-4949-AE8A-991E976A79D2}",
         u"{0.0.0}.{a}#{E6327CAD-DCEC-4949-AE8A-991E976A79D2}"},
        {u"{0.0.0}.{a}" + suffix, u"{0.0.0}.{a}"},
    };
    for (const Row& row : rows) EXPECT_EQ(stripMmDeviceInterfaceId(row.in), row.out) << p::narrow(row.in);
    EXPECT_EQ(makeMmDeviceInterfaceId(u"{x}"), u"\\\\?\\SWD#MMDEVAPI#{x}" + suffix);
}

}  // namespace
}  // namespace kova
