// The processor features the distance kernels care about, from CPUID and XGETBV.
#pragma once

#include <cstdint>

namespace kova {

struct CpuFeatures {
    bool sse41 = false;
    bool avxUsable = false;
    bool fma = false;
    bool f16c = false;
    bool avx2 = false;
    bool avx2Fma = false;
};

// Where the register values come from: the processor itself, or a test's table.
class CpuidSource {
public:
    struct Registers {
        std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    };
    virtual ~CpuidSource() = default;
    virtual Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;
    virtual std::uint64_t xgetbv0() = 0;  // XCR0
};

// Reads the features through `source`; XGETBV only when XSAVE and OSXSAVE are both set.
CpuFeatures detectCpuFeatures(CpuidSource& source);
// This processor's features, computed once (thread-safe).
const CpuFeatures& detectCpuFeatures();

}  // namespace kova
