#include "engine/routing/route_test.h"

#include <gtest/gtest.h>

#include "engine/driver/endpoint_discovery.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/routing/audio_policy_access.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/system_modules.h"
#include "kova/platform/text.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
namespace modules = kova::platform::system_modules_host;

class RouteTestMode : public audio_test::AudioWorldTest {
protected:
    void SetUp() override {
        // The base world comes up first and goes down last. The endpoints are installed after the
        // discovery reset, so that a lookup cannot answer from an earlier test's results.
        AudioWorldTest::SetUp();
        modules::reset();
        p::policy_config_host::reset();
        endpoint_control::resetDiscoveryForTesting();
        ASSERT_TRUE(sa::installVirtualEndpoints());
    }
    void TearDown() override {
        modules::reset();
        endpoint_control::resetDiscoveryForTesting();
        AudioWorldTest::TearDown();
    }
    // The value of one role, read straight from the policy.
    static std::string persisted(std::uint32_t pid, std::uint32_t role) {
        AudioPolicyAccess access;
        EXPECT_TRUE(activateAudioPolicyConfig(access));
        p::HSTRING value = nullptr;
        access.policy->GetPersistedDefaultAudioEndpoint(pid, 0, role, &value);
        // The raw buffer belongs to the HSTRING, so the text is taken out before the string is
        // deleted. A null HSTRING is the empty string in Windows, which is why an unset role reads
        // as "".
        std::string text = p::narrow(p::WindowsGetStringRawBuffer(value, nullptr));
        p::WindowsDeleteString(value);
        releaseAudioPolicyAccess(access);
        return text;
    }
    const std::int32_t self = static_cast<std::int32_t>(p::GetCurrentProcessId());
};

TEST_F(RouteTestMode, AnUnsupportedBuildLoadsNothing) {
    modules::setKnobs({.build = 16298});
    const RouteTestResult result = runRouteTest(self, 0);
    EXPECT_FALSE(result.supported);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ(result.report, "UNSUPPORTED: Windows build < 16299 (per-app routing needs Windows 10 1709+)");
    EXPECT_TRUE(modules::record().empty());

    // The build number is left at its default here, so the run passes the version check and fails
    // at activation instead.
    modules::setKnobs({.audioSesMissing = true, .roActivationFails = true});
    const RouteTestResult failed = runRouteTest(self, 0);
    EXPECT_TRUE(failed.supported);
    EXPECT_EQ(failed.report, "FAIL: IAudioPolicyConfig activation/QI failed on a supported build");
}

TEST_F(RouteTestMode, ACableWithoutEndpointOnlyReads) {
    // Neither number has an endpoint. The report prints the cable as unsigned, so -5 appears as
    // 4294967291.
    for (const std::int32_t cable : {10, -5}) {
        const RouteTestResult result = runRouteTest(self, cable);
        EXPECT_TRUE(result.supported);
        EXPECT_FALSE(result.applied);
        char expected[400];
        std::snprintf(expected, sizeof expected,
                      "ACTIVATION OK: IAudioPolicyConfig opened on this Windows build.\nNo KOVA render endpoint for "
                      "cable %u (install the driver + enable a\ncable for the full routing round-trip). Read-only "
                      "Get(pid=%u) HR=0x00000000.\ncurrent(pid persisted render)=\n",
                      static_cast<unsigned>(cable), static_cast<unsigned>(self));
        EXPECT_EQ(result.report, expected);
    }
}

TEST_F(RouteTestMode, ARoundTripOnADisabledEndpointRestoresEveryRole) {
    const std::string target = p::narrow(sa::virtualEndpointId(4, 0));
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(4, 0), p::DEVICE_STATE_DISABLED));
    const RouteTestResult result = runRouteTest(self, 4);
    EXPECT_TRUE(result.supported);
    EXPECT_TRUE(result.applied) << result.report;
    // The "after" value is read while the route is still set; the loop below sees the roles once
    // the restore has emptied them again.
    EXPECT_EQ(result.report, "pid=" + std::to_string(self) + " cable=4 SetHR=0x00000000 applied=yes\ntarget(raw)=" +
                                 target + "\nbefore     =\nafter      =" + target + "\n");
    for (std::uint32_t role = 0; role < 3; ++role) EXPECT_EQ(persisted(static_cast<std::uint32_t>(self), role), "") << role;

    // Only communications set before: its value is what the restore writes to all three roles.
    const std::u16string earlier = makeMmDeviceInterfaceId(u"{0.0.0.00000000}.{earlier}");
    AudioPolicyAccess access;
    ASSERT_TRUE(activateAudioPolicyConfig(access));
    p::HSTRING value = nullptr;
    ASSERT_EQ(p::WindowsCreateString(earlier.c_str(), static_cast<p::UINT32>(earlier.size()), &value), p::S_OK);
    EXPECT_EQ(access.policy->SetPersistedDefaultAudioEndpoint(static_cast<std::uint32_t>(self), 0, 2, value), p::S_OK);
    p::WindowsDeleteString(value);
    releaseAudioPolicyAccess(access);
    EXPECT_TRUE(runRouteTest(self, 4).applied);
    for (std::uint32_t role = 0; role < 3; ++role)
        EXPECT_EQ(persisted(static_cast<std::uint32_t>(self), role), p::narrow(earlier)) << role;
    // Drops the calls recorded by the runs above, so that the count below covers the dead process
    // alone.
    modules::reset();

    // A process that is gone: the set fails, the restore is tried all the same.
    const RouteTestResult dead = runRouteTest(0x7FFFFFF0, 4);
    EXPECT_FALSE(dead.applied);
    EXPECT_EQ(dead.report.substr(0, dead.report.find('\n')),
              "pid=2147483632 cable=4 SetHR=0x80070057 applied=no");
    std::size_t sets = 0;
    // Each matching line adds 1. Six is three roles for the set and three for the restore.
    for (const std::string& line : modules::record()) sets += line.starts_with("set 2147483632 ");
    EXPECT_EQ(sets, 6u);
}

}  // namespace
}  // namespace kova
