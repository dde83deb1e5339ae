// The default-endpoint enforcer against the stand-in endpoint service: how long a
// default the user switched away takes to come back (the notification, the settle wait
// and one pass), and how often the worker runs a pass while another program switches the
// default away as fast as it can.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/driver/bench/bench_world.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/world.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/bench_short_pass.h"

namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
namespace de = kova::default_endpoint;

const std::u16string kSpeakers = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-0000000000be}";
const std::u16string kPolicyPath = u"C:\\bench\\default_endpoint_policy.bin";
constexpr int kCable = 2;

// The benchmark world with speakers (Windows' default) and the cable driver's endpoints.
struct BenchWorld {
    BenchWorld() {
        kova::bench::benchWorldRoot();
        as::DeviceDeclaration speakers = sa::physicalOutput(kSpeakers, u"Bench speakers");
        speakers.recordPlayed = false;
        as::addDevice(speakers);
        sa::installVirtualEndpoints();
        p::ensureWorldDir("drives/c/bench");
        if (!de::writePolicyFile(kPolicyPath, {kCable, -1}, nullptr)) std::abort();
    }
};

BenchWorld& world() {
    static BenchWorld w;
    return w;
}

bool cableIsDefault() { return as::defaultEndpoint(p::eRender, p::eConsole) == sa::virtualEndpointId(kCable, 0); }

bool waitForCable(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cableIsDefault()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The user switches the console default to the speakers once; time until it is back.
void BM_SwitchBackAfterTheUserSwitchesAway(benchmark::State& state) {
    world();
    de::Enforcer enforcer(kPolicyPath);
    if (!enforcer.start(nullptr) || !waitForCable(10000)) {
        state.SkipWithError("the enforcer did not apply the policy");
        return;
    }
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        as::setDefaultEndpoint(p::eRender, p::eConsole, kSpeakers);
        if (!waitForCable(10000)) {
            state.SkipWithError("the default did not come back");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    enforcer.stop();
}
BENCHMARK(BM_SwitchBackAfterTheUserSwitchesAway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20));

// Another program switches every role to the speakers for the window: in a tight loop
// (argument 1 = 0), or each time it sees the cable holding the console role (1), as a
// second enforcer would. Reported: the worker's passes per second and the share of the
// window the cable held the console role.
void BM_PassRateAgainstAFlipper(benchmark::State& state) {
    world();
    const auto windowMs = static_cast<int>(state.range(0));
    const bool reacting = state.range(1) != 0;
    for (auto _ : state) {
        de::Enforcer enforcer(kPolicyPath);
        if (!enforcer.start(nullptr) || !waitForCable(10000)) {
            state.SkipWithError("the enforcer did not apply the policy");
            break;
        }
        const std::uint64_t passesBefore = enforcer.passCountForTesting();
        std::atomic<bool> flipping{true};
        std::atomic<std::uint64_t> flips{0};
        std::thread flipper([&] {
            while (flipping.load(std::memory_order_relaxed)) {
                if (reacting && !cableIsDefault()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                for (p::ERole role : {p::eConsole, p::eMultimedia, p::eCommunications}) {
                    as::setDefaultEndpoint(p::eRender, role, kSpeakers);
                }
                flips.fetch_add(1, std::memory_order_relaxed);
            }
        });
        std::uint64_t samples = 0;
        std::uint64_t held = 0;
        const auto begin = std::chrono::steady_clock::now();
        const auto end = begin + std::chrono::milliseconds(windowMs);
        while (std::chrono::steady_clock::now() < end) {
            ++samples;
            held += cableIsDefault() ? 1u : 0u;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        flipping.store(false);
        flipper.join();
        const std::uint64_t passes = enforcer.passCountForTesting() - passesBefore;
        enforcer.stop();
        state.SetIterationTime(seconds);
        state.counters["passes_per_s"] = static_cast<double>(passes) / seconds;
        state.counters["flips_per_s"] = static_cast<double>(flips.load()) / seconds;
        state.counters["cable_held"] = samples ? static_cast<double>(held) / static_cast<double>(samples) : 0.0;
        const de::EnforcementSnapshot s = enforcer.status();
        state.counters["ended_in_error"] = s.render.state == de::EnforcementState::Error ? 1.0 : 0.0;
    }
}
BENCHMARK(BM_PassRateAgainstAFlipper)->Args({3000, 0})->Args({3000, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(1));

}  // namespace
