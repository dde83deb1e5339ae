/*
 * Drives the endpoint control functions against a simulated audio world and checks what they leave
 * behind in it. A test shapes the world through as:: and sa:: calls that set properties, formats,
 * states, faults or lags, then calls into ec:: and reads back properties, device states, the
 * recorded policy calls or the log text. The world, the call record and the discovery cache
 * outlive a single call, so the steps of a test build on each other and their order matters.
 * Cables run from 0 to 9; direction 0 is render and 1 is capture.
 */
#include "engine/driver/endpoint_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/driver/endpoint_properties.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;
namespace ec = kova::endpoint_control;

// The readers below turn a missing property into a marker value, so that absence can be compared
// and printed like a real value instead of dereferencing an empty optional.
class EndpointControlTest : public AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        ASSERT_TRUE(sa::installVirtualEndpoints());
        // Cleared last, so that the calls counted later come from the test body alone.
        as::clearPolicyCalls();
    }
    static std::u16string id(unsigned cable, unsigned direction) { return sa::virtualEndpointId(cable, direction); }
    static std::u16string desc(const std::u16string& endpoint) {
        const auto value = as::property(endpoint, p::PKEY_Device_DeviceDesc);
        return value ? value->text : u"(absent)";
    }
    // 0xFFFFFFFF marks a property that is absent, which must stay distinct from 0, the value of
    // the endpoint that may become the default.
    static std::uint32_t neverDefault(const std::u16string& endpoint) {
        const auto value = as::property(endpoint, NeverSetAsDefaultEndpoint);
        return value ? value->number : 0xFFFFFFFFu;
    }
    // Counts over the whole record since the last clearPolicyCalls, so a test has to clear it
    // before a step whose calls it wants to count alone.
    static std::size_t calls(as::Call call) {
        std::size_t n = 0;
        for (const as::PolicyCall& c : as::policyCalls()) n += c.call == call ? 1 : 0;
        return n;
    }
};

// A requested name loses its last bracketed part, and an empty one becomes Output or Input by
// direction. The result is compared with the present description, case included, and written only
// when it differs.
TEST_F(EndpointControlTest, RenameWritesTheBaseOfTheWantedName) {
    struct Case {
        const char* label;
        unsigned direction;
        std::u16string before;  // device description before
        std::u16string requested;
        std::u16string written;  // empty = nothing written
    };
    // For example, "Game (KOVA Virtual Audio Device)" reduces to "Game", which equals the
    // description, so nothing is written. "Mic (USB) (Front)" loses only "(Front)". "Music)" has
    // no opening bracket and stays whole.
    const Case cases[] = {
        {"empty render name", 0, u"KOVA Output 1", u"", u"Output"},
        {"empty capture name", 1, u"KOVA Input 1", u"", u"Input"},
        {"same name as shown, with the interface suffix", 0, u"Game",
         u"Game (KOVA Virtual Audio Device)", u""},
        {"same name without the suffix", 0, u"Game", u"Game", u""},
        {"two bracketed parts keep all before the last", 0, u"KOVA Output 1", u"Mic (USB) (Front)", u"Mic (USB)"},
        {"closing bracket without an opening one", 0, u"KOVA Output 1", u"Music)", u"Music)"},
        {"a plain new name", 1, u"KOVA Input 1", u"Chat", u"Chat"},
        {"case differs: written", 0, u"Game", u"game", u"game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string endpoint = id(0, c.direction);
        // The cases share cable 0, so each one sets its own starting description rather than
        // inheriting the name written by the case before it.
        ASSERT_TRUE(as::setProperty(endpoint, p::PKEY_Device_DeviceDesc, {p::VT_LPWSTR, 0, c.before}));
        as::clearPolicyCalls();
        EngineLogCapture log;
        // The result is true even when the name already matches and no write takes place.
        EXPECT_TRUE(ec::renameEndpoint(0, c.direction, c.requested));
        if (c.written.empty()) {
            EXPECT_EQ(calls(as::Call::PolicySetPropertyValue), 0u);
            EXPECT_EQ(desc(endpoint), c.before);
        } else {
            EXPECT_EQ(calls(as::Call::PolicySetPropertyValue), 1u);
            EXPECT_EQ(desc(endpoint), c.written);
            EXPECT_TRUE(log.has("[endpoint_control] cable 0 " + std::string(c.direction ? "capture" : "render") +
                                " renamed -> DeviceDesc=\"" + narrow(c.written) + "\"\n"));
            // The next lookup sees the new name at once.
            EXPECT_EQ(ec::findEndpoint(0, c.direction)->name, c.written + u" (KOVA Virtual Audio Device)");
        }
    }
}

// A missing endpoint and a refused write both come back as false; the refused write also logs the
// endpoint id and the error code.
TEST_F(EndpointControlTest, RenameFailuresReportFalse) {
    ASSERT_TRUE(as::removeDevice(id(3, 0)));
    EXPECT_FALSE(ec::renameEndpoint(3, 0, u"Music"));
    ASSERT_TRUE(as::injectFault({as::Call::PolicySetPropertyValue, id(4, 0), -1, p::E_ACCESSDENIED, 0, -1}));
    EngineLogCapture log;
    EXPECT_FALSE(ec::renameEndpoint(4, 0, u"Music"));
    EXPECT_TRUE(log.has("[endpoint_control] SetPropertyValue(DeviceDesc) failed " + narrow(id(4, 0)) +
                        ": 0x80070005\n"));
}

// Conforming means 48000 Hz, two channels and float samples. Live means active or disabled;
// unplugged and not-present endpoints keep their format even when it is a wrong one.
TEST_F(EndpointControlTest, NormalisesOnlyNonConformingLiveEndpoints) {
    struct Setup {
        unsigned cable;
        std::vector<p::BYTE> format;
        p::DWORD state;
        bool rewritten;
    };
    // Cable 1 holds the other form of the float format and is left alone, so both forms conform.
    // Cable 5 has the right rate and channel count but PCM samples, which is enough for a rewrite.
    // Cables 6 and 7 hold a wrong format but are not live.
    const Setup setups[] = {
        {0, as::floatFormat(48000, 2, true), p::DEVICE_STATE_ACTIVE, false},
        {1, as::floatFormat(48000, 2, false), p::DEVICE_STATE_DISABLED, false},
        {2, as::floatFormat(44100, 2, true), p::DEVICE_STATE_ACTIVE, true},
        {3, as::pcmFormat(48000, 2, 16, true), p::DEVICE_STATE_DISABLED, true},
        {4, as::floatFormat(48000, 1, true), p::DEVICE_STATE_ACTIVE, true},
        {5, as::pcmFormat(48000, 2, 32, true), p::DEVICE_STATE_ACTIVE, true},
        {6, as::pcmFormat(44100, 2, 16, true), p::DEVICE_STATE_UNPLUGGED, false},
        {7, as::pcmFormat(44100, 2, 16, true), p::DEVICE_STATE_NOTPRESENT, false},
    };
    for (const Setup& s : setups) {
        ASSERT_TRUE(as::setMixFormat(id(s.cable, 0), s.format));
        ASSERT_TRUE(as::setDeviceState(id(s.cable, 0), s.state));
    }
    // A "shadow-" endpoint is never touched, whatever it holds.
    as::DeviceDeclaration shadow = sa::virtualEndpointDeclaration(8, 0);
    // The real render endpoint of cable 8 is removed first, so it cannot add to the count. The
    // shadow copy holds the default 44.1 kHz 16-bit format and would be rewritten if its id prefix
    // did not exclude it.
    ASSERT_TRUE(as::removeDevice(id(8, 0)));
    shadow.id = u"shadow-" + shadow.id;
    ASSERT_TRUE(as::addDevice(shadow));
    // One rewrite fails: the others still happen.
    ASSERT_TRUE(as::injectFault({as::Call::PolicySetDeviceFormat, id(9, 1), -1, p::E_INVALIDARG, 0, -1}));
    // Capture cable 9 is left out and keeps a format that needs rewriting; otherwise the injected
    // fault would never be reached.
    for (unsigned cable = 0; cable < 9; ++cable) {
        ASSERT_TRUE(as::setMixFormat(id(cable, 1), as::floatFormat(48000, 2, true)));
    }
    EngineLogCapture log;
    // Cables 2, 3, 4, 5 of render and 9 of render (default 44.1 kHz 16-bit); 9 of capture fails.
    EXPECT_EQ(ec::normalizeEndpointFormats(), 5);
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.cable);
        const std::vector<p::BYTE> now = as::mixFormat(id(s.cable, 0));
        if (s.rewritten) {
            EXPECT_EQ(now, as::floatFormat(48000, 2, true));
        } else {
            EXPECT_EQ(now, s.format);
        }
    }
    EXPECT_EQ(as::mixFormat(shadow.id), as::pcmFormat(44100, 2, 16, true));
    EXPECT_TRUE(log.has("[endpoint_control] SetDeviceFormat(capture cable 9) failed: 0x80070057\n"));
    EXPECT_TRUE(log.has("[endpoint_control] normalized 5 endpoint default format(s) to 48000 Hz 2 ch float\n"));
    // The second pass finds the five rewritten endpoints conforming. A failed rewrite is not
    // counted, so capture cable 9 adds nothing.
    EXPECT_EQ(ec::normalizeEndpointFormats(), 0);
}

// Success means that the endpoint was seen in the wanted state, not merely that the policy call
// was accepted.
TEST_F(EndpointControlTest, EnableAndDisableAreVerifiedByTheDeviceState) {
    EngineLogCapture log;
    EXPECT_TRUE(ec::setEndpointEnabled(2, 0, false));
    EXPECT_EQ(as::deviceState(id(2, 0)), p::DEVICE_STATE_DISABLED);
    EXPECT_TRUE(ec::setEndpointEnabled(2, 0, true));
    EXPECT_EQ(as::deviceState(id(2, 0)), p::DEVICE_STATE_ACTIVE);
    EXPECT_TRUE(log.has("[endpoint_control] cable 2 render -> DISABLED\n"));
    EXPECT_TRUE(log.has("[endpoint_control] cable 2 render -> ENABLED\n"));
    as::clearPolicyCalls();
    EXPECT_TRUE(ec::setEndpointEnabled(2, 0, true));  // already so: no call
    EXPECT_EQ(calls(as::Call::PolicySetEndpointVisibility), 0u);

    // A change that shows up late is still verified.
    ASSERT_TRUE(as::setWriteLag(id(3, 1), 120));
    // The lag delays the new state, so a single read straight after the call would still see the
    // endpoint active. The function has to keep reading until the change appears.
    EXPECT_TRUE(ec::setEndpointEnabled(3, 1, false));
    EXPECT_EQ(as::deviceState(id(3, 1)), p::DEVICE_STATE_DISABLED);
}

// With kNever the policy call still returns S_OK but the state stays active, so only the read-back
// can reveal the failure.
TEST_F(EndpointControlTest, ChangesThatNeverShowFailAfterTheVerifyWindow) {
    ASSERT_TRUE(as::setWriteLag(id(6, 0), as::kNever));
    EngineLogCapture log;
    const auto start = p::GetTickCount64();
    EXPECT_FALSE(ec::setEndpointEnabled(6, 0, false));
    // The lower bound shows that the state was watched for at least 450 ms before giving up. There
    // is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(p::GetTickCount64() - start, 450u);
    // The three escaped bytes are a UTF-8 em dash. A hex escape takes in every hex digit that
    // follows it, so the space after x94 is what ends it.
    EXPECT_TRUE(log.has("[endpoint_control] SetEndpointVisibility(" + narrow(id(6, 0)) +
                        ", 0) returned S_OK but the endpoint never transitioned \xE2\x80\x94 treating as failure\n"));
    EXPECT_EQ(as::deviceState(id(6, 0)), p::DEVICE_STATE_ACTIVE);
}

// Disabling an endpoint that is missing, not present or unplugged succeeds at once, because it is
// already not active. Enabling one fails, because the policy service is used only for active or
// disabled endpoints.
TEST_F(EndpointControlTest, MissingAndGhostEndpointsAreNeverEnabled) {
    ASSERT_TRUE(as::removeDevice(id(1, 1)));
    ASSERT_TRUE(sa::driverSetEndpointVisible(4, 0, false));  // not present: a ghost record
    ASSERT_TRUE(as::setDeviceState(id(5, 0), p::DEVICE_STATE_UNPLUGGED));
    EngineLogCapture log;
    EXPECT_FALSE(ec::setEndpointEnabled(1, 1, true));
    EXPECT_TRUE(ec::setEndpointEnabled(1, 1, false));
    EXPECT_FALSE(ec::setEndpointEnabled(4, 0, true));
    EXPECT_TRUE(ec::setEndpointEnabled(4, 0, false));
    EXPECT_TRUE(ec::setEndpointEnabled(5, 0, false));  // not active already
    EXPECT_FALSE(ec::setEndpointEnabled(5, 0, true));  // unplugged is a ghost too
    // None of the six requests above reaches the policy service.
    EXPECT_EQ(calls(as::Call::PolicySetEndpointVisibility), 0u);
    EXPECT_TRUE(log.has("[endpoint_control] setEnabled: cable 1 dir capture not found\n"));
    // State 0x4 is the not-present state of cable 4; the 0x8 checked next is the unplugged state
    // of cable 5.
    EXPECT_TRUE(log.has("[endpoint_control] setEnabled: cable 4 render is a ghost record (state 0x4) \xE2\x80\x94 "
                        "refusing (endpoint needs reinstall)\n"));
    EXPECT_TRUE(log.has("(state 0x8)"));
    // Shown again by the driver, it is a live endpoint once more.
    ASSERT_TRUE(sa::driverSetEndpointVisible(4, 0, true));
    EXPECT_TRUE(ec::setEndpointEnabled(4, 0, false));
    EXPECT_EQ(as::deviceState(id(4, 0)), p::DEVICE_STATE_DISABLED);
}

// The property is 0 on the selected endpoint, 519 on the other capture endpoints and 263 on the
// other render endpoints. Only the given direction is written, so render still reads as absent
// after the first call.
TEST_F(EndpointControlTest, EligibilityMakesOnlyTheSelectedEndpointDefaultable) {
    // Starts non-empty, so the check below proves that success clears the text.
    std::string error = "stale";
    ASSERT_TRUE(ec::updateDefaultEligibility(1, 6u, &error)) << error;
    EXPECT_TRUE(error.empty());
    for (unsigned cable = 0; cable < 10; ++cable) {
        EXPECT_EQ(neverDefault(id(cable, 1)), cable == 6 ? 0u : 519u) << cable;
        EXPECT_EQ(neverDefault(id(cable, 0)), 0xFFFFFFFFu) << cable;  // render untouched
    }
    // Unchanged values are not written again.
    as::clearPolicyCalls();
    ASSERT_TRUE(ec::updateDefaultEligibility(1, 6u, &error));
    EXPECT_EQ(calls(as::Call::PolicySetPropertyValue), 0u);
    // No selection: every render endpoint becomes never-default.
    ASSERT_TRUE(ec::updateDefaultEligibility(0, std::nullopt, &error));
    for (unsigned cable = 0; cable < 10; ++cable) EXPECT_EQ(neverDefault(id(cable, 0)), 263u);
}

TEST_F(EndpointControlTest, EligibilityErrors) {
    struct Case {
        const char* label;
        std::vector<as::Fault> faults;
        std::optional<std::uint32_t> selected;
        const char* error;
    };
    // The second row breaks only the capture half of the enumeration although the update is for
    // render, so both halves must be complete. The third row needs both faults, because with the
    // first alone the Vista layout would serve.
    const Case cases[] = {
        {"cable out of range", {}, 10u, "selected cable is outside 0..9"},
        {"incomplete enumeration",
         {{as::Call::EnumAudioEndpoints, u"", p::eCapture, p::E_FAIL, 0, -1}},
         1u,
         "KOVA endpoint enumeration is incomplete"},
        {"no policy service",
         {{as::Call::CreatePolicyConfig, u"", -1, p::REGDB_E_CLASSNOTREG, 0, -1},
          {as::Call::CreatePolicyConfigVista, u"", -1, p::E_NOINTERFACE, 0, -1}},
         1u,
         "Windows audio policy service is unavailable"},
        {"write refused",
         {{as::Call::PolicySetPropertyValue, u"", -1, p::E_ACCESSDENIED, 0, -1}},
         1u,
         "could not update default-device eligibility"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Faults left from the row before would mix with the new ones, and a cached complete list
        // would hide the enumeration fault.
        as::clearFaults();
        ec::invalidateEndpointCache();
        for (const as::Fault& f : c.faults) ASSERT_TRUE(as::injectFault(f));
        std::string error;
        EXPECT_FALSE(ec::updateDefaultEligibility(0, c.selected, &error));
        EXPECT_EQ(error, c.error);
    }
    as::clearFaults();
    ASSERT_TRUE(as::removeDevice(id(2, 0)));
    ec::invalidateEndpointCache();
    std::string error;
    // Cable 2 is a valid number here, so the error names the absent endpoint and not the range.
    EXPECT_FALSE(ec::updateDefaultEligibility(0, 2u, &error));
    EXPECT_EQ(error, "selected KOVA endpoint is not present");
    // A write that never reads back.
    ASSERT_TRUE(as::setWriteLag(id(3, 0), as::kNever));
    // Cable 1 is selected but the lag sits on cable 3, so a single unselected endpoint that does
    // not read back fails the whole update. Cable 2 is still removed, which shows that an absent
    // unselected cable does not stop it.
    EXPECT_FALSE(ec::updateDefaultEligibility(0, 1u, &error));
    EXPECT_EQ(error, "default-device eligibility did not verify");
}

// Taking the default also rewrites eligibility, leaving the chosen cable at 0 and its neighbours
// at 263. A role is set only where its present default is another endpoint.
TEST_F(EndpointControlTest, SetCableAsDefaultSetsAllThreeRoles) {
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{speakers}", u"Speakers")));
    for (int role = 0; role < 3; ++role) {
        // All three roles start on another device, so each of them needs its own call.
        ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, static_cast<p::ERole>(role), u"{0.0.0.00000000}.{speakers}"));
    }
    std::string error;
    EXPECT_EQ(ec::setCableAsDefault(7, 0, &error), ec::DefaultRoleResult::applied) << error;
    for (int role = 0; role < 3; ++role) {
        EXPECT_EQ(as::defaultEndpoint(p::eRender, static_cast<p::ERole>(role)), id(7, 0));
    }
    EXPECT_EQ(calls(as::Call::PolicySetDefaultEndpoint), 3u);
    EXPECT_EQ(neverDefault(id(7, 0)), 0u);
    EXPECT_EQ(neverDefault(id(6, 0)), 263u);

    // Already the default for every role: no call at all.
    as::clearPolicyCalls();
    EXPECT_EQ(ec::setCableAsDefault(7, 0, &error), ec::DefaultRoleResult::applied);
    EXPECT_EQ(calls(as::Call::PolicySetDefaultEndpoint), 0u);

    // Only the roles that differ are set.
    ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, p::eCommunications, u"{0.0.0.00000000}.{speakers}"));
    as::clearPolicyCalls();
    EXPECT_EQ(ec::setCableAsDefault(7, 0, &error), ec::DefaultRoleResult::applied);
    ASSERT_EQ(calls(as::Call::PolicySetDefaultEndpoint), 1u);
    // The recorded argument is the role, and eCommunications has the value 2.
    EXPECT_EQ(as::policyCalls().back().argument, 2u);
}

// A disabled endpoint gets no role and the result is unavailable rather than failed, yet the
// eligibility of all ten capture endpoints is still written with cable 4 as the selected one.
TEST_F(EndpointControlTest, SetCableAsDefaultOnADisabledEndpoint) {
    ASSERT_TRUE(as::setDeviceState(id(4, 1), p::DEVICE_STATE_DISABLED));
    std::string error;
    EXPECT_EQ(ec::setCableAsDefault(4, 1, &error), ec::DefaultRoleResult::unavailable);
    EXPECT_EQ(error, "selected KOVA endpoint is disabled");
    for (unsigned cable = 0; cable < 10; ++cable) {
        EXPECT_EQ(neverDefault(id(cable, 1)), cable == 4 ? 0u : 519u);
    }
    EXPECT_EQ(calls(as::Call::PolicySetDefaultEndpoint), 0u);
}

// Unavailable is the answer when the state of the endpoint rules it out; failed covers a bad cable
// number and roles that could not be set or confirmed.
TEST_F(EndpointControlTest, SetCableAsDefaultFailures) {
    std::string error;
    EXPECT_EQ(ec::setCableAsDefault(10, 0, &error), ec::DefaultRoleResult::failed);
    EXPECT_EQ(error, "selected cable is outside 0..9");
    ASSERT_TRUE(as::setDeviceState(id(2, 0), p::DEVICE_STATE_UNPLUGGED));
    // A cached list could still show cable 2 as active.
    ec::invalidateEndpointCache();
    EXPECT_EQ(ec::setCableAsDefault(2, 0, &error), ec::DefaultRoleResult::unavailable);
    EXPECT_EQ(error, "selected KOVA endpoint is unavailable");

    // The closing 1, 1 lets the first role call pass and fails the next one, which is why the log
    // names role 1.
    ASSERT_TRUE(as::injectFault({as::Call::PolicySetDefaultEndpoint, id(3, 0), -1, p::E_ACCESSDENIED, 1, 1}));
    EngineLogCapture log;
    EXPECT_EQ(ec::setCableAsDefault(3, 0, &error), ec::DefaultRoleResult::failed);
    EXPECT_EQ(error, "Windows rejected a default-device role");
    EXPECT_TRUE(log.has("[endpoint_control] SetDefaultEndpoint(" + narrow(id(3, 0)) +
                        ", role=1) failed: 0x80070005\n"));

    // Windows accepts the roles but never reports them.
    as::setDefaultLag(as::kNever);
    EXPECT_EQ(ec::setCableAsDefault(5, 0, &error), ec::DefaultRoleResult::failed);
    EXPECT_EQ(error, "Windows default-device roles did not verify");
    // Put back so that the last check fails through its own fault and not through unreported
    // roles.
    as::setDefaultLag(0);

    ec::discoverEndpoints();  // a fresh cache: the next enumerator is the one for the roles
    // This fault fires once. Without a cached list, discovery would use up that failure and the
    // role step would get a working enumerator.
    ASSERT_TRUE(as::injectFault({as::Call::CreateEnumerator, u"", -1, p::E_FAIL, 0, 1}));
    EXPECT_EQ(ec::setCableAsDefault(5, 0, &error), ec::DefaultRoleResult::failed);
    EXPECT_EQ(error, "MMDevice enumerator is unavailable");
}

TEST_F(EndpointControlTest, PolicyServiceFallsBackToTheVistaLayout) {
    ASSERT_TRUE(as::injectFault({as::Call::CreatePolicyConfig, u"", -1, p::REGDB_E_CLASSNOTREG, 0, -1}));
    std::string error;
    EXPECT_EQ(ec::setCableAsDefault(1, 0, &error), ec::DefaultRoleResult::applied) << error;
    EXPECT_EQ(as::defaultEndpoint(p::eRender, p::eMultimedia), id(1, 0));
    // The first fault is still in place, so now neither layout can be created, and the log gives
    // both error codes.
    ASSERT_TRUE(as::injectFault({as::Call::CreatePolicyConfigVista, u"", -1, p::E_NOINTERFACE, 0, -1}));
    EngineLogCapture log;
    ec::PolicyConfigPair pair;
    // createPolicyConfig is called directly here, so the test sets up COM on this thread itself
    // and balances it below. S_OK, not S_FALSE, also means that the earlier call left no COM
    // initialisation behind.
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    EXPECT_FALSE(ec::createPolicyConfig(pair));
    p::CoUninitialize();
    EXPECT_TRUE(log.has("[endpoint_control] IPolicyConfig unavailable \xE2\x80\x94 modern IID: 0x80040154, Vista IID: "
                        "0x80004002\n"));
    // A pair that holds no service answers E_FAIL instead of calling through a null pointer.
    EXPECT_EQ(pair.setDefaultEndpoint(id(1, 0), p::eConsole), p::E_FAIL);
}

// The second call of the first pair falls inside the same second and is dropped without a
// broadcast.
TEST_F(EndpointControlTest, NudgesAtMostOncePerSecond) {
    EngineLogCapture log;
    ec::nudgeDeviceWatchers();
    ec::nudgeDeviceWatchers();
    EXPECT_EQ(as::broadcastCount(), 1u);
    // Just over one second, so that the next nudge is really attempted and meets the fault.
    platform::Sleep(1010);
    ASSERT_TRUE(as::injectFault({as::Call::Broadcast, u"", -1, p::HRESULT_FROM_WIN32(5), 0, 1}));
    ec::nudgeDeviceWatchers();
    // A failed broadcast is not counted, so the number stays at 1. The log shows the plain Win32
    // code 5 rather than the HRESULT built from it.
    EXPECT_EQ(as::broadcastCount(), 1u);
    EXPECT_TRUE(log.has("[endpoint_control] device-watcher nudge failed (5)\n"));
    const std::string broadcasts = test::readFile(platform::worldPath("log/broadcasts.log"));
    EXPECT_NE(broadcasts.find("msg=0x0219 wparam=7 lparam=0"), std::string::npos);
}

}  // namespace
}  // namespace kova::audio_test
