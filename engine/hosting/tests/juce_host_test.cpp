/*
 * Exercises the process-wide JuceHost: starting and stopping it, running work on its message
 * thread, and creating hosted plug-ins. A hop is synchronous: it runs on the message thread while
 * the host is up and on the caller's own thread while it is down, so tests read its results right
 * after the call. VST3 plug-ins come from a registry of fake classes, CLAP ones from test modules
 * that a simulated world provides. A failed creation shows as a null result plus an error text.
 */
#include "engine/hosting/hosts/juce_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/fake_plugins.h"
#include "engine/hosting/hosts/juce_host_testing.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

// The host is process-wide: every test leaves it stopped and the registry empty.
class JuceHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Stopping a host that is already down is harmless, so tests that stopped it themselves
        // can share this teardown.
        host.stop();
        clearFakePluginClasses();
    }
    JuceHost& host = JuceHost::instance();
};

// Tells which thread serves hops at the moment: the caller's own id means the host is down,
// another id is the message thread's. Capturing the local by reference works because the call
// returns after the work has run.
std::thread::id threadOf(JuceHost& host) {
    std::thread::id id;
    host.callOnMessageThread([&id] { id = std::this_thread::get_id(); });
    return id;
}

TEST_F(JuceHostTest, WorkRunsOnTheCallersThreadWhileTheHostIsDown) {
    host.callOnMessageThread({});  // empty: nothing happens, whatever the state
    host.stop();                   // never started: harmless
    EXPECT_FALSE(host.isReady());
    EXPECT_EQ(threadOf(host), std::this_thread::get_id());
    ASSERT_TRUE(host.start());
    host.callOnMessageThread({});
    host.stop();
    host.stop();
    EXPECT_FALSE(host.isReady());
    EXPECT_EQ(threadOf(host), std::this_thread::get_id());
}

TEST_F(JuceHostTest, HopsRunOnTheMessageThreadAndNestedHopsRunInline) {
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(host.start());  // ready: answers at once
    EXPECT_TRUE(host.isReady());
    const std::thread::id messageThread = threadOf(host);
    EXPECT_NE(messageThread, std::this_thread::get_id());
    std::thread::id nested;
    // The inner hop has to run inline. The message thread is busy with the outer one, so posting
    // the inner work and waiting for it would block that thread on itself.
    host.callOnMessageThread([&] { host.callOnMessageThread([&] { nested = std::this_thread::get_id(); }); });
    EXPECT_EQ(nested, messageThread);
}

TEST_F(JuceHostTest, AnExceptionReachesTheCallerAndTheHostKeepsServing) {
    ASSERT_TRUE(host.start());
    // The type and the text must both survive the trip between threads, so the catch below names
    // the exact type and compares the message.
    const std::runtime_error thrown("plug-in refused");
    try {
        host.callOnMessageThread([&thrown] { throw thrown; });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "plug-in refused");
    }
    EXPECT_TRUE(host.isReady());
    // One more hop after the throw shows that the exception did not end the message thread.
    int ran = 0;
    host.callOnMessageThread([&ran] { ++ran; });
    EXPECT_EQ(ran, 1);
}

// Hops from 16 threads run one after another on the one message thread, each thread's in
// the order it posted them.
TEST_F(JuceHostTest, ConcurrentHopsRunSeriallyInPostingOrder) {
    ASSERT_TRUE(host.start());
    const std::thread::id messageThread = threadOf(host);
    constexpr int kThreads = 16;
    constexpr int kHops = 100;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> elsewhere{0};
    // One list per caller, sized before any thread starts so that the outer vector does not move.
    // The lists are filled without a lock, which relies on the hops running on a single thread.
    std::vector<std::vector<int>> order(kThreads);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kHops; ++i) {
                host.callOnMessageThread([&, t, i] {
                    // The counter holds the number of hops inside this body. A previous value
                    // other than 0 means that another hop had not finished yet.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    if (std::this_thread::get_id() != messageThread) elsewhere.fetch_add(1);
                    order[static_cast<std::size_t>(t)].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // The lists are read after all callers have joined; as each hop is synchronous, no work is
    // outstanding by then.
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
    // Every caller pushes 0 to 99 once, so 100 entries in sorted order mean that none was lost,
    // repeated or overtaken.
    for (const auto& seen : order) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kHops));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
}

TEST_F(JuceHostTest, FailedStartsLeaveTheHostDownAndTheNextStartBuildsAFreshOne) {
    using juce_host_testing::StartFault;
    for (const StartFault fault : {StartFault::Initialisation, StartFault::ThreadCreation}) {
        // The fault applies to one start. The start after it succeeds without any clean-up by the
        // test, so a failed attempt must leave nothing behind that blocks the next.
        juce_host_testing::failNextStart(fault);
        EXPECT_FALSE(host.start());
        EXPECT_FALSE(host.isReady());
        EXPECT_EQ(threadOf(host), std::this_thread::get_id());
        ASSERT_TRUE(host.start());
        EXPECT_NE(threadOf(host), std::this_thread::get_id());
        host.stop();
    }
    // After a stop the next start builds a new message thread, and work arrives there.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(host.start());
        EXPECT_NE(threadOf(host), std::this_thread::get_id());
        host.stop();
    }
}

// Hops racing a stop either run or are refused with the dispatcher's text; none waits for ever.
TEST_F(JuceHostTest, HopsRacingStopNeverHang) {
    // The race falls out differently each time, so it is repeated for 20 rounds, each with a fresh
    // start.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(host.start());
        std::atomic<bool> go{false};
        std::atomic<int> ran{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) {
                    try {
                        // Three outcomes are possible: the hop runs on the message thread before
                        // the stop, is refused during it, or runs on the caller's thread once the
                        // host is down. The first and last both count as ran.
                        host.callOnMessageThread([&ran] { ran.fetch_add(1); });
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "JUCE message dispatcher rejected synchronous callback");
                        refused.fetch_add(1);
                    }
                }
            });
        }
        // The callers spin on this flag, so releasing them right before the stop makes their hops
        // overlap with it.
        go = true;
        host.stop();
        for (std::thread& t : callers) t.join();
        // 4 callers times 50 hops is 200. Each hop must be counted once, as run or as refused; a
        // lower sum would mean one was dropped silently.
        EXPECT_EQ(ran.load() + refused.load(), 200);
    }
}

// A hop whose work takes 5 s is reported twice while its caller waits.
TEST_F(JuceHostTest, ALongHopIsReportedEveryTwoSeconds) {
    ASSERT_TRUE(host.start());
    testing::internal::CaptureStdout();
    // 5 s lies midway between the reports due at 4 s and 6 s, which leaves a second of slack on
    // either side for a slow machine.
    host.callOnMessageThread([] { std::this_thread::sleep_for(std::chrono::milliseconds(5000)); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[JuceHost] message-thread hop blocked 2 s (plugin code hung?)"), std::string::npos) << out;
    EXPECT_NE(out.find("[JuceHost] message-thread hop blocked 4 s (plugin code hung?)"), std::string::npos) << out;
    EXPECT_EQ(out.find("blocked 6 s"), std::string::npos) << out;
}

TEST_F(JuceHostTest, Vst3EffectIsCreatedOnTheMessageThread) {
    // The marker text tells an error string that was left alone from one that was cleared or
    // written; a success further down must not touch it.
    std::string error = "unchanged";
    // Unlike a plain hop, which falls back on the caller's thread, creating a plug-in is refused
    // while the host is down.
    EXPECT_EQ(host.instantiateVst3("C:/Plugins/Echo.vst3", "", 48000.0, 512, &error), nullptr);
    EXPECT_EQ(error, "JuceHost not ready");

    std::thread::id createdOn;
    FakePluginClass echo;
    echo.format = "vst3";
    echo.modulePath = "C:\\Plugins\\Echo.vst3";
    echo.classUid = "vst3:echo";
    echo.name = "Echo";
    echo.latency = 64;
    registerFakePluginClass(echo);
    ASSERT_TRUE(host.start());
    const std::thread::id messageThread = threadOf(host);
    error = "unchanged";
    // The class was registered with backslashes and other capitals, so finding it here shows that
    // the lookup ignores both differences.
    auto effect = host.instantiateVst3("c:/plugins/ECHO.vst3", "vst3:echo", 48000.0, 512, &error);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(error, "unchanged");
    EXPECT_STREQ(effect->typeId(), "vst3:echo");
    EXPECT_STREQ(effect->format(), "vst3");
    EXPECT_EQ(effect->latencySamples(), 64);
    EXPECT_TRUE(effect->leavesGraphWhenDisabled());

    FakePluginClass custom = echo;
    custom.classUid = "vst3:custom";
    // The factory notes the thread it runs on. It holds references to locals, which works because
    // it is called within the instantiate call below, while they are alive.
    custom.makeEffect = [&createdOn, &echo] {
        createdOn = std::this_thread::get_id();
        return std::make_unique<FakeHostedEffect>(echo);
    };
    registerFakePluginClass(custom);
    ASSERT_NE(host.instantiateVst3(echo.modulePath, "vst3:custom", 48000.0, 512, nullptr), nullptr);
    EXPECT_EQ(createdOn, messageThread);
}

TEST_F(JuceHostTest, ClassLookupFailuresCarryTheHostsTexts) {
    FakePluginClass effect;
    effect.format = "vst3";
    effect.modulePath = "C:/Plugins/Multi.vst3";
    effect.classUid = "fx1";
    FakePluginClass effect2 = effect;
    effect2.classUid = "fx2";
    FakePluginClass synth = effect;
    synth.classUid = "syn";
    synth.isInstrument = true;
    FakePluginClass broken = effect;
    broken.modulePath = "C:/Plugins/Broken.vst3";
    broken.creationFailure = "No compatible plug-in format exists for this plug-in";
    // Multi.vst3 ends up with two effects and one instrument, which is what makes an empty
    // classUid ambiguous for effects. Broken.vst3 has a single class that is found but cannot be
    // created.
    for (const FakePluginClass& c : {effect, effect2, synth, broken}) registerFakePluginClass(c);
    test::SimWorld world;
    test::TestClapModule clapSynth(world, "Synth");
    ASSERT_TRUE(clapSynth.ok());
    // With its first class marked as an instrument, this module has no effect to offer when one is
    // requested further down.
    clapSynth.control().classes[0].instrument = 1;
    ASSERT_TRUE(host.start());

    struct Case {
        const char* path;
        const char* classUid;
        bool instrument;
        const char* error;
    };
    const Case cases[] = {
        {"C:/Plugins/None.vst3", "", false, "no plugin types found in file"},
        {"C:/Plugins/Multi.vst3", "", false,
         "module exposes multiple VST3 effect classes; explicit classUid is required"},
        {"C:/Plugins/Multi.vst3", "nope", false, "requested VST3 classUid was not found in module"},
        {"C:/Plugins/Multi.vst3", "syn", false, "requested VST3 class is an instrument, not an effect"},
        {"C:/Plugins/Multi.vst3", "fx1", true, "requested VST3 class is not an instrument"},
        {"C:/Plugins/Broken.vst3", "fx1", false, "No compatible plug-in format exists for this plug-in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.classUid);
        // A fresh string for each case keeps the text of an earlier failure from satisfying the
        // comparison.
        std::string error;
        if (c.instrument) EXPECT_EQ(host.instantiateVst3Instrument(c.path, c.classUid, 48000, 512, 2, &error), nullptr);
        else EXPECT_EQ(host.instantiateVst3(c.path, c.classUid, 48000, 512, &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    // The same module with an empty classUid succeeds here: it holds just one instrument, so there
    // is nothing to choose between. The error pointer may be null.
    EXPECT_NE(host.instantiateVst3Instrument("C:/Plugins/Multi.vst3", "", 48000, 512, 2, nullptr), nullptr);

    std::string error;
    EXPECT_EQ(createClapEffect(clapSynth.path(), "", &error), nullptr);
    EXPECT_EQ(error, "module exposes no CLAP effect class");
    EXPECT_EQ(createClapEffect("C:/Plugins/Gone.clap", "", &error), nullptr);
    EXPECT_EQ(error, "LoadLibrary failed for .clap module");
}

// CLAP requests reach the engine's own CLAP host, even for a module path the stand-in
// registry holds.
TEST_F(JuceHostTest, ClapRequestsReachTheClapHost) {
    test::SimWorld world;
    test::TestClapModule clap(world, "Synth");
    ASSERT_TRUE(clap.ok());
    clap.control().classes[0].instrument = 1;
    FakePluginClass synth;
    synth.format = "vst3";
    synth.modulePath = clap.path();
    synth.classUid = "syn";
    synth.isInstrument = true;
    // This entry is a decoy under the CLAP module's own path. If CLAP requests consulted the
    // registry, "syn" would be found and a fake returned; the refusal below shows that they do
    // not.
    registerFakePluginClass(synth);
    std::string error;
    EXPECT_EQ(createClapInstrument(clap.path(), "syn", 48000, 2, &error), nullptr);
    EXPECT_EQ(error, "invalid CLAP classUid");
    auto instrument = createClapInstrument(clap.path(), "", 48000, 2, &error);
    ASSERT_NE(instrument, nullptr) << error;
    EXPECT_EQ(dynamic_cast<FakeHostedInstrument*>(instrument.get()), nullptr);
    // The count covers both requests, so the one with the wrong classUid was turned down before
    // any instance was created.
    EXPECT_EQ(clap.calls(KOVA_TC_CREATE), 1u);
    EXPECT_EQ(createClapEffect("C:/Plugins/Synth.clap", "", &error), nullptr);
    EXPECT_EQ(error, "LoadLibrary failed for .clap module");
}

TEST_F(JuceHostTest, HostedInstrumentsComeBackPreparedOrNotAtAll) {
    FakePluginClass synth;
    synth.format = "vst3";
    synth.modulePath = "C:/Plugins/Synth.vst3";
    synth.classUid = "syn";
    synth.isInstrument = true;
    FakePluginClass failing = synth;
    failing.modulePath = "C:/Plugins/Failing.vst3";
    failing.failsPrepare = true;
    for (const FakePluginClass& c : {synth, failing}) registerFakePluginClass(c);
    test::SimWorld world;
    test::TestClapModule clap(world, "Synth");
    test::TestClapModule clapFailing(world, "Failing");
    ASSERT_TRUE(clap.ok() && clapFailing.ok());
    for (auto* m : {&clap, &clapFailing}) m->control().classes[0].instrument = 1;
    // This module loads and creates its instrument but refuses activation, the CLAP counterpart of
    // a VST3 class that fails in prepare.
    clapFailing.control().refuseActivate = 1;
    ASSERT_TRUE(host.start());

    std::string reason;
    auto vst3 = host.instantiateVst3Instrument(synth.modulePath, "syn", 44100.0, 512, 1, &reason);
    ASSERT_NE(vst3, nullptr) << reason;
    auto* fake = dynamic_cast<FakeHostedInstrument*>(vst3.get());
    ASSERT_NE(fake, nullptr);
    // Preparation has already happened once when the instrument is handed over. The single channel
    // requested here differs from the 2 used elsewhere, so it shows that the argument is passed
    // on.
    EXPECT_EQ(fake->prepareCount.load(), 1u);
    EXPECT_EQ(fake->preparedChannels, 1u);
    EXPECT_STREQ(vst3->typeId(), "syn");

    std::string error;
    // A class that is found and created but fails to prepare gives null and a text, so a caller
    // does not receive a half-ready instrument.
    EXPECT_EQ(host.instantiateVst3Instrument(failing.modulePath, "syn", 48000, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "plugin crashed during prepare");
    auto instrument = createClapInstrument(clap.path(), "", 48000, 2, &error);
    ASSERT_NE(instrument, nullptr) << error;
    EXPECT_EQ(clap.calls(KOVA_TC_ACTIVATE), 1u);
    EXPECT_EQ(clap.control().lastActivateRate, 48000.0);
    EXPECT_EQ(createClapInstrument(clapFailing.path(), "", 48000, 2, &error), nullptr);
    EXPECT_EQ(error, "CLAP instrument has unsupported audio/note ports or failed activation");
    // The instance created before activation failed must be destroyed again by the time the call
    // returns; a null result alone would not reveal a leak.
    EXPECT_EQ(clapFailing.liveInstances(), 0);
}

}  // namespace
}  // namespace kova
