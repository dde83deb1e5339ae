// The control block of the project's DPF test plug-ins (an effect and a sine instrument,
// built as VST3 and CLAP), shared with the tests through a file the plug-ins map (named by
// KOVA_TEST_DPF_CONTROL). Counters show what the host called and on which thread; switches
// make a chosen class fault in a chosen call. Without the variable the plug-ins only count
// nothing and fault only through their "crash" parameter.
#pragma once

#include <cstdint>

namespace kova::sim::test_dpf {

enum ClassIndex : std::uint32_t { kEffect = 0, kSineStereo = 1, kSineMono = 2, kClassCount = 3 };

// What the "crash" parameter and the control block's switch select.
enum CrashIn : std::uint32_t { kCrashNone = 0, kCrashProcess = 1, kCrashSetState = 2, kCrashPrepare = 3 };

enum CallKind : std::uint32_t {
    kConstruct = 0,
    kActivate = 1,    // prepare
    kDeactivate = 2,  // release
    kRun = 3,         // process
    kSetState = 4,
    kGetState = 5,
    kSetParameter = 6,
    kDestroy = 7,
    kCallKindCount = 8
};

struct CallRecord {
    std::uint32_t calls;
    std::int32_t firstThread;        // kernel thread id of the first call
    std::uint32_t otherThreadCalls;  // calls made on a thread other than the first one's
};

struct Control {
    std::uint32_t crashIn[kClassCount];  // CrashIn, besides the parameter
    CallRecord record[kClassCount][kCallKindCount];
    float lastGain[kClassCount];  // as the last processed block saw it
    std::uint32_t lastLatency[kClassCount];
};

constexpr const char* kControlEnv = "KOVA_TEST_DPF_CONTROL";
constexpr const char* kEffectBundle = "KovaDpfEffect";
constexpr const char* kSineStereoBundle = "KovaDpfSine";
constexpr const char* kSineMonoBundle = "KovaDpfSineMono";

}  // namespace kova::sim::test_dpf
