// The control block of the project's misbehaving VST3 test module, shared with the tests
// through a file that the module maps (named by KOVA_TEST_VST3_CONTROL). Switches make a
// chosen class fault in a chosen phase; counters show what the host called.
#pragma once

#include <cstdint>

namespace kova::sim::test_vst3 {

// The module's classes, in factory order.
enum ClassIndex : std::uint32_t { kEffectA = 0, kEffectB = 1, kSine = 2, kClassCount = 3 };
constexpr std::uint32_t kAnyClass = 0xFFFFFFFFu;

enum class Fault : std::uint32_t { None = 0, Segfault = 1, Throw = 2, StackOverflow = 3, Hang = 4 };

// One phase's switch: from the `fromCall`-th call (1-based, counted per class) of the phase
// on class `classIndex`, the call faults with `fault`.
struct PhaseSwitch {
    std::uint32_t fault;
    std::uint32_t classIndex;
    std::uint32_t fromCall;
};

enum Phase : std::uint32_t { kCreate = 0, kInitialize = 1, kSetup = 2, kPhaseCount = 3 };

struct Control {
    PhaseSwitch switches[kPhaseCount];
    std::uint32_t moduleLoads;
    std::uint32_t calls[kPhaseCount][kClassCount];
    std::uint32_t destroyed[kClassCount];
    std::uint32_t processed[kClassCount];
    double lastSampleRate[kClassCount];          // as setupProcessing received it
    std::uint32_t lastMaxBlock[kClassCount];
    std::uint32_t lastOutputChannels[kClassCount];  // of the last accepted bus arrangement
};

constexpr const char* kControlEnv = "KOVA_TEST_VST3_CONTROL";
constexpr const char* kBundleName = "KovaTestPlugins.vst3";
constexpr const char* kClassNames[kClassCount] = {"KOVA Test Effect A", "KOVA Test Effect B", "KOVA Test Sine"};

}  // namespace kova::sim::test_vst3
