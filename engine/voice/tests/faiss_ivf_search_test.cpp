/*
 * Checks nearest and top-K search over IVF indexes, the distance kernels beneath it and the CPU
 * detection that picks a kernel. Indexes come either from fixtures parsed in memory or from small
 * records built by hand, where distances can be worked out on paper; both enter through assign.
 * The nearest and topK helpers run a query batch and return one output vector per query. Distances
 * are squared L2 throughout, and the last tests replace the CPUID instructions with a table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/kernels/cpu_features.h"
#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/retrieval/faiss_ivf_reader.h"
#include "engine/voice/kernels/l2_distance.h"
#include "tests/support/build_paths.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

std::string indexFixturePath(const std::string& name) {
    return test::buildTreeDir() + "/engine/voice/test_fixtures/" + name;
}

std::vector<float> floatFixture(const std::string& name) {
    const std::string bytes = test::readFile(indexFixturePath(name));
    std::vector<float> values(bytes.size() / sizeof(float));
    // Copies bytes into float storage instead of casting the pointer, which avoids alignment and
    // aliasing trouble.
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

FaissIvfFlat faissWritten(const std::string& name) {
    const std::string bytes = test::readFile(indexFixturePath(name));
    MemoryByteSource source(bytes.data(), bytes.size());
    FaissIvfRecord record;
    std::string message;
    // ASSERT_TRUE would not compile here, as it returns without a value; a failed read is reported
    // and the test goes on.
    EXPECT_TRUE(readFaissIvfFlat(source, record, message)) << message;
    FaissIvfFlat index;
    index.assign(std::move(record));
    return index;
}

// A record built by hand: centroids and lists of d-float vectors.
FaissIvfFlat handBuilt(std::uint64_t d, std::vector<std::vector<float>> centroids, std::vector<std::vector<float>> lists) {
    FaissIvfRecord record;
    record.d = d;
    record.nlist = centroids.size();
    // Centroids are stored as one flat array, centroid c starting at c * d, while each list keeps
    // its own array.
    for (const auto& c : centroids) record.centroids.insert(record.centroids.end(), c.begin(), c.end());
    for (const auto& list : lists) {
        record.ntotal += list.size() / d;
        // All ids are 0 because these tests compare the vectors returned, not their ids.
        record.ids.emplace_back(list.size() / d, 0);
    }
    // Has to follow the loop, which still reads the sizes from lists.
    record.lists = std::move(lists);
    FaissIvfFlat index;
    index.assign(std::move(record));
    return index;
}

std::vector<float> nearest(const FaissIvfFlat& index, const std::vector<float>& queries, std::int32_t nprobe) {
    // NaN is unequal even to itself, so a slot the search leaves unwritten fails the comparison.
    std::vector<float> out(queries.size(), NAN);
    index.searchNearest(queries.data(), static_cast<std::uint32_t>(queries.size() / index.record().d), nprobe, out.data());
    return out;
}

std::vector<float> topK(const FaissIvfFlat& index, const std::vector<float>& queries, std::int32_t nprobe, std::int32_t k) {
    std::vector<float> out(queries.size(), NAN);
    index.searchTopK(queries.data(), static_cast<std::uint32_t>(queries.size() / index.record().d), nprobe, k, out.data());
    return out;
}

TEST(FaissIvfSearch, AgreesWithFaissAndWithBruteForce) {
    const FaissIvfFlat index = faissWritten("ivf16_d768.index");
    const std::vector<float> queries = floatFixture("ivf16_d768_queries.f32");
    ASSERT_EQ(queries.size(), 20u * 768u);
    // Probing all 16 lists makes the search exhaustive, so it must equal brute force bit for bit.
    EXPECT_EQ(nearest(index, queries, 16), floatFixture("ivf16_d768_brute.f32"));
    const std::vector<float> faissNprobe4 = floatFixture("ivf16_d768_nprobe4.f32");
    EXPECT_EQ(nearest(index, queries, 4), faissNprobe4);
    // A k of 1 or less falls back to the single nearest vector.
    for (std::int32_t k : {1, 0, -5}) EXPECT_EQ(topK(index, queries, 4, k), faissNprobe4) << k;
}

TEST(FaissIvfSearch, EqualCentroidDistancesProbeTheSmallerListFirst) {
    // Query 0: centroids 0 and 1 are both at distance 1; list 1 holds the closer vector.
    const FaissIvfFlat index = handBuilt(2, {{1, 0}, {-1, 0}, {0, 5}}, {{3, 0}, {-0.5f, 0}, {0, 0}});
    // One probe sees only list 0 and returns a vector at distance 9, though list 1 holds one at
    // 0.25. Two probes find that one, but not the exact match in list 2, whose centroid is at 25.
    EXPECT_EQ(nearest(index, {0, 0}, 1), (std::vector<float>{3, 0}));
    EXPECT_EQ(nearest(index, {0, 0}, 2), (std::vector<float>{-0.5f, 0}));
}

TEST(FaissIvfSearch, EqualVectorDistancesKeepTheFirstVisited) {
    // All four vectors are at distance 4, so only the visiting order decides: first by list, then
    // by position within it.
    const FaissIvfFlat index = handBuilt(2, {{1, 0}, {4, 0}}, {{0, 2, 2, 0, 0, -2}, {-2, 0}});
    EXPECT_EQ(nearest(index, {0, 0}, 2), (std::vector<float>{0, 2}));
    // Both vectors are at distance 9; the list of the nearer centroid, at 1 against 16, is visited
    // first.
    const FaissIvfFlat across = handBuilt(2, {{1, 0}, {4, 0}}, {{0, 3}, {3, 0}});
    EXPECT_EQ(nearest(across, {0, 0}, 2), (std::vector<float>{0, 3}));
}

TEST(FaissIvfSearch, ProbeCountIsClampedToOneAndToNlist) {
    // The nearest centroid's list holds a far vector; the exact match sits in the farthest list.
    const FaissIvfFlat index = handBuilt(1, {{0}, {5}, {9}}, {{4}, {6}, {0.25f}});
    for (std::int32_t nprobe : {0, -3, 1}) EXPECT_EQ(nearest(index, {0}, nprobe), (std::vector<float>{4})) << nprobe;
    // The second list adds only the vector 6 at distance 36, so 4 at distance 16 still wins; the
    // exact result needs the third list.
    EXPECT_EQ(nearest(index, {0}, 2), (std::vector<float>{4}));
    EXPECT_EQ(nearest(index, {0}, 1000), (std::vector<float>{0.25f}));
    EXPECT_EQ(topK(index, {0}, 1000, 1), (std::vector<float>{0.25f}));
}

TEST(FaissIvfSearch, FourEqualDistancesGiveThePlainMean) {
    // The first four vectors are all at distance 1 and get equal weights: their sum (0, 1, 1) over
    // 4 gives 0, 0.25, 0.25. The fifth, at 147, would pull the mean away if k were exceeded.
    const FaissIvfFlat index = handBuilt(3, {{0, 0, 0}}, {{1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 7, 7, 7}});
    const std::vector<float> out = topK(index, {0, 0, 0}, 1, 4);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    EXPECT_FLOAT_EQ(out[2], 0.25f);
}

TEST(FaissIvfSearch, KAboveSixteenKeepsSixteen) {
    // 20 vectors at 1 .. 20 on a line; weights exp(-(dist - dmin) / tau) over the nearest K.
    std::vector<float> line;
    for (int i = 1; i <= 20; ++i) line.push_back(static_cast<float>(i));
    const FaissIvfFlat index = handBuilt(1, {{0}}, {line});
    // Computes the weighted mean in double. Vector i has squared distance i * i, and tau is a
    // quarter of the spread between nearest and farthest kept. For 5 vectors tau is 24 / 4 = 6, so
    // vector 2 weighs exp(-3 / 6), about 0.61. The floor of 1e-6 keeps tau above zero when there
    // is no spread.
    auto expected = [](int count) {
        const double tau = std::max((static_cast<double>(count * count) - 1.0) * 0.25, 1e-6);
        double sum = 0, weighted = 0;
        for (int i = 1; i <= count; ++i) {
            const double w = std::exp(-(static_cast<double>(i * i) - 1.0) / tau);
            sum += w;
            weighted += w * i;
        }
        return weighted / sum;
    };
    EXPECT_NEAR(topK(index, {0}, 1, 100)[0], expected(16), 1e-4);
    EXPECT_NEAR(topK(index, {0}, 1, 16)[0], expected(16), 1e-4);
    EXPECT_NEAR(topK(index, {0}, 1, 5)[0], expected(5), 1e-4);
    // Shows that keeping 20 vectors would differ by more than the tolerance used above, so those
    // checks can tell the two apart.
    EXPECT_GT(std::abs(expected(16) - expected(20)), 1e-3);
}

TEST(FaissIvfSearch, EmptyProbedListsReturnTheQueryAndRowsStayInBounds) {
    constexpr std::size_t kGuard = 64;
    constexpr float kSentinel = -12345.0f;
    std::vector<float> centroids(768, 0.0f);
    const FaissIvfFlat empty = handBuilt(768, {centroids}, {{}});
    std::vector<float> filledList(768, 0.5f);
    const FaissIvfFlat filled = handBuilt(768, {centroids}, {filledList});
    std::mt19937 random(30);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> queries(3 * 768);
    for (float& q : queries) q = value(random);
    for (const FaissIvfFlat* index : {&empty, &filled}) {
        for (std::int32_t k : {1, 4}) {
            // Guard zones on both sides of the output hold a marker value, so a write before the
            // first row or past the last one is noticed.
            std::vector<float> buffer(kGuard + queries.size() + kGuard, kSentinel);
            index->searchTopK(queries.data(), 3, 8, k, buffer.data() + kGuard);
            for (std::size_t i = 0; i < kGuard; ++i) {
                ASSERT_EQ(buffer[i], kSentinel);
                ASSERT_EQ(buffer[kGuard + queries.size() + i], kSentinel);
            }
            const std::vector<float> rows(buffer.begin() + kGuard, buffer.end() - kGuard);
            // With no candidate each query comes back unchanged. With one stored vector, k of 4
            // has a single neighbour to average, so each row is that vector, all 0.5.
            EXPECT_EQ(rows, index == &empty ? queries : std::vector<float>(3 * 768, 0.5f)) << k;
        }
    }
}

TEST(FaissIvfSearch, GuardsWriteNothing) {
    const FaissIvfFlat unloaded;
    const FaissIvfFlat index = handBuilt(1, {{0}}, {{1}});
    // The only stored vector is 1, so a search that did run would replace the 7.
    std::vector<float> out{7.0f};
    const float query = 0.0f;
    unloaded.searchNearest(&query, 1, 1, out.data());
    index.searchNearest(&query, 0, 1, out.data());
    index.searchTopK(nullptr, 1, 1, 4, out.data());
    index.searchTopK(&query, 1, 1, 4, nullptr);
    EXPECT_EQ(out[0], 7.0f);
}

TEST(FaissIvfSearch, ReservedScratchSearchesWithoutAllocating) {
    const FaissIvfFlat index = faissWritten("ivf8_d256.index");
    FaissSearchScratch scratch;
    scratch.reserveFor(index.record());
    // The first two centroids serve as queries, since they already have the right dimension.
    std::vector<float> queries(index.record().centroids.begin(), index.record().centroids.begin() + 2 * 256);
    std::vector<float> out(queries.size());
    index.searchTopK(queries.data(), 2, 4, 4, out.data(), scratch);  // first kernel choice may allocate
    test::RealtimeProbe probe;
    // Probes all 8 lists with the largest k that is kept, more than the first call asked for, so
    // scratch space grown on demand instead of reserved would be counted here.
    index.searchTopK(queries.data(), 2, 8, 16, out.data(), scratch);
    index.searchNearest(queries.data(), 2, 3, out.data(), scratch);
    EXPECT_EQ(probe.stop().allocations, 0u);
}

TEST(L2DistanceKernels, PortableAndAvx2AgreeOnEveryTailLength) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    // An AVX2 register holds 8 floats, so these lengths lie on and around multiples of 8, with 0
    // for empty input and 768 for a real dimension.
    for (std::uint32_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 768u}) {
        std::vector<float> a(n), b(n);
        double reference = 0.0;
        for (std::uint32_t i = 0; i < n; ++i) {
            a[i] = value(random);
            b[i] = value(random);
            const double diff = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            reference += diff * diff;
        }
        const float portable = squaredL2Distance(a.data(), b.data(), n);
        // The tolerance scales with the result, as the float sum's rounding error does.
        EXPECT_NEAR(portable, reference, 1e-4 * std::max(reference, 1e-30)) << n;
        // Running the AVX2 kernel on a CPU without it would stop the process with an illegal
        // instruction.
        if (!detectCpuFeatures().avx2Fma) continue;
        const float avx2 = squaredL2DistanceAvx2(a.data(), b.data(), n);
        EXPECT_NEAR(avx2, portable, 1e-4 * std::max(static_cast<double>(portable), 1e-30)) << n;
    }
}

// Answers CPUID queries from fields a test sets, so detection can be checked for processors other
// than the one running it. It returns leaf 7 data even when highestLeaf is lower, leaving it to
// the detection code to respect the limit.
class TableCpuid final : public CpuidSource {
public:
    std::uint32_t highestLeaf = 7, leaf1Ecx = 0, leaf7Ebx = 0;
    std::uint64_t xcr0 = 0;
    int xgetbvCalls = 0;
    Registers cpuid(std::uint32_t leaf, std::uint32_t) override {
        Registers r;
        if (leaf == 0) r.eax = highestLeaf;
        if (leaf == 1) r.ecx = leaf1Ecx;
        if (leaf == 7) r.ebx = leaf7Ebx;
        return r;
    }
    std::uint64_t xgetbv0() override {
        // Counted because XGETBV is an illegal instruction unless the OSXSAVE bit is set, so
        // detection must not reach it in that case.
        ++xgetbvCalls;
        return xcr0;
    }
};

constexpr std::uint32_t kSse41 = 1u << 19, kFma = 1u << 12, kXsave = 1u << 26, kOsXsave = 1u << 27, kAvx = 1u << 28,
                        kF16c = 1u << 29;
constexpr std::uint32_t kAvx2 = 1u << 5;

struct CpuRow {
    const char* name;
    std::uint32_t highestLeaf, ecx, ebx;
    std::uint64_t xcr0;
    CpuFeatures expected;
    bool xgetbv;
    bool avx2Kernel;
};

TEST(CpuFeatureDetection, RegisterTableGivesFlagsAndKernel) {
    const std::uint32_t all = kSse41 | kFma | kXsave | kOsXsave | kAvx | kF16c;
    // XCR0 0x7 says the system saves YMM registers; 0x3 lacks that bit, so the AVX flags go off
    // although CPUID reports them. A highest leaf of 6 hides AVX2 while FMA stays on. The kernel
    // needs both AVX2 and FMA, so losing either one selects another.
    const CpuRow rows[] = {
        {"AVX2 with FMA", 7, all, kAvx2, 0x7, {true, true, true, true, true, true}, true, true},
        {"AVX2 without FMA", 7, all & ~kFma, kAvx2, 0x7, {true, true, false, true, true, false}, true, false},
        {"no YMM state", 7, all, kAvx2, 0x3, {true, false, false, false, false, false}, true, false},
        {"leaf 0 reports no leaves", 0, all, kAvx2, 0x7, {}, false, false},
        {"no OSXSAVE", 7, all & ~kOsXsave, kAvx2, 0x7, {true, false, false, false, false, false}, false, false},
        {"leaf 7 out of range", 6, all, kAvx2, 0x7, {true, true, true, true, false, false}, true, false},
        {"SSE4.1 only", 1, kSse41, 0, 0, {true, false, false, false, false, false}, false, false},
    };
    for (const CpuRow& row : rows) {
        TableCpuid cpu;
        cpu.highestLeaf = row.highestLeaf;
        cpu.leaf1Ecx = row.ecx;
        cpu.leaf7Ebx = row.ebx;
        cpu.xcr0 = row.xcr0;
        const CpuFeatures f = detectCpuFeatures(cpu);
        EXPECT_EQ(f.sse41, row.expected.sse41) << row.name;
        EXPECT_EQ(f.avxUsable, row.expected.avxUsable) << row.name;
        EXPECT_EQ(f.fma, row.expected.fma) << row.name;
        EXPECT_EQ(f.f16c, row.expected.f16c) << row.name;
        EXPECT_EQ(f.avx2, row.expected.avx2) << row.name;
        EXPECT_EQ(f.avx2Fma, row.expected.avx2Fma) << row.name;
        EXPECT_EQ(cpu.xgetbvCalls > 0, row.xgetbv) << row.name;
        // Only the function's address is compared, so the row works on a CPU that could not run
        // the kernel.
        EXPECT_EQ(l2DistanceKernelFor(f) == &squaredL2DistanceAvx2, row.avx2Kernel) << row.name;
    }
}

TEST(CpuFeatureDetection, KernelChoiceIsOnePerProcess) {
    std::vector<L2DistanceKernel> seen(6, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector that is not resized, so no lock is needed; i is
    // captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = selectL2DistanceKernel(); });
    // All threads must have finished before their slots are read below.
    for (std::thread& t : threads) t.join();
    for (L2DistanceKernel kernel : seen) EXPECT_EQ(kernel, l2DistanceKernelFor(detectCpuFeatures()));
}

}  // namespace
}  // namespace kova
