/*
 * Replaces each query vector with its nearest stored vector, or with a weighted blend of its k
 * nearest. For each row the centroids are ranked, only the lists of the closest few are scanned,
 * and the result goes to the same row of output. If the scan yields no candidate, the query itself
 * is written. The probe and heap buffers live in the scratch object and are overwritten row by
 * row, so concurrent searches need one scratch each.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/voice/faiss_ivf_flat.h"
#include "engine/voice/l2_distance.h"

namespace kova {

namespace {

using Probe = FaissSearchScratch::Probe;
using Candidate = FaissSearchScratch::Candidate;

// NaN distances (from NaN features) sort as +infinity.
float orderable(float distance) { return std::isnan(distance) ? INFINITY : distance; }

// Equal distances are ordered by list number, so the probe order, and with it the winner among
// tied vectors, is repeatable.
bool probeBefore(const Probe& a, const Probe& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.list < b.list);
}

// Keeps the count within what partial_sort can take: with 64 lists, -5 gives 1 and 100 gives 64.
// An index without lists gives 0, and nothing is scanned.
std::uint32_t probeCount(const FaissIvfRecord& record, std::int32_t nprobe) {
    std::uint64_t np = nprobe < 1 ? 1 : static_cast<std::uint64_t>(nprobe);
    return static_cast<std::uint32_t>(std::min(np, record.nlist));
}

// Brings the np nearest centroids of `query` to the front of scratch.probes, in order.
void probe(const FaissIvfRecord& record, const float* query, std::uint32_t np, L2DistanceKernel kernel,
           FaissSearchScratch& scratch) {
    const auto d = static_cast<std::uint32_t>(record.d);
    scratch.probes.resize(record.nlist);
    for (std::uint32_t c = 0; c < record.nlist; ++c)
        scratch.probes[c] = Probe{orderable(kernel(query, record.centroids.data() + std::size_t{c} * d, d)), c};
    // Only the first np entries end up sorted; the order of the rest is unspecified.
    std::partial_sort(scratch.probes.begin(), scratch.probes.begin() + np, scratch.probes.end(), probeBefore);
}

// When this is false the searches return with output untouched. A d of 0 has to be refused because
// the list scans advance by d and would not end.
bool usable(const FaissIvfRecord& record, const float* queries, std::uint32_t n, const float* output) {
    return record.d > 0 && queries != nullptr && output != nullptr && n > 0;
}

void nearestRows(const FaissIvfRecord& record, const float* queries, std::uint32_t n, std::uint32_t np, float* output,
                 L2DistanceKernel kernel, FaissSearchScratch& scratch) {
    const auto d = static_cast<std::uint32_t>(record.d);
    for (std::uint32_t row = 0; row < n; ++row) {
        const float* query = queries + std::size_t{row} * d;
        probe(record, query, np, kernel, scratch);
        float best = INFINITY;
        // The query is the fallback: an infinite distance is not below the starting best, so it
        // can't win.
        const float* bestVector = query;
        for (std::uint32_t p = 0; p < np; ++p) {
            const std::vector<float>& list = record.lists[scratch.probes[p].list];
            for (std::size_t offset = 0; offset < list.size(); offset += d) {
                const float distance = orderable(kernel(query, list.data() + offset, d));
                if (distance < best) {  // of equal distances the first visited stays
                    best = distance;
                    bestVector = list.data() + offset;
                }
            }
        }
        // memmove allows output to be the query buffer itself, where source and destination
        // coincide in the fallback case.
        std::memmove(output + std::size_t{row} * d, bestVector, sizeof(float) * d);
    }
}

L2DistanceKernel kernelFor(const FaissSearchScratch& scratch) {
    return scratch.kernel != nullptr ? scratch.kernel : selectL2DistanceKernel();
}

// Ordering by "less" makes the standard heap functions keep the farthest candidate at the front,
// where it can be compared and evicted.
bool heapAbove(const Candidate& a, const Candidate& b) { return a.distance < b.distance; }

}  // namespace

// After this, searches of the same record fit in the reserved capacity and don't grow either
// buffer.
void FaissSearchScratch::reserveFor(const FaissIvfRecord& record) {
    probes.reserve(record.nlist);
    heap.reserve(kMaxK);
}

void FaissIvfFlat::searchNearest(const float* queries, std::uint32_t n, std::int32_t nprobe, float* output,
                                 FaissSearchScratch& scratch) const {
    if (!usable(record_, queries, n, output)) return;
    nearestRows(record_, queries, n, probeCount(record_, nprobe), output, kernelFor(scratch), scratch);
}

void FaissIvfFlat::searchTopK(const float* queries, std::uint32_t n, std::int32_t nprobe, std::int32_t k, float* output,
                              FaissSearchScratch& scratch) const {
    if (!usable(record_, queries, n, output)) return;
    const std::uint32_t np = probeCount(record_, nprobe);
    const L2DistanceKernel kernel = kernelFor(scratch);
    const std::uint32_t limit = static_cast<std::uint32_t>(std::clamp<std::int32_t>(k, 1, FaissSearchScratch::kMaxK));
    if (limit == 1) {
        nearestRows(record_, queries, n, np, output, kernel, scratch);
        return;
    }
    const auto d = static_cast<std::uint32_t>(record_.d);
    for (std::uint32_t row = 0; row < n; ++row) {
        const float* query = queries + std::size_t{row} * d;
        float* out = output + std::size_t{row} * d;
        probe(record_, query, np, kernel, scratch);
        std::vector<Candidate>& heap = scratch.heap;
        heap.clear();
        for (std::uint32_t p = 0; p < np; ++p) {
            const std::vector<float>& list = record_.lists[scratch.probes[p].list];
            for (std::size_t offset = 0; offset < list.size(); offset += d) {
                const float distance = orderable(kernel(query, list.data() + offset, d));
                // Fills up to the limit, then swaps out the farthest only for something strictly
                // closer. With a limit of 2, distances 5, 3, 4 leave 3 and 4; another 4 changes
                // nothing.
                if (heap.size() < limit) {
                    heap.push_back(Candidate{distance, list.data() + offset});
                    std::push_heap(heap.begin(), heap.end(), heapAbove);
                } else if (distance < heap.front().distance) {
                    std::pop_heap(heap.begin(), heap.end(), heapAbove);
                    heap.back() = Candidate{distance, list.data() + offset};
                    std::push_heap(heap.begin(), heap.end(), heapAbove);
                }
            }
        }
        if (heap.empty()) {
            std::memmove(out, query, sizeof(float) * d);
            continue;
        }
        float dmin = heap.front().distance, dmax = heap.front().distance;
        for (const Candidate& c : heap) {
            dmin = std::min(dmin, c.distance);
            dmax = std::max(dmax, c.distance);
        }
        // A quarter of the spread sets how fast weights fall. Distances 1, 3, 5 give tau 1, raw
        // weights 1, 0.135, 0.018 and shares of about 0.87, 0.12, 0.02. The floor avoids dividing
        // by zero when all distances are equal, which then share equally.
        const float tau = std::max((dmax - dmin) * 0.25f, 0.000001f);
        float sum = 0.0f;
        for (const Candidate& c : heap) sum += std::exp(-(c.distance - dmin) / tau);
        std::fill(out, out + d, 0.0f);
        for (const Candidate& c : heap) {
            const float factor = sum > 0.0f ? std::exp(-(c.distance - dmin) / tau) / sum : 0.0f;
            for (std::uint32_t i = 0; i < d; ++i) out[i] += factor * c.vector[i];
        }
    }
}

// Convenience form: its scratch lives for one call, so the buffers are allocated anew each time.
void FaissIvfFlat::searchNearest(const float* queries, std::uint32_t n, std::int32_t nprobe, float* output) const {
    FaissSearchScratch scratch;
    searchNearest(queries, n, nprobe, output, scratch);
}

void FaissIvfFlat::searchTopK(const float* queries, std::uint32_t n, std::int32_t nprobe, std::int32_t k,
                              float* output) const {
    FaissSearchScratch scratch;
    searchTopK(queries, n, nprobe, k, output, scratch);
}

}  // namespace kova
