// The project's misbehaving VST3 test module: class choice by identity and kind, and faults
// inside plug-in code contained with the host's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/vst3_class_uid.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova {
namespace {

namespace tv = sim::test_vst3;

// The host is one process-wide instance, so TearDown stops it and each test that needs it starts
// it again. gtest runs TearDown before the fixture's members are destroyed, so the module still
// exists while the host shuts down.
class Vst3TestModuleTest : public test::SimWorldTest {
protected:
    void SetUp() override { ASSERT_TRUE(module.ok()); }
    void TearDown() override { host.stop(); }
    // Finds a class by its name in a fresh listing and returns its classUid, or an empty string
    // when the listing lacks it. The listing itself creates plug-in instances, so a call moves the
    // module's counters.
    std::string identityOf(std::uint32_t classIndex) {
        for (const HostedPluginDesc& d : host.describeVst3(module.path())) {
            if (d.name == tv::kClassNames[classIndex]) return d.classUid;
        }
        return "";
    }
    test::TestVst3Module module{world};
    JuceHost& host = JuceHost::instance();
};

TEST_F(Vst3TestModuleTest, ClassesAreChosenByIdentityAndKind) {
    ASSERT_TRUE(host.start());
    const auto classes = host.describeVst3(module.path());
    // The indexes used below rest on this order: two effects, then one instrument. It is an
    // assertion because a shorter list would be read out of range.
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_FALSE(classes[0].isInstrument);
    EXPECT_FALSE(classes[1].isInstrument);
    EXPECT_TRUE(classes[2].isInstrument);
    // The second effect's deprecated id is the first effect's unique id.
    ASSERT_EQ(classes[1].deprecatedUid, classes[0].uniqueId);
    const std::string effectA = classes[0].classUid;
    const std::string sine = classes[2].classUid;

    // One request and its outcome. An empty uid leaves the choice to the host, which works only
    // when the module has a single class of the wanted kind: refused for the two effects, accepted
    // for the one instrument. The short numeric uid of the first effect is refused as well,
    // because it equals the second effect's deprecated id and so fits two classes.
    struct Case {
        std::string uid;
        bool instrument;
        const char* error;  // null: created
        const char* name;
    };
    const Case cases[] = {
        {"", false, "module exposes multiple VST3 effect classes; explicit classUid is required", nullptr},
        {effectA, false, nullptr, "KOVA Test Effect A"},
        {classes[1].classUid, false, nullptr, "KOVA Test Effect B"},
        {sine, false, "requested VST3 class is an instrument, not an effect", nullptr},
        {effectA, true, "requested VST3 class is not an instrument", nullptr},
        {"vst3:uid:" + hex8(classes[0].uniqueId), false, "VST3 classUid is not unique in module", nullptr},
        {"vst3:uid:00000001", true, "requested VST3 classUid was not found in module", nullptr},
        {"", true, nullptr, "KOVA Test Sine"},
        {sine, true, nullptr, "KOVA Test Sine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid + (c.instrument ? " instrument" : " effect"));
        // Seeded so that the last check tells both outcomes apart: a refusal must replace the
        // text, a success must leave it untouched.
        std::string error = "stale";
        if (c.instrument) {
            auto made = host.instantiateVst3Instrument(module.path(), c.uid, 48000.0, 256, 2, &error);
            EXPECT_EQ(made != nullptr, c.error == nullptr);
            if (made) {
                EXPECT_STREQ(made->name(), c.name);
            }
        } else {
            auto made = host.instantiateVst3(module.path(), c.uid, 48000.0, 256, &error);
            EXPECT_EQ(made != nullptr, c.error == nullptr);
            if (made) {
                EXPECT_STREQ(made->displayName(), c.name);
            }
        }
        EXPECT_EQ(error, c.error != nullptr ? c.error : "stale");
    }
}

TEST_F(Vst3TestModuleTest, FaultsInPluginCodeAreReportedAndTheHostKeepsServing) {
    ASSERT_TRUE(host.start());
    // fromCall decides which step fails. With 1 the fault hits the listing, so no type is found;
    // with 2 the listing passes and the fault lands in creating the instance or, for the setup
    // phase, in the later prepare.
    struct Case {
        tv::Phase phase;
        tv::Fault fault;
        std::uint32_t classIndex;
        std::uint32_t fromCall;
        bool instrument;
        const char* error;
    };
    // Listing creates and initialises every class once; the second call is the instance's.
    // Creating the instance sets processing up once; the prepare that follows does it again.
    const Case cases[] = {
        {tv::kCreate, tv::Fault::Segfault, tv::kAnyClass, 1, false, "no plugin types found in file"},
        {tv::kInitialize, tv::Fault::Throw, tv::kAnyClass, 1, true, "no plugin types found in file"},
        {tv::kCreate, tv::Fault::Segfault, tv::kEffectA, 2, false, "plugin crashed during instantiation"},
        {tv::kInitialize, tv::Fault::Throw, tv::kEffectA, 2, false, "plugin crashed during instantiation"},
        {tv::kCreate, tv::Fault::Segfault, tv::kSine, 2, true, "plugin crashed during instantiation"},
        {tv::kSetup, tv::Fault::Segfault, tv::kSine, 2, true, "plugin crashed during prepare"},
        {tv::kSetup, tv::Fault::Throw, tv::kSine, 2, true, "plugin crashed during prepare"},
    };
    // Fetched before any fault is armed, since a faulting listing would come back empty. The
    // effect rows need this uid because the module holds two effects; the instrument rows can pass
    // an empty one.
    const std::string effectA = identityOf(tv::kEffectA);
    ASSERT_FALSE(effectA.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << " fault " << static_cast<int>(c.fault) << " class "
                                        << c.classIndex << " call " << c.fromCall);
        // Counters start over per row: the row's own calls are what count.
        std::memset(&module.control(), 0, sizeof(tv::Control));
        module.failIn(c.phase, c.fault, c.classIndex, c.fromCall);
        std::string error;
        if (c.instrument) {
            EXPECT_EQ(host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error), nullptr);
        } else {
            EXPECT_EQ(host.instantiateVst3(module.path(), effectA, 48000.0, 512, &error), nullptr);
        }
        EXPECT_EQ(error, c.error);
        if (c.phase == tv::kSetup) {
            // The faulted instance is abandoned: only the listing's instance was destroyed.
            EXPECT_EQ(module.calls(tv::kCreate, tv::kSine), 2u);
            EXPECT_EQ(module.destroyed(tv::kSine), 1u);
        }
        module.failIn(c.phase, tv::Fault::None, c.classIndex, c.fromCall);
        EXPECT_TRUE(host.isReady());
        int ran = 0;
        // Shows that the message thread survived the fault. The count is read straight after, so
        // the call must return only once the closure has run.
        host.callOnMessageThread([&ran] { ++ran; });
        EXPECT_EQ(ran, 1);
    }
    // A listing that faults describes nothing.
    module.failIn(tv::kCreate, tv::Fault::Segfault, tv::kAnyClass, 1);
    EXPECT_TRUE(host.describeVst3(module.path()).empty());
    module.failIn(tv::kCreate, tv::Fault::None, tv::kAnyClass, 1);
    EXPECT_EQ(host.describeVst3(module.path()).size(), 3u);
}

// Instantiations racing a stop come back, created or refused with the host's texts.
TEST_F(Vst3TestModuleTest, InstantiationsRacingStopNeverHang) {
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(host.start());
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        // Sized before the threads start, so each thread writes its own element without a lock and
        // nothing is reallocated.
        std::vector<std::string> errors(4);
        for (std::size_t t = 0; t < errors.size(); ++t) {
            callers.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 5; ++i) {
                    std::string error;
                    auto sine = host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error);
                    // A created instrument and the two refusals of a stopping host are fine;
                    // another text is kept for the main thread to report.
                    if (!sine && error != "JuceHost not ready" && error != "JUCE message dispatcher is unavailable") {
                        errors[t] = error;
                    }
                }
            });
        }
        go = true;
        host.stop();
        // A request that hung would block here. The joins also make the errors readable without a
        // lock.
        for (std::thread& t : callers) t.join();
        for (const std::string& e : errors) EXPECT_EQ(e, "");
    }
}

// There is no start here: each request must be refused before the module is touched, which the
// load count of 0 at the end shows.
TEST_F(Vst3TestModuleTest, WhileTheHostIsDownTheModuleIsNeverLoaded) {
    std::string error;
    EXPECT_EQ(host.instantiateVst3(module.path(), "", 48000.0, 512, &error), nullptr);
    EXPECT_EQ(error, "JuceHost not ready");
    EXPECT_EQ(host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "JuceHost not ready");
    EXPECT_TRUE(host.describeVst3(module.path()).empty());
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(Vst3TestModuleTest, TheInstrumentIsPreparedForTwoChannelsAWholeRateAndFullBlocks) {
    ASSERT_TRUE(host.start());
    struct Case {
        double rate;
        int channels;
        int blockSize;
        double preparedRate;
    };
    // Channels of 0, -1 and 2 are all prepared as 2, and block sizes of 0, 64 and 100000 all as
    // 4096. The rate loses its fraction: 44100.9 becomes 44100.
    const Case cases[] = {{48000.0, 0, 0, 48000.0}, {44100.9, -1, 64, 44100.0}, {96000.0, 2, 100000, 96000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::string error;
        auto sine = host.instantiateVst3Instrument(module.path(), "", c.rate, c.blockSize, c.channels, nullptr);
        ASSERT_NE(sine, nullptr);
        EXPECT_EQ(module.control().lastSampleRate[tv::kSine], c.preparedRate);
        EXPECT_EQ(module.control().lastOutputChannels[tv::kSine], 2u);
        EXPECT_EQ(module.control().lastMaxBlock[tv::kSine], 4096u);
        EXPECT_FALSE(sine->isFailed());
    }
}

}  // namespace
}  // namespace kova
