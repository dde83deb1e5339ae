// A running engine in a stand-in world, talked to over its real control pipe, with two test
// effects in the registry: a probe that notes on the render thread every block it
// processes (the observer of what chain the audio thread runs), and whose two structural
// parameters let a test count graph rebuilds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/effects/plugin_base.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/pipes/named_pipe.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/sim_world.h"

namespace kova::test {

// What the probes processed, in render order: one probe id per processed block. Only the
// render thread writes, so an entry is published by advancing the count after it.
struct RenderTrace {
    static constexpr std::size_t kCapacity = 1u << 20;
    std::atomic<std::uint32_t> next{0};
    std::array<std::atomic<std::uint32_t>, kCapacity> ids{};

    void note(std::uint32_t id) {
        const std::uint32_t at = next.load(std::memory_order_relaxed);
        if (at >= kCapacity) return;
        ids[at].store(id, std::memory_order_relaxed);
        next.store(at + 1, std::memory_order_release);
    }
    std::uint32_t size() const {
        return next.load(std::memory_order_acquire);
    }
    std::vector<std::uint32_t> between(std::uint32_t from, std::uint32_t to) const {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = from; i < to; ++i) out.push_back(ids[i].load(std::memory_order_relaxed));
        return out;
    }
};

inline RenderTrace& renderTrace() {
    static RenderTrace* trace = new RenderTrace();  // the render thread may outlive a test's locals
    return *trace;
}

// Passes audio through. "shape" and "size" need a graph rebuild when they change; "level"
// does not. It reports latency, so a disabled probe leaves the graph.
class ProbeEffect final : public PluginBase {
public:
    ProbeEffect() : id(nextId().fetch_add(1) + 1) {
        params_[0] = PluginParam("shape", "Shape", 0.0f, 10.0f, 0.0f);
        params_[1] = PluginParam("size", "Size", 0.0f, 10.0f, 0.0f);
        params_[2] = PluginParam("level", "Level", -1.0f, 1.0f, 0.0f);
    }
    const char* typeId() const override { return "test_probe"; }
    const char* displayName() const override { return "Test Probe"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 3; }
    const PluginParam* parameter(std::uint32_t index) const override { return index < 3 ? &params_[index] : nullptr; }
    PluginParam* parameter(std::uint32_t index) override { return index < 3 ? &params_[index] : nullptr; }
    bool isStructuralParameter(const char* paramId) const override {
        return paramId != nullptr && (std::strcmp(paramId, "shape") == 0 || std::strcmp(paramId, "size") == 0);
    }
    bool mayReportLatency() const override { return true; }
    std::int32_t latencySamples() const override { return reportedLatency.load(std::memory_order_relaxed); }
    std::uint32_t numMeters() const override { return 2; }
    const char* meterName(std::uint32_t index) const override { return index == 0 ? "blocks" : ""; }
    float meterValue(std::uint32_t index) const override {
        return index == 0 ? static_cast<float>(blocks.load(std::memory_order_relaxed)) : 0.0f;
    }

    const std::uint32_t id;
    std::atomic<std::uint32_t> blocks{0};
    std::atomic<std::int32_t> reportedLatency{0};

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        if (out.data != in.data) std::memcpy(out.data, in.data, sizeof(float) * in.frames * in.channels);
        blocks.fetch_add(1, std::memory_order_relaxed);
        renderTrace().note(id);
    }

private:
    static std::atomic<std::uint32_t>& nextId() {
        static std::atomic<std::uint32_t> counter{0};
        return counter;
    }
    PluginParam params_[3];
};

// Passes audio through; setting "stall" to n holds the render thread n ms once (a machine
// that stalls the audio thread).
class StallEffect final : public PluginBase {
public:
    StallEffect() { param_ = PluginParam("stall", "Stall", 0.0f, 500.0f, 0.0f); }
    const char* typeId() const override { return "test_stall"; }
    const char* displayName() const override { return "Test Stall"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 1; }
    const PluginParam* parameter(std::uint32_t index) const override { return index == 0 ? &param_ : nullptr; }
    PluginParam* parameter(std::uint32_t index) override { return index == 0 ? &param_ : nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        if (out.data != in.data) std::memcpy(out.data, in.data, sizeof(float) * in.frames * in.channels);
        const auto ms = static_cast<platform::DWORD>(std::atomic_ref<float>(param_.value).load(std::memory_order_relaxed));
        if (ms != 0 && ms != stalled_) platform::Sleep(ms);
        stalled_ = ms;
    }

private:
    PluginParam param_;
    platform::DWORD stalled_ = 0;
};

inline void registerTestEffects() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerBuiltinPlugins();
        PluginRegistry::instance().registerType("test_probe", "Test Probe", "Test",
                                                [] { return std::make_unique<ProbeEffect>(); }, false);
        PluginRegistry::instance().registerType("test_stall", "Test Stall", "Test",
                                                [] { return std::make_unique<StallEffect>(); }, false);
    });
}

class ChainPipeTest : public SimWorldTest {
protected:
    static constexpr const char16_t* kSpeakers = u"{0.0.0.00000000}.{chain-speakers}";

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        platform::audio_service::DeviceDeclaration speakers;
        speakers.id = kSpeakers;
        speakers.deviceDesc = u"Speakers";
        speakers.interfaceName = u"Chain Audio";
        ASSERT_TRUE(platform::audio_service::addDevice(speakers));
        platform::audio_service::setDefaultEndpoint(platform::eRender, platform::eConsole, kSpeakers);
        platform::audio_service::setDefaultEndpoint(platform::eRender, platform::eMultimedia, kSpeakers);
        registerTestEffects();
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(startEngine(engine->impl()));
        ASSERT_TRUE(pipeServerSlot(engine->impl())) << "no pipe server";
        platform::DWORD openError = 0;
        ASSERT_TRUE(openPipeRetrying(client, kPipeName, openError)) << openError;
    }
    void TearDown() override {
        client.close();
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
    }

    // One request over the pipe and its reply ("" when the pipe failed).
    std::string call(const std::string& body) { return call(client, body); }
    static std::string call(platform::PipeClient& pipe, const std::string& body) {
        std::string reply;
        return exchange(pipe, body, reply) ? reply : "";
    }

    // The driver's own command line (render, capture, overrides).
    void driverCommand(const std::string& line) {
        const std::string reply = driver.command(line);
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
    }

    PluginChain& chain(std::uint32_t cable) { return *engine->impl()->chains[cable]; }
    // The probe ids of the cable's chain in slot order, as the render thread should meet
    // them (disabled probes leave the graph).
    std::vector<std::uint32_t> probeOrder(std::uint32_t cable) {
        std::vector<std::uint32_t> order;
        engine->runUnderEngineLock([&] {
            PluginChain* c = engine->impl()->chains[cable].get();
            if (c == nullptr) return;
            for (const auto& slot : c->slots) {
                auto* probe = dynamic_cast<ProbeEffect*>(slot->plugin.get());
                if (probe != nullptr && slot->enabled) order.push_back(probe->id);
            }
        });
        return order;
    }
    // Waits until the render thread has noted `count` more probe blocks.
    bool waitForTrace(std::uint32_t count, int timeoutMs = 20000) {
        const std::uint32_t target = renderTrace().size() + count;
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (renderTrace().size() >= target) return true;
            platform::Sleep(5);
        }
        return false;
    }

    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
    platform::PipeClient client;
};

// {"ok":false,"error":text,"reconcileRequired":true,"mutationOutcome":outcome}
inline std::string outcomeReply(const char* text, const char* outcome) {
    return std::string("{\"ok\":false,\"error\":\"") + text + "\",\"reconcileRequired\":true,\"mutationOutcome\":\"" +
           outcome + "\"}";
}

}  // namespace kova::test
