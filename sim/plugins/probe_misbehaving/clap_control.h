// The control block of the project's misbehaving CLAP module, shared with the tests through a
// file that the module maps (named by KOVA_MISBEHAVING_CLAP_CONTROL): which act it does where,
// which class list it reports, and counters of what its host called.
#pragma once

#include <cstdint>

#include "sim/plugins/probe_misbehaving/misbehaviours.h"

namespace kova::sim::misbehaving_clap {

enum Site : std::uint32_t { kAtLoad = 0, kInInit = 1, kInGetFactory = 2, kInDescriptor = 3, kSiteCount = 4 };

// The class list the factory reports; every one but Normal breaks a rule of the probe's file.
enum class Listing : std::uint32_t {
    Normal = 0,          // two classes, the second an instrument
    TooMany = 1,         // 257 classes
    RepeatedId = 2,      // two classes, one id
    LineBreakInName = 3,
    LongId = 4,          // a 1025-byte id
    LongVendor = 5,      // a 4097-byte vendor
};

struct Control {
    std::uint32_t act;  // misbehaving::Act
    std::uint32_t site;
    std::uint32_t listing;
    std::uint32_t calls[kSiteCount];
    misbehaving::ActReport report;
};

constexpr const char* kControlEnv = "KOVA_MISBEHAVING_CLAP_CONTROL";
constexpr const char* kFileName = "KovaMisbehaving.clap";
constexpr const char* kClassIds[2] = {"org.kova.test.misbehaving-effect", "org.kova.test.misbehaving-synth"};
constexpr const char* kClassNames[2] = {"KOVA Misbehaving Effect", "KOVA Misbehaving Synth"};

}  // namespace kova::sim::misbehaving_clap
