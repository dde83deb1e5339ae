/*
 * Turns CPUID leaves 0, 1 and 7 and the XCR0 register into feature flags. The decoding takes its
 * registers from a CpuidSource, and the overload without arguments runs it once on the real
 * processor. The flags build on each other: without usable AVX, the FMA, F16C and AVX2 flags stay
 * false whatever their own bits say.
 */
#include "engine/voice/kernels/cpu_features.h"

#include <cpuid.h>

namespace kova {

namespace {

constexpr bool bit(std::uint32_t value, unsigned index) { return ((value >> index) & 1u) != 0; }

class NativeCpuid final : public CpuidSource {
public:
    Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
        Registers r;
        // A zero return means the leaf is unsupported; zeroed registers then read as "no feature".
        if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) r = Registers{};
        return r;
    }
    // An instruction, not an OS call; XCR0 is ECX = 0.
    std::uint64_t xgetbv0() override {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (static_cast<std::uint64_t>(high) << 32) | low;
    }
};

}  // namespace

CpuFeatures detectCpuFeatures(CpuidSource& source) {
    CpuFeatures features;
    const std::uint32_t highestLeaf = source.cpuid(0, 0).eax;
    if (highestLeaf < 1) return features;
    const std::uint32_t ecx = source.cpuid(1, 0).ecx;
    features.sse41 = bit(ecx, 19);
    // XSAVE and OSXSAVE. XGETBV raises an invalid-opcode fault when OSXSAVE is clear, so this test
    // must come first.
    const bool xsave = bit(ecx, 26) && bit(ecx, 27);
    bool osSavesYmm = false;
    if (xsave) {
        const std::uint64_t xcr0 = source.xgetbv0();
        // Bits 1 and 2 say the OS preserves XMM and YMM state; 0x3 fails because the YMM bit is
        // missing.
        osSavesYmm = (xcr0 & 0x6) == 0x6;
    }
    features.avxUsable = bit(ecx, 28) && xsave && osSavesYmm;
    features.fma = features.avxUsable && bit(ecx, 12);
    features.f16c = features.avxUsable && bit(ecx, 29);
    // The leaf check comes before the query because a processor may answer an out-of-range leaf
    // with unrelated data.
    features.avx2 = features.avxUsable && highestLeaf >= 7 && bit(source.cpuid(7, 0).ebx, 5);
    features.avx2Fma = features.avx2 && features.fma;
    return features;
}

const CpuFeatures& detectCpuFeatures() {
    static const CpuFeatures features = [] {
        NativeCpuid native;
        return detectCpuFeatures(native);
    }();
    return features;
}

}  // namespace kova
