#include "engine/hosting/juce_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/hosting/fake_plugins.h"

namespace kova {
namespace {

// The host is process-wide: every test leaves it stopped and the registry empty.
class JuceHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        host.stop();
        clearFakePluginClasses();
    }
    JuceHost& host = JuceHost::instance();
};

std::thread::id threadOf(JuceHost& host) {
    std::thread::id id;
    host.callOnMessageThread([&id] { id = std::this_thread::get_id(); });
    return id;
}

TEST_F(JuceHostTest, WorkRunsInlineWhileTheHostIsNotRunning) {
    host.callOnMessageThread({});  // empty: nothing happens
    EXPECT_FALSE(host.isReady());
    EXPECT_EQ(threadOf(host), std::this_thread::get_id());
    ASSERT_TRUE(host.start());
    host.stop();
    host.stop();
    EXPECT_FALSE(host.isRunning());
    EXPECT_EQ(threadOf(host), std::this_thread::get_id());
}

TEST_F(JuceHostTest, HopsRunOnTheMessageThreadAndNestedHopsRunInline) {
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(host.start());  // ready: answers at once
    EXPECT_TRUE(host.isReady());
    EXPECT_TRUE(host.isRunning());
    const std::thread::id messageThread = threadOf(host);
    EXPECT_NE(messageThread, std::this_thread::get_id());
    std::thread::id nested;
    bool onMessageThread = false;
    host.callOnMessageThread([&] {
        onMessageThread = host.isMessageThread();
        host.callOnMessageThread([&] { nested = std::this_thread::get_id(); });
    });
    EXPECT_TRUE(onMessageThread);
    EXPECT_EQ(nested, messageThread);
    EXPECT_FALSE(host.isMessageThread());
}

TEST_F(JuceHostTest, AnExceptionReachesTheCallerAndTheHostKeepsServing) {
    ASSERT_TRUE(host.start());
    EXPECT_THROW(host.callOnMessageThread([] { throw std::runtime_error("plug-in refused"); }), std::runtime_error);
    EXPECT_TRUE(host.isReady());
    int ran = 0;
    host.callOnMessageThread([&ran] { ++ran; });
    EXPECT_EQ(ran, 1);
}

// Hops from many threads run one after another on the one message thread.
TEST_F(JuceHostTest, ConcurrentHopsAreSerialised) {
    ASSERT_TRUE(host.start());
    const std::thread::id messageThread = threadOf(host);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                host.callOnMessageThread([&] {
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    if (std::this_thread::get_id() != messageThread) elsewhere.fetch_add(1);
                    inside.fetch_sub(1);
                    done.fetch_add(1);
                });
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(done.load(), 1600);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(JuceHostTest, AFailedStartLeavesTheHostStoppedAndTheNextStartWorks) {
    host.failNextStartForTesting();
    EXPECT_FALSE(host.start());
    EXPECT_FALSE(host.isReady());
    EXPECT_FALSE(host.isRunning());
    EXPECT_EQ(threadOf(host), std::this_thread::get_id());
    ASSERT_TRUE(host.start());
    EXPECT_NE(threadOf(host), std::this_thread::get_id());
}

TEST_F(JuceHostTest, Vst3EffectIsCreatedOnTheMessageThread) {
    std::string error = "unchanged";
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
    auto effect = host.instantiateVst3("c:/plugins/ECHO.vst3", "vst3:echo", 48000.0, 512, &error);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(error, "unchanged");
    EXPECT_STREQ(effect->typeId(), "vst3:echo");
    EXPECT_STREQ(effect->format(), "vst3");
    EXPECT_EQ(effect->latencySamples(), 64);
    EXPECT_TRUE(effect->leavesGraphWhenDisabled());

    FakePluginClass custom = echo;
    custom.classUid = "vst3:custom";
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
    FakePluginClass clapSynth = synth;
    clapSynth.format = "clap";
    clapSynth.modulePath = "C:/Plugins/Synth.clap";
    for (const FakePluginClass& c : {effect, effect2, synth, broken, clapSynth}) registerFakePluginClass(c);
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
        std::string error;
        if (c.instrument) EXPECT_EQ(host.instantiateVst3Instrument(c.path, c.classUid, 48000, 512, 2, &error), nullptr);
        else EXPECT_EQ(host.instantiateVst3(c.path, c.classUid, 48000, 512, &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_NE(host.instantiateVst3Instrument("C:/Plugins/Multi.vst3", "", 48000, 512, 2, nullptr), nullptr);

    std::string error;
    EXPECT_EQ(createClapEffect("C:/Plugins/Synth.clap", "", &error), nullptr);
    EXPECT_EQ(error, "module exposes no CLAP effect class");
    EXPECT_EQ(createClapEffect("C:/Plugins/Gone.clap", "", &error), nullptr);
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
    FakePluginClass clap = synth;
    clap.format = "clap";
    clap.modulePath = "C:/Plugins/Synth.clap";
    FakePluginClass clapFailing = failing;
    clapFailing.format = "clap";
    clapFailing.modulePath = "C:/Plugins/Failing.clap";
    for (const FakePluginClass& c : {synth, failing, clap, clapFailing}) registerFakePluginClass(c);
    ASSERT_TRUE(host.start());

    auto vst3 = host.instantiateVst3Instrument(synth.modulePath, "syn", 44100.0, 512, 1, nullptr);
    ASSERT_NE(vst3, nullptr);
    auto* fake = dynamic_cast<FakeHostedInstrument*>(vst3.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->prepareCount.load(), 1u);
    EXPECT_EQ(fake->preparedChannels, 1u);
    EXPECT_STREQ(vst3->typeId(), "syn");

    std::string error;
    EXPECT_EQ(host.instantiateVst3Instrument(failing.modulePath, "syn", 48000, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "plugin crashed during prepare");
    EXPECT_NE(createClapInstrument(clap.modulePath, "syn", 48000, 2, nullptr), nullptr);
    EXPECT_EQ(createClapInstrument(clapFailing.modulePath, "syn", 48000, 2, &error), nullptr);
    EXPECT_EQ(error, "CLAP instrument has unsupported audio/note ports or failed activation");
}

}  // namespace
}  // namespace kova
