// The control block of the project's misbehaving VST3 test module, shared with the tests
// through a file that the module maps (named by KOVA_TEST_VST3_CONTROL). Switches make a
// chosen class fault in a chosen phase; counters show what the host called.
#pragma once

#include <cstdint>

#include "sim/plugins/probe_misbehaving/misbehaviours.h"

namespace kova::sim::test_vst3 {

// The module's classes, in factory order.
enum ClassIndex : std::uint32_t { kEffectA = 0, kEffectB = 1, kSine = 2, kClassCount = 3 };
constexpr std::uint32_t kAnyClass = 0xFFFFFFFFu;

// Past Hang, the acts of the misbehaving modules (misbehaviours.h); Print, Allocate,
// ForkChildren and Grandchild carry on with the call afterwards.
enum class Fault : std::uint32_t {
    None = 0,
    Segfault = 1,
    Throw = 2,
    StackOverflow = 3,
    Hang = 4,
    Abort = 5,
    Print = 6,
    Allocate = 7,
    ForkChildren = 8,
    Grandchild = 9,
};

// One phase's switch: from the `fromCall`-th call (1-based, counted per class) of the phase
// on class `classIndex`, the call faults with `fault`.
struct PhaseSwitch {
    std::uint32_t fault;
    std::uint32_t classIndex;
    std::uint32_t fromCall;
};

// kLoad (a static constructor, while the module is loaded) and kFactory (GetPluginFactory)
// count on class 0; kView is the controller's createView (which never makes a view).
enum Phase : std::uint32_t {
    kCreate = 0,
    kInitialize = 1,
    kSetup = 2,
    kLoad = 3,
    kFactory = 4,
    kView = 5,
    kPhaseCount = 6
};

// The class list the factory reports; every one but Normal breaks a rule of the probe's file.
enum class Listing : std::uint32_t {
    Normal = 0,
    TooMany = 1,          // 257 classes, the ones past the third behaving as Effect A
    RepeatedId = 2,       // Effect B with Effect A's TUID
    LineBreakInName = 3,  // a line break in Effect B's name
};

struct Control {
    PhaseSwitch switches[kPhaseCount];
    std::uint32_t moduleLoads;
    std::uint32_t calls[kPhaseCount][kClassCount];
    std::uint32_t destroyed[kClassCount];
    std::uint32_t processed[kClassCount];
    double lastSampleRate[kClassCount];          // as setupProcessing received it
    std::uint32_t lastMaxBlock[kClassCount];
    std::uint32_t lastOutputChannels[kClassCount];  // of the last accepted bus arrangement
    std::uint32_t listing;                          // Listing
    misbehaving::ActReport report;
};

constexpr const char* kControlEnv = "KOVA_TEST_VST3_CONTROL";
constexpr const char* kBundleName = "KovaTestPlugins.vst3";
constexpr const char* kClassNames[kClassCount] = {"KOVA Test Effect A", "KOVA Test Effect B", "KOVA Test Sine"};

}  // namespace kova::sim::test_vst3
