/*
 * Runs the default-endpoint enforcer against a simulated Windows audio system with two physical
 * devices and the virtual cables. A test saves a policy file, starts the enforcer, and its worker
 * thread makes passes that apply the chosen render and capture cables; device notifications, wakes
 * and retries bring further passes. As the worker runs on its own, tests wait for a status or a
 * pass count before they check the result. Tests of setPolicy's own effect stop the worker first,
 * so that no pass can change the status in between. One-shot hooks and injected faults force the
 * failure paths.
 */
#include "engine/driver/default_endpoint_enforcer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "engine/driver/default_endpoint_sink.h"
#include "engine/driver/default_endpoint_state.h"
#include "engine/driver/endpoint_properties.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/sync/sync.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;
namespace de = kova::default_endpoint;
using de::EnforcementState;

const std::u16string kSpeakers = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-00000000005e}";
const std::u16string kMicrophone = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-00000000003c}";
constexpr p::ERole kRoles[] = {p::eConsole, p::eMultimedia, p::eCommunications};

// Gives the exact bytes a policy has on disk, so that tests can compare whole files or damage a
// chosen part of a valid record.
std::string policyRecord(const de::DefaultEndpointPolicy& policy) {
    std::uint8_t bytes[de::kPolicyFileBytes];
    de::encodePolicy(policy, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class DefaultEndpointEnforcerTest : public AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        // The physical devices come first, so Windows has them as its defaults.
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kSpeakers, u"Speakers")));
        ASSERT_TRUE(as::addDevice(sa::physicalInput(kMicrophone, u"Microphone")));
        ASSERT_TRUE(sa::installVirtualEndpoints());
        path = de::defaultPolicyFilePath();
        ASSERT_FALSE(path.empty());
    }
    std::string policyHost() { return world.kovaDataDir() + "/default_endpoint_policy.bin"; }
    // Puts the record straight into place without the enforcer's own save, so no backup file
    // appears beside it.
    void writePolicyFile(const de::DefaultEndpointPolicy& policy) { test::writeFile(policyHost(), policyRecord(policy)); }

    static std::u16string cableId(int cable, unsigned direction) {
        return sa::virtualEndpointId(static_cast<unsigned>(cable), direction);
    }
    // True when all three roles of the direction name this endpoint. Windows keeps a default for
    // each role, so a check of one would miss a half-applied policy.
    static bool defaultIs(p::EDataFlow flow, const std::u16string& id) {
        for (p::ERole role : kRoles) {
            if (as::defaultEndpoint(flow, role) != id) return false;
        }
        return true;
    }
    // An absent property comes back as 0xFFFFFFFF, which keeps "not set" apart from the 0 that the
    // chosen cable carries.
    static std::uint32_t neverDefault(const std::u16string& id) {
        const auto value = as::property(id, NeverSetAsDefaultEndpoint);
        return value ? value->number : 0xFFFFFFFFu;
    }
    static bool stateIs(const de::Enforcer& enforcer, EnforcementState render, EnforcementState capture) {
        // Both directions are judged from one snapshot, so a pass that ends between two status
        // calls cannot mix an old state with a new one.
        const de::EnforcementSnapshot s = enforcer.status();
        return s.render.state == render && s.capture.state == capture;
    }
    // Two wakes, each waited for: the second pass surely began after the caller's change.
    static void runFreshPass(de::Enforcer& enforcer) {
        for (int i = 0; i < 2; ++i) {
            // The count is taken before the wake. Read afterwards, it might already include the
            // pass being waited for, and the wait would then need yet another one.
            const std::uint64_t before = enforcer.passCountForTesting();
            enforcer.wake();
            ASSERT_TRUE(waitUntil([&] { return enforcer.passCountForTesting() > before; }));
        }
    }

    std::u16string path;
};

// The policy {3, 5} picks cable 3 for render and cable 5 for capture. The stale error text shows
// that a successful start clears the caller's string instead of leaving it alone.
TEST_F(DefaultEndpointEnforcerTest, StartAppliesTheSavedPolicyToEveryRole) {
    writePolicyFile({3, 5});
    de::Enforcer enforcer(u"");  // the default path
    std::string error = "stale";
    ASSERT_TRUE(enforcer.start(&error));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Active); }));
    EXPECT_TRUE(defaultIs(p::eRender, cableId(3, 0)));
    EXPECT_TRUE(defaultIs(p::eCapture, cableId(5, 1)));
    // Only the chosen cable of each direction may be a default.
    for (int cable = 0; cable < 10; ++cable) {
        SCOPED_TRACE(cable);
        // The chosen cable has to read 0 here, or it would still be barred from being a default.
        // The other nine carry 263 for render and 519 for capture.
        EXPECT_EQ(neverDefault(cableId(cable, 0)), cable == 3 ? 0u : 263u);
        EXPECT_EQ(neverDefault(cableId(cable, 1)), cable == 5 ? 0u : 519u);
    }
    const de::EnforcementSnapshot s = enforcer.status();
    EXPECT_EQ(s.renderCable, 3);
    EXPECT_EQ(s.captureCable, 5);
    EXPECT_EQ(s.render.cable, 3);
    EXPECT_EQ(s.render.detail, "");
    EXPECT_NE(s.render.lastAttemptTick, 0u);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.storageError, "");
    enforcer.stop();
    EXPECT_FALSE(enforcer.status().running);
    enforcer.stop();  // twice is harmless
}

TEST_F(DefaultEndpointEnforcerTest, WithoutAChoiceEveryProductEndpointIsNeverDefault) {
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    // The endpoint properties checked below are set by a pass, so the test waits for a finished
    // pass and not for a state.
    ASSERT_TRUE(waitUntil([&] { return enforcer.passCountForTesting() >= 1; }));
    const de::EnforcementSnapshot s = enforcer.status();
    EXPECT_EQ(s.render.state, EnforcementState::Disabled);
    EXPECT_EQ(s.capture.state, EnforcementState::Disabled);
    EXPECT_EQ(s.render.cable, -1);
    EXPECT_NE(s.render.lastAttemptTick, 0u);
    EXPECT_EQ(s.storageError, "");  // a missing file is no error
    for (int cable = 0; cable < 10; ++cable) {
        EXPECT_EQ(neverDefault(cableId(cable, 0)), 263u);
        EXPECT_EQ(neverDefault(cableId(cable, 1)), 519u);
    }
    EXPECT_TRUE(defaultIs(p::eRender, kSpeakers));  // the user's own devices are left alone
    EXPECT_TRUE(defaultIs(p::eCapture, kMicrophone));
    EXPECT_FALSE(test::fileExists(policyHost()));   // nothing was written
}

TEST_F(DefaultEndpointEnforcerTest, ADefaultSwitchedAwayIsSwitchedBack) {
    writePolicyFile({2, -1});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Disabled); }));
    // Roles are switched one at a time, so a single changed role must be enough to bring the
    // enforcer back, with the other two still on the cable.
    for (p::ERole role : kRoles) {
        SCOPED_TRACE(static_cast<int>(role));
        ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, role, kSpeakers));  // the user, in the sound settings
        ASSERT_TRUE(waitUntil([&] { return defaultIs(p::eRender, cableId(2, 0)); }));
    }
    // A pass that raced the user's switch may have ended in an error; the next one mends it.
    EXPECT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Active; }))
        << enforcer.status().render.detail;
}

// Every pass after a wake waits 100 ms first, so a storm of notifications cannot make
// the worker spin; a slower machine only runs fewer passes. (The benchmark measures it
// against a program switching as fast as it can.)
TEST_F(DefaultEndpointEnforcerTest, AProgramThatKeepsSwitchingTheDefaultGetsAtMostTenPassesASecond) {
    writePolicyFile({2, -1});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Active; }));
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        while (flipping.load()) {
            for (p::ERole role : kRoles) as::setDefaultEndpoint(p::eRender, role, kSpeakers);
            p::Sleep(1);  // still a hundred times the pass rate, without taking a core from the suite
        }
    });
    const std::uint64_t passesBefore = enforcer.passCountForTesting();
    const p::ULONGLONG begin = p::GetTickCount64();
    p::Sleep(1500);
    const std::uint64_t passes = enforcer.passCountForTesting() - passesBefore;
    const p::ULONGLONG elapsed = p::GetTickCount64() - begin;
    // The other thread is stopped and joined before the checks, so it cannot take the default away
    // again during the last wait, and no joinable thread is left to be destroyed.
    flipping.store(false);
    flipper.join();
    EXPECT_GE(passes, 1u);  // it does fight back
    // For a run of 1500 ms the limit is 1500 / 100 + 2 = 17 passes. The two spare passes allow for
    // the edges of the measurement, and the measured time is used because Sleep may last longer
    // than asked.
    EXPECT_LE(passes, elapsed / 100 + 2) << passes << " passes in " << elapsed << " ms";
    // Once the other program gives up, the cable is the default again.
    enforcer.wake();
    ASSERT_TRUE(waitUntil([&] { return defaultIs(p::eRender, cableId(2, 0)); }));
}

// Covers two ways of being unavailable: render cable 4 is hidden and capture cable 6 is present
// but disabled. Both are Pending and not Error, and they differ in the detail text.
TEST_F(DefaultEndpointEnforcerTest, AnUnavailableEndpointStaysPendingUntilItAppears) {
    ASSERT_TRUE(sa::driverSetEndpointVisible(4, 0, false));
    ASSERT_TRUE(as::setDeviceState(cableId(6, 1), p::DEVICE_STATE_DISABLED));
    writePolicyFile({4, 6});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return enforcer.passCountForTesting() >= 1; }));
    de::EnforcementSnapshot s = enforcer.status();
    EXPECT_EQ(s.render.state, EnforcementState::Pending);
    EXPECT_EQ(s.render.detail, "selected KOVA endpoint is unavailable");
    EXPECT_EQ(s.capture.state, EnforcementState::Pending);
    EXPECT_EQ(s.capture.detail, "selected KOVA endpoint is disabled");
    // While the chosen cable cannot be used, the physical device stays the default, so the user is
    // not left without sound.
    EXPECT_TRUE(defaultIs(p::eRender, kSpeakers));

    // The device change brings a pass that applies the policy.
    ASSERT_TRUE(sa::driverSetEndpointVisible(4, 0, true));
    ASSERT_TRUE(as::setDeviceState(cableId(6, 1), p::DEVICE_STATE_ACTIVE));
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Active); }));
    EXPECT_TRUE(defaultIs(p::eRender, cableId(4, 0)));
    EXPECT_TRUE(defaultIs(p::eCapture, cableId(6, 1)));
}

TEST_F(DefaultEndpointEnforcerTest, ClearingTheChoiceDisablesTheDirection) {
    writePolicyFile({1, 1});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Active); }));
    // The arguments are the direction, the new cable, whether to compare first, the cable to
    // compare with, and the error text. Here -1 clears render with no comparison.
    ASSERT_TRUE(enforcer.setPolicy(0, -1, false, 0, nullptr));
    EXPECT_EQ(enforcer.status().render.state, EnforcementState::Disabled);
    runFreshPass(enforcer);
    EXPECT_EQ(neverDefault(cableId(1, 0)), 263u);
    EXPECT_EQ(enforcer.status().render.state, EnforcementState::Disabled);
    EXPECT_EQ(enforcer.status().capture.state, EnforcementState::Active);
    // Clearing one direction rewrites the whole record, so the capture choice has to be carried
    // over from the policy in force.
    EXPECT_EQ(test::readFile(policyHost()), policyRecord({-1, 1}));
}

// With the comparison on, setPolicy acts only if the cable in force is the expected one. A caller
// can thus release its own choice without undoing a later one, and a mismatch still counts as
// success.
TEST_F(DefaultEndpointEnforcerTest, SetPolicyWritesOnlyAChange) {
    writePolicyFile({2, 7});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Active); }));
    enforcer.stop();  // the statuses below are setPolicy's own, not a pass's

    struct Case {
        const char* label;
        std::uint32_t direction;
        std::int32_t cable;
        bool compare;
        std::int32_t expected;
        bool written;
        std::string file;  // afterwards
        EnforcementState render;
        EnforcementState capture;
    };
    // The cases build on one another, so their order matters. From {2, 7}, releasing capture cable
    // 7 leaves {2, -1}, then render 9 gives {9, -1}, and direction 7 is taken as render and gives
    // {8, -1}.
    const Case cases[] = {
        {"cable already in force", 0, 2, false, 0, false, policyRecord({2, 7}), EnforcementState::Active,
         EnforcementState::Active},
        {"release of another cable", 0, -1, true, 4, false, policyRecord({2, 7}), EnforcementState::Active,
         EnforcementState::Active},
        {"release of the named cable", 1, -1, true, 7, true, policyRecord({2, -1}), EnforcementState::Active,
         EnforcementState::Disabled},
        {"new render cable", 0, 9, false, 0, true, policyRecord({9, -1}), EnforcementState::Pending,
         EnforcementState::Disabled},
        {"any direction but 1 is render", 7, 8, false, 0, true, policyRecord({8, -1}), EnforcementState::Pending,
         EnforcementState::Disabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink((policyHost() + ".bak").c_str());
        const de::EnforcementSnapshot before = enforcer.status();
        std::string error = "stale";
        ASSERT_TRUE(enforcer.setPolicy(c.direction, c.cable, c.compare, c.expected, &error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(test::readFile(policyHost()), c.file);
        // A save first copies the valid old file to ".bak". With that file removed before the
        // case, its return shows that a write took place even where the contents alone would not
        // tell.
        EXPECT_EQ(test::fileExists(policyHost() + ".bak"), c.written);
        const de::EnforcementSnapshot after = enforcer.status();
        EXPECT_EQ(after.render.state, c.render);
        EXPECT_EQ(after.capture.state, c.capture);
        if (!c.written) {
            // A call that changes nothing must leave the attempt time alone too, as no enforcement
            // was tried.
            EXPECT_EQ(after.render.lastAttemptTick, before.render.lastAttemptTick);
            EXPECT_EQ(after.capture.lastAttemptTick, before.capture.lastAttemptTick);
        }
    }
    // With the worker stopped, the last two saves stay Pending. setPolicy reports what was stored
    // and does not claim that Windows has accepted it.
    EXPECT_EQ(enforcer.status().render.detail, "policy saved; enforcement pending");
    EXPECT_EQ(enforcer.status().render.cable, 8);
}

// A refused call must leave the file, the policy in memory and the status as they were. The cables
// 10 and -2 lie just outside the allowed range at either end.
TEST_F(DefaultEndpointEnforcerTest, SetPolicyRefusalsChangeNothing) {
    writePolicyFile({2, 7});
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return stateIs(enforcer, EnforcementState::Active, EnforcementState::Active); }));
    enforcer.stop();
    std::string error;
    EXPECT_FALSE(enforcer.setPolicy(0, 10, false, 0, &error));
    EXPECT_EQ(error, "policy cable is outside -1..9");
    EXPECT_FALSE(enforcer.setPolicy(1, -2, false, 0, &error));
    EXPECT_EQ(error, "policy cable is outside -1..9");

    // The file cannot be read: nothing is written and memory keeps the old policy.
    p::HANDLE holder =
        p::CreateFileW(path.c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    // The handle is opened with share mode 0, so another open fails with Win32 error 32, a sharing
    // violation, until it is closed.
    ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(enforcer.setPolicy(0, 5, false, 0, &error));
    EXPECT_EQ(error, "CreateFileW(policy) failed (Win32 error 32)");
    p::CloseHandle(holder);
    const de::EnforcementSnapshot s = enforcer.status();
    // Cable 5 was asked for, but memory still says 2, in step with the file. The failed save is
    // reported to its caller alone and does not become a storage error.
    EXPECT_EQ(s.renderCable, 2);
    EXPECT_EQ(s.render.state, EnforcementState::Active);
    EXPECT_EQ(s.storageError, "");
    EXPECT_EQ(test::readFile(policyHost()), policyRecord({2, 7}));
}

TEST_F(DefaultEndpointEnforcerTest, AFileThatFailedToLoadIsRetriedEveryPass) {
    test::writeFile(policyHost(), policyRecord({3, 3}).substr(0, 31));
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    // The error can be read as soon as start returns, without waiting for a pass, so the first
    // load happens within start. Until a load succeeds both directions count as not chosen.
    de::EnforcementSnapshot s = enforcer.status();
    EXPECT_EQ(s.storageError, "policy has the wrong physical size");
    EXPECT_EQ(s.renderCable, -1);
    EXPECT_EQ(s.captureCable, -1);

    // Gone altogether: the error stands.
    ::unlink(policyHost().c_str());
    runFreshPass(enforcer);
    EXPECT_EQ(enforcer.status().storageError, "policy has the wrong physical size");

    // Damaged in another way: the newer text replaces it.
    test::writeFile(policyHost(), "KOVADEFX" + policyRecord({3, 3}).substr(8));
    runFreshPass(enforcer);
    EXPECT_EQ(enforcer.status().storageError, "policy magic is invalid");

    // Repaired: loaded on the next pass and applied.
    writePolicyFile({3, -1});
    runFreshPass(enforcer);
    s = enforcer.status();
    EXPECT_EQ(s.storageError, "");
    EXPECT_EQ(s.renderCable, 3);
    ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Active; }));
}

// Memory already holds {-1, -1} after the failed load, so the usual test for a change would skip
// this save. The standing storage error has to override it, or the damaged file could not be
// replaced by choosing "none".
TEST_F(DefaultEndpointEnforcerTest, ASuccessfulSaveClearsAStorageError) {
    test::writeFile(policyHost(), "damaged");
    test::writeFile(policyHost() + ".bak", "damaged too");
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    EXPECT_EQ(enforcer.status().storageError, "policy has the wrong physical size");
    // The same cable as in memory still writes while the error stands.
    ASSERT_TRUE(enforcer.setPolicy(0, -1, false, 0, nullptr));
    EXPECT_EQ(enforcer.status().storageError, "");
    EXPECT_EQ(test::readFile(policyHost()), policyRecord({-1, -1}));
    EXPECT_EQ(test::readFile(policyHost() + ".bak"), "damaged too");  // damage is never backed up
}

TEST_F(DefaultEndpointEnforcerTest, FailuresReportErrorAndAreRetried) {
    writePolicyFile({5, -1});
    // The fault hits the call that sets cable 5 as a default and stays in force until it is
    // cleared, so retries keep failing in the meantime.
    ASSERT_TRUE(as::injectFault({as::Call::PolicySetDefaultEndpoint, cableId(5, 0), -1, p::E_ACCESSDENIED, 0, -1}));
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Error; }));
    EXPECT_EQ(enforcer.status().render.detail, "Windows rejected a default-device role");
    EXPECT_EQ(enforcer.status().capture.state, EnforcementState::Disabled);
    EXPECT_EQ(de::NotificationSink::liveCount(), 1u);  // re-registered with the same sink
    as::clearFaults();
    // The test sends no wake after clearing the fault, so the worker has to come back through its
    // own retry.
    ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Active; }));
    EXPECT_TRUE(defaultIs(p::eRender, cableId(5, 0)));
}

// The wait starts at 250 ms and doubles. After 4000 the next step would be 8000, which the limit
// cuts to 5000, and it stays there.
TEST(DefaultEndpointBackoff, LadderUpToFiveSeconds) {
    const p::DWORD expected[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
    p::DWORD backoff = 0;
    for (p::DWORD step : expected) {
        backoff = de::nextBackoffMs(backoff);
        EXPECT_EQ(backoff, step);
    }
}

TEST_F(DefaultEndpointEnforcerTest, ASecondStartWhileRunningCreatesNothing) {
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    ASSERT_TRUE(waitUntil([&] { return enforcer.passCountForTesting() >= 1; }));
    const de::EnforcementSnapshot before = enforcer.status();
    // The hook makes the next thread creation fail. The second start succeeds with it armed, which
    // shows that it took the running worker and made no new one.
    de::failNextWorkerThreadForTesting();  // a start that made a thread would fail
    EXPECT_TRUE(enforcer.start(nullptr));
    de::failNextWorkerThreadForTesting();
    // A separate enforcer uses up the hook, which would otherwise fail the first start of a later
    // test.
    EXPECT_FALSE(de::Enforcer(path).start(nullptr));  // consumes the hook
    EXPECT_EQ(de::NotificationSink::liveCount(), 1u);
    EXPECT_EQ(enforcer.status().render.lastAttemptTick, before.render.lastAttemptTick);  // no reload
    EXPECT_TRUE(enforcer.status().running);
}

// Tells failures that start can report from those that come later. Refused COM or a missing thread
// makes start return false, while a throwing pass happens after a successful start and shows up in
// the status. Each case then proves that the same object can be started again.
TEST_F(DefaultEndpointEnforcerTest, AWorkerThatEndsItselfIsReportedAndReapedByTheNextStart) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        bool startResult;
        const char* startError;
        const char* detail;
    };
    const Case cases[] = {
        {"COM refused", [] { de::failNextWorkerComInitForTesting(p::E_OUTOFMEMORY); }, false,
         "default-endpoint worker failed during startup", "COM initialization failed"},
        {"COM already single-threaded is usable", [] { de::failNextWorkerComInitForTesting(p::RPC_E_CHANGED_MODE); },
         true, "", nullptr},
        {"a pass throws", [] { de::throwInNextPassForTesting(); }, true, "",
         "default-endpoint worker threw an exception"},
        {"no thread", [] { de::failNextWorkerThreadForTesting(); }, false,
         "could not create default-endpoint worker thread", nullptr},
    };
    // Cable 0 is a real choice and the lowest valid one, so this also catches code that takes 0
    // for "none".
    writePolicyFile({0, -1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        de::Enforcer enforcer(path);
        c.arrange();
        std::string error = "stale";
        EXPECT_EQ(enforcer.start(&error), c.startResult);
        EXPECT_EQ(error, c.startError);
        if (c.detail != nullptr) {
            ASSERT_TRUE(waitUntil([&] { return !enforcer.status().running; }));
            const de::EnforcementSnapshot s = enforcer.status();
            EXPECT_EQ(s.render.state, EnforcementState::Error);
            EXPECT_EQ(s.render.detail, c.detail);
            EXPECT_EQ(s.render.cable, 0);
            // Capture has no cable chosen, yet it reports Error as well: a dead worker serves
            // neither direction.
            EXPECT_EQ(s.capture.state, EnforcementState::Error);
            EXPECT_EQ(s.capture.detail, c.detail);
            // Nothing is left registered that could wake a closed event.
            ASSERT_TRUE(waitUntil([] { return de::NotificationSink::liveCount() == 0; }));
        }
        // The next start reaps whatever is left and runs a fresh worker.
        ASSERT_TRUE(enforcer.start(&error)) << error;
        ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == EnforcementState::Active; }));
        EXPECT_TRUE(enforcer.status().running);
        enforcer.stop();
        EXPECT_EQ(de::NotificationSink::liveCount(), 0u);
    }
}

TEST_F(DefaultEndpointEnforcerTest, WithoutInnerStateNothingWorks) {
    de::Enforcer enforcer(path);
    ASSERT_TRUE(enforcer.start(nullptr));
    // The worker is stopped before the inner state goes away, so no thread is running on it at
    // that moment.
    enforcer.stop();
    de::destroyEnforcerState(enforcer);
    std::string error;
    EXPECT_FALSE(enforcer.start(&error));
    EXPECT_EQ(error, "default-endpoint enforcer is unavailable");
    EXPECT_FALSE(enforcer.setPolicy(0, 1, false, 0, &error));
    EXPECT_EQ(error, "default-endpoint enforcer is unavailable");
    enforcer.wake();
    enforcer.stop();
    const de::EnforcementSnapshot s = enforcer.status();
    // Without inner state the snapshot falls back to neutral values: no cable, Disabled, no
    // attempt and not running.
    EXPECT_EQ(s.renderCable, -1);
    EXPECT_EQ(s.render.state, EnforcementState::Disabled);
    EXPECT_EQ(s.render.lastAttemptTick, 0u);
    EXPECT_FALSE(s.running);
    de::destroyEnforcerState(enforcer);  // twice is harmless
}

// An empty path argument means the default path, which is built from LOCALAPPDATA. With that
// variable removed there is no path to fall back on, so both calls refuse before any thread or
// file is made.
TEST_F(DefaultEndpointEnforcerTest, WithoutAPathStartAndSaveAreRefused) {
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    de::Enforcer enforcer(u"");
    std::string error;
    EXPECT_FALSE(enforcer.start(&error));
    EXPECT_EQ(error, "default-endpoint policy path is unavailable");
    EXPECT_FALSE(enforcer.setPolicy(0, 1, false, 0, &error));
    EXPECT_EQ(error, "default-endpoint policy path is unavailable");
}

TEST(DefaultEndpointSink, WakesOnDeviceAndDefaultChangesOnly) {
    // The event resets itself, so a successful wait clears it and the next callback has to signal
    // it afresh.
    p::HANDLE wake = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    auto* sink = new de::NotificationSink(wake);
    const std::function<p::HRESULT()> wakers[] = {
        [&] { return sink->OnDeviceStateChanged(u"x", p::DEVICE_STATE_ACTIVE); },
        [&] { return sink->OnDeviceAdded(u"x"); },
        [&] { return sink->OnDeviceRemoved(u"x"); },
        [&] { return sink->OnDefaultDeviceChanged(p::eRender, p::eConsole, u"x"); },
    };
    for (const auto& call : wakers) {
        EXPECT_EQ(call(), p::S_OK);
        EXPECT_EQ(p::WaitForSingleObject(wake, 0), p::WAIT_OBJECT_0);
    }
    EXPECT_EQ(sink->OnPropertyValueChanged(u"x", NeverSetAsDefaultEndpoint), p::S_OK);
    // Passes write this same property to the endpoints, so waking on property changes would let a
    // pass trigger the next one.
    EXPECT_EQ(p::WaitForSingleObject(wake, 0), p::WAIT_TIMEOUT);

    void* out = nullptr;
    EXPECT_EQ(sink->QueryInterface(p::IID_IMMNotificationClient, &out), p::S_OK);
    EXPECT_EQ(out, static_cast<p::IMMNotificationClient*>(sink));
    EXPECT_EQ(sink->QueryInterface(p::IID_IUnknown, &out), p::S_OK);
    EXPECT_EQ(sink->QueryInterface(p::IID_IMMDevice, &out), p::E_NOINTERFACE);
    // The pointer still held the IUnknown result, so null here shows that a refused query clears
    // it, as COM requires.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink->QueryInterface(p::IID_IUnknown, nullptr), p::E_POINTER);
    // The count starts at 1 and the two successful queries raise it to 3, so AddRef returns 4. The
    // refused query and the null pointer must add nothing.
    EXPECT_EQ(sink->AddRef(), 4u);
    EXPECT_EQ(de::NotificationSink::liveCount(), 1u);
    EXPECT_EQ(sink->Release(), 3u);
    sink->Release();
    sink->Release();
    EXPECT_EQ(sink->Release(), 0u);
    // The last Release destroys the sink, so the event may be closed only after it.
    EXPECT_EQ(de::NotificationSink::liveCount(), 0u);
    p::CloseHandle(wake);

    de::NotificationSink* quiet = new de::NotificationSink(nullptr);  // no event: nothing to wake
    EXPECT_EQ(quiet->OnDeviceAdded(u"x"), p::S_OK);
    quiet->Release();
}

}  // namespace
}  // namespace kova::audio_test
