// Real VST3 modules (Debian's zam-plugins, copied into the world) described and created on
// the message thread.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/vst3_class_uid.h"
#include "tests/support/sim_world.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

// The host is one instance shared by the whole process, so each test stops it on the way out.
// Tests that expect a host that is down rely on this, whatever ran before them.
class Vst3HostingTest : public test::SimWorldTest {
protected:
    void TearDown() override { host.stop(); }
    JuceHost& host = JuceHost::instance();
};

// Puts the deprecated id before the unique one, the reverse of the built identity. Ids 0000abcd
// and 1a2b3c4d give "vst3:juce:1a2b3c4d:0000abcd".
std::string swappedIdentity(const HostedPluginDesc& d) {
    return "vst3:juce:" + hex8(d.deprecatedUid) + ":" + hex8(d.uniqueId);
}

TEST_F(Vst3HostingTest, EveryZamBundleIsOneEffectClassWithItsBuiltIdentity) {
    const std::vector<std::string> names = test::zamVst3Bundles();
    ASSERT_EQ(names.size(), 17u) << "zam-plugins is not installed";
    const std::vector<std::string> paths = test::copyZamBundles(world);
    ASSERT_EQ(paths.size(), names.size());
    // Must stay ahead of start(): the same path lists one class once the host is up.
    EXPECT_TRUE(host.describeVst3(paths[0]).empty());  // host down: nothing is loaded
    ASSERT_TRUE(host.start());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto classes = host.describeVst3(path);
        ASSERT_EQ(classes.size(), 1u);
        const HostedPluginDesc& d = classes[0];
        EXPECT_FALSE(d.isInstrument);
        EXPECT_EQ(d.format, "vst3");
        EXPECT_EQ(d.path, path);  // the caller's text, not JUCE's file
        // Rebuilds the identity from the described fields, so the description and vst3ClassUid
        // have to agree for each real module.
        EXPECT_EQ(d.classUid, vst3ClassUid({d.uniqueId, d.deprecatedUid, d.vendor, d.name}));
        EXPECT_TRUE(d.classUid.starts_with("vst3:juce:")) << d.classUid;
        EXPECT_EQ(d.id, d.classUid);
        EXPECT_FALSE(d.name.empty());
    }
}

TEST_F(Vst3HostingTest, AZamEffectIsCreatedByAnyFormOfItsIdentity) {
    const auto paths = test::copyZamBundles(world, {"ZamComp.vst3"});
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(host.start());
    const auto classes = host.describeVst3(paths[0]);
    ASSERT_EQ(classes.size(), 1u);
    const HostedPluginDesc& d = classes[0];
    // The loop covers the built identity, its halves swapped and the unique id alone. Whichever
    // was asked for, the effect reports the built identity as its type.
    for (const std::string& uid : {std::string(), d.classUid, swappedIdentity(d), "vst3:uid:" + hex8(d.uniqueId)}) {
        SCOPED_TRACE(uid);
        std::string error = "stale";
        // Passes 0 where the other tests pass 512, and creation must still succeed.
        auto effect = host.instantiateVst3(paths[0], uid, 48000.0, 0, &error);
        ASSERT_NE(effect, nullptr) << error;
        EXPECT_EQ(error, "stale");  // a success leaves the text alone
        EXPECT_EQ(effect->typeId(), d.classUid);
        EXPECT_STREQ(effect->format(), "vst3");
        EXPECT_EQ(effect->path(), paths[0]);
        EXPECT_GT(effect->numParameters(), 0u);
    }
    std::string error;
    // Three refusals with three texts: the module has no instrument at all, the class exists but
    // is an effect, and no class matches the id. Each text is compared in full, so rewording one
    // in the host breaks this test.
    EXPECT_EQ(host.instantiateVst3Instrument(paths[0], "", 48000.0, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "module exposes no VST3 instrument class");
    EXPECT_EQ(host.instantiateVst3Instrument(paths[0], d.classUid, 48000.0, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "requested VST3 class is not an instrument");
    EXPECT_EQ(host.instantiateVst3(paths[0], "vst3:uid:00000001", 48000.0, 512, &error), nullptr);
    EXPECT_EQ(error, "requested VST3 classUid was not found in module");
    // The error pointer is optional: a failure without one still returns null.
    EXPECT_EQ(host.instantiateVst3(paths[0], "vst3:uid:00000001", 48000.0, 512, nullptr), nullptr);
}

TEST_F(Vst3HostingTest, WhatIsNotAVst3ModuleListsNothing) {
    // The files are made through the host path, while the plug-in host is given the world's own
    // path with backslashes.
    const std::string dir = world.hostPath(test::kWorldVst3Dir);
    std::filesystem::create_directories(dir + "/Empty.vst3");
    std::ofstream(dir + "/Synth.clap") << "not a module";
    std::ofstream(dir + "/Fake.vst3x") << "not a module";
    ASSERT_TRUE(host.start());
    // Each name fails in its own way: a bundle directory with nothing inside, a file with another
    // extension, a path that does not exist, and an extension that merely begins with .vst3.
    for (const char* name : {"Empty.vst3", "Synth.clap", "Missing.vst3", "Fake.vst3x"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(test::kWorldVst3Dir) + "\\" + name;
        EXPECT_TRUE(host.describeVst3(path).empty());
        std::string error;
        EXPECT_EQ(host.instantiateVst3(path, "", 48000.0, 512, &error), nullptr);
        EXPECT_EQ(error, "no plugin types found in file");
        EXPECT_EQ(host.instantiateVst3Instrument(path, "", 48000.0, 512, 2, &error), nullptr);
        EXPECT_EQ(error, "no plugin types found in file");
    }
}

TEST_F(Vst3HostingTest, NothingIsLoadedWhileTheHostIsDown) {
    const auto paths = test::copyZamBundles(world, {"ZamComp.vst3"});
    ASSERT_EQ(paths.size(), 1u);
    // start() is left out on purpose. The module is a real one, so only the stopped host can
    // explain the refusal.
    std::string error;
    EXPECT_EQ(host.instantiateVst3(paths[0], "", 48000.0, 512, &error), nullptr);
    EXPECT_EQ(error, "JuceHost not ready");
    // Emptied so that the second check cannot pass on the text left by the first call.
    error.clear();
    EXPECT_EQ(host.instantiateVst3Instrument(paths[0], "", 48000.0, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "JuceHost not ready");
}

// ZaMaximX2 reports its look-ahead once prepared and passes a tone through.
TEST_F(Vst3HostingTest, ZaMaximX2ReportsItsLatencyAndPlaysATone) {
    const auto paths = test::copyZamBundles(world, {"ZaMaximX2.vst3"});
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(host.start());
    std::string error;
    auto effect = host.instantiateVst3(paths[0], "", 48000.0, 512, &error);
    ASSERT_NE(effect, nullptr) << error;
    // Comes before the latency check, since the look-ahead is reported only after preparing; 480
    // samples are 10 ms at 48 kHz.
    ASSERT_TRUE(effect->prepare(512, 2, 48000));
    EXPECT_EQ(effect->latencySamples(), 480);
    std::vector<float> in(512 * 2);
    std::vector<float> out(512 * 2);
    double peak = 0.0;
    for (int block = 0; block < 20; ++block) {
        for (std::size_t f = 0; f < 512; ++f) {
            // Time runs on across blocks, so the sine has no jump at their edges: block 1, frame 0
            // is sample 512, about 10.7 ms in.
            const double t = static_cast<double>(static_cast<std::size_t>(block) * 512 + f) / 48000.0;
            const auto s = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
            in[f * 2] = s;
            in[f * 2 + 1] = s;
        }
        AudioBlock input{in.data(), 512, 2, 48000};
        AudioBlock output{out.data(), 512, 2, 48000};
        effect->process(output, &input, 1);
        // The first two blocks hold 1024 frames, more than the 480 of latency, so the peak is
        // taken once the delayed tone has come through.
        if (block >= 2) {
            for (const float v : out) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        }
    }
    // Well under the input's 0.25, so this asks only that the tone gets through, not for an exact
    // gain.
    EXPECT_GT(peak, 0.05);
    // Its state travels as an opaque blob and is taken back.
    ASSERT_TRUE(effect->hasStateBlob());
    // The bytes are handed back to the same instance unchanged, so the test needs to know nothing
    // of their layout.
    std::vector<std::uint8_t> state;
    ASSERT_TRUE(effect->getState(state));
    EXPECT_FALSE(state.empty());
    EXPECT_TRUE(effect->setState(state.data(), state.size()));
    effect.reset();  // released on the message thread
}

}  // namespace
}  // namespace kova
