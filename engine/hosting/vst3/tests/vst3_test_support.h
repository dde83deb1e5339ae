// Shared set-up of the hosted VST3 tests: a started JUCE host and fakes made on its message
// thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/vst3/hosted_vst3_instrument.h"
#include "engine/hosting/vst3/hosted_vst3_plugin.h"
#include "engine/hosting/vst3/vst3_guarded_calls.h"
#include "kova/platform/faults/guarded_call.h"
#include "tests/support/fake_juce_plugin.h"

namespace kova::test {

// A test passes notify with a RequestCounter as its context, which must outlive the calls. The
// bits are stored before the count rises, so a thread that sees the new count also sees those bits
// or later ones.
struct RequestCounter {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> lastBits{0};
    static void notify(void* context, std::uint32_t bits) {
        auto* c = static_cast<RequestCounter*>(context);
        c->lastBits.store(bits);
        c->calls.fetch_add(1);
    }
};

class HostedVst3Test : public ::testing::Test {
protected:
    // A failed start leaves SetUp at the assertion, so nothing is posted to a host that is not
    // running.
    void SetUp() override {
        ASSERT_TRUE(host.start());
        host.callOnMessageThread([this] { record.messageThread = std::this_thread::get_id(); });
        // The render path's guard needs the thread's first-use work done, as the engine's
        // render thread does at its start.
        platform::ULONG size = 65536;
        platform::SetThreadStackGuarantee(&size);
    }
    void TearDown() override {
        // The hook is process-wide, so it is cleared here to keep one test's injected faults out
        // of the next.
        setVst3FaultHookForTesting(nullptr);
        host.stop();
    }

    // Returns an owning raw pointer that the caller must wrap. Reading made after the call relies
    // on the message thread having finished the lambda by then.
    FakeJucePlugin* makeFake(const std::vector<FakeParamSpec>& params, bool instrument = false, int outputs = 2) {
        FakeJucePlugin* made = nullptr;
        host.callOnMessageThread([&] { made = new FakeJucePlugin(record, params, instrument, outputs); });
        return made;
    }
    // The adapter takes ownership and fake stays as a borrowed view, which dangles once the
    // adapter is destroyed and is replaced by the next make call.
    std::unique_ptr<HostedVst3Plugin> makeEffect(const std::vector<FakeParamSpec>& params = plainFakeParams(2)) {
        fake = makeFake(params);
        HostedPluginDesc desc;
        desc.id = "vst3:test:fake";
        desc.name = "Fake";
        return std::make_unique<HostedVst3Plugin>(std::unique_ptr<juce::AudioPluginInstance>(fake), std::move(desc));
    }
    std::unique_ptr<HostedVst3Instrument> makeInstrument(int outputs = 2) {
        fake = makeFake({}, true, outputs);
        HostedPluginDesc desc;
        desc.id = "vst3:test:fake-instrument";
        return std::make_unique<HostedVst3Instrument>(std::unique_ptr<juce::AudioPluginInstance>(fake),
                                                      std::move(desc));
    }

    JuceHost& host = JuceHost::instance();
    FakePluginRecord record;
    FakeJucePlugin* fake = nullptr;  // owned by the adapter
};

// Runs one block of `frames` stereo frames through the effect.
inline std::vector<float> runBlock(PluginBase& effect, std::uint32_t frames, float value = 0.25f) {
    std::vector<float> in(static_cast<std::size_t>(frames) * 2, value);
    // The filler differs from the input, so samples the effect never wrote stand out.
    std::vector<float> out(in.size(), -7.0f);
    AudioBlock input{in.data(), frames, 2, 48000};
    AudioBlock output{out.data(), frames, 2, 48000};
    effect.process(output, &input, 1);
    // Uses the frame count the effect left in output: 4 frames give 8 interleaved samples.
    out.resize(static_cast<std::size_t>(output.frames) * 2);
    return out;
}

}  // namespace kova::test
