/*
 * Answers each query row with its nearest stored vector or a weighted blend of its k nearest,
 * looking only in the np lists whose centroids are closest. Rows go through in blocks of eight:
 * probeBlock() ranks the centroids for the whole block, then nearestRows() or topKRow() scans the
 * chosen lists row by row. The probe table and heap live in the caller's scratch and are
 * overwritten as the search proceeds, so concurrent searches need a scratch each. Heap candidates
 * point into the record, which must not change during a search.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/kernels/l2_distance.h"

namespace kova {

namespace {

using Probe = FaissSearchScratch::Probe;
using Candidate = FaissSearchScratch::Candidate;

// NaN distances (from NaN features) sort as +infinity.
float orderable(float distance) { return std::isnan(distance) ? INFINITY : distance; }

// Ties go to the lower list number, so the scan order, and with it the winner among equal vectors,
// is repeatable. The comparison is a valid ordering only because orderable() has removed NaN.
bool probeBefore(const Probe& a, const Probe& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.list < b.list);
}

std::uint32_t probeCount(const FaissIvfRecord& record, std::int32_t nprobe) {
    // Brings the request into 1..nlist: 0 or a negative value becomes 1, and 64 on an index of 20
    // lists becomes 20.
    std::uint64_t np = nprobe < 1 ? 1 : static_cast<std::uint64_t>(nprobe);
    return static_cast<std::uint32_t>(std::min(np, record.nlist));
}

// Queries probed together: the centroids are read once per block instead of once per query.
constexpr std::uint32_t kBlock = 8;

// For rows [first, first + count): their nlist probe entries, row after row in scratch.probes,
// each row's np nearest brought to its front in order.
void probeBlock(const FaissIvfRecord& record, const float* queries, std::uint32_t first, std::uint32_t count,
                std::uint32_t np, L2DistanceKernel kernel, FaissSearchScratch& scratch) {
    const auto d = static_cast<std::uint32_t>(record.d);
    const auto nlist = static_cast<std::uint32_t>(record.nlist);
    // Sized for a full block even when the last one is shorter. After reserveFor() on the same
    // record this does not allocate.
    scratch.probes.resize(std::size_t{kBlock} * nlist);
    for (std::uint32_t c = 0; c < nlist; ++c) {
        const float* centroid = record.centroids.data() + std::size_t{c} * d;
        for (std::uint32_t r = 0; r < count; ++r)
            scratch.probes[std::size_t{r} * nlist + c] =
                Probe{orderable(kernel(queries + std::size_t{first + r} * d, centroid, d)), c};
    }
    for (std::uint32_t r = 0; r < count; ++r) {
        const auto row = scratch.probes.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * nlist);
        // Only the first np entries of a row are in order afterwards; the rest are in no
        // particular order and must not be used.
        std::partial_sort(row, row + np, row + nlist, probeBefore);
    }
}

const Probe* probesOf(const FaissIvfRecord& record, const FaissSearchScratch& scratch, std::uint32_t rowInBlock) {
    return scratch.probes.data() + std::size_t{rowInBlock} * record.nlist;
}

// A record without an index has d = 0, and the searches then return with the output untouched.
bool usable(const FaissIvfRecord& record, const float* queries, std::uint32_t n, const float* output) {
    return record.d > 0 && queries != nullptr && output != nullptr && n > 0;
}

void nearestRows(const FaissIvfRecord& record, const float* queries, std::uint32_t n, std::uint32_t np, float* output,
                 L2DistanceKernel kernel, FaissSearchScratch& scratch) {
    const auto d = static_cast<std::uint32_t>(record.d);
    for (std::uint32_t first = 0; first < n; first += kBlock) {
        const std::uint32_t count = std::min(kBlock, n - first);
        probeBlock(record, queries, first, count, np, kernel, scratch);
        for (std::uint32_t r = 0; r < count; ++r) {
            const float* query = queries + std::size_t{first + r} * d;
            const Probe* probes = probesOf(record, scratch, r);
            float best = INFINITY;
            // Starting from the query means the row passes through unchanged when the probed lists
            // are empty or no distance is finite.
            const float* bestVector = query;
            for (std::uint32_t p = 0; p < np; ++p) {
                const std::vector<float>& list = record.lists[probes[p].list];
                for (std::size_t offset = 0; offset < list.size(); offset += d) {
                    const float distance = orderable(kernel(query, list.data() + offset, d));
                    if (distance < best) {  // of equal distances the first visited stays
                        best = distance;
                        bestVector = list.data() + offset;
                    }
                }
            }
            // Output may be the same array as queries: the block is already probed and this row's
            // scan is over when the row is written. The source can then be the destination itself,
            // which memmove permits.
            std::memmove(output + std::size_t{first + r} * d, bestVector, sizeof(float) * d);
        }
    }
}

L2DistanceKernel kernelFor(const FaissSearchScratch& scratch) {
    return scratch.kernel != nullptr ? scratch.kernel : selectL2DistanceKernel();
}

// Less-than keeps the largest distance at the front, so the candidate to evict is found without a
// search.
bool heapAbove(const Candidate& a, const Candidate& b) { return a.distance < b.distance; }

void topKRow(const FaissIvfRecord& record, const float* query, const Probe* probes, std::uint32_t np,
             std::uint32_t limit, L2DistanceKernel kernel, std::vector<Candidate>& heap, float* out) {
    const auto d = static_cast<std::uint32_t>(record.d);
    // Clearing keeps the capacity, so the heap is reused from row to row.
    heap.clear();
    for (std::uint32_t p = 0; p < np; ++p) {
        const std::vector<float>& list = record.lists[probes[p].list];
        for (std::size_t offset = 0; offset < list.size(); offset += d) {
            const float distance = orderable(kernel(query, list.data() + offset, d));
            // With limit 2 and distances 5, 3, 4, the first two fill the heap, then 4 beats the
            // front 5 and replaces it, leaving 3 and 4.
            if (heap.size() < limit) {
                heap.push_back(Candidate{distance, list.data() + offset});
                std::push_heap(heap.begin(), heap.end(), heapAbove);
            } else if (distance < heap.front().distance) {  // equal distances never displace
                // pop_heap moves the farthest candidate to the back, where it is overwritten, and
                // push_heap restores the order.
                std::pop_heap(heap.begin(), heap.end(), heapAbove);
                heap.back() = Candidate{distance, list.data() + offset};
                std::push_heap(heap.begin(), heap.end(), heapAbove);
            }
        }
    }
    if (heap.empty()) {
        std::memmove(out, query, sizeof(float) * d);
        return;
    }
    float dmin = heap.front().distance, dmax = heap.front().distance;
    for (const Candidate& c : heap) {
        dmin = std::min(dmin, c.distance);
        dmax = std::max(dmax, c.distance);
    }
    // A quarter of the spread sets how fast weights fall. Distances 1, 2, 3 give tau = 0.5, raw
    // weights 1, 0.135, 0.018 and factors of about 0.87, 0.12, 0.02. The lower bound avoids
    // dividing by zero when all distances are equal, which then weigh the same.
    const float tau = std::max((dmax - dmin) * 0.25f, 0.000001f);
    float sum = 0.0f;
    for (const Candidate& c : heap) sum += std::exp(-(c.distance - dmin) / tau);
    std::fill(out, out + d, 0.0f);
    for (const Candidate& c : heap) {
        // An infinite distance in the heap turns the sum into NaN; the comparison is then false
        // and every factor is 0.
        const float factor = sum > 0.0f ? std::exp(-(c.distance - dmin) / tau) / sum : 0.0f;
        for (std::uint32_t i = 0; i < d; ++i) out[i] += factor * c.vector[i];
    }
}

}  // namespace

// Room for a full block of probe rows and for the largest k that searchTopK() accepts. Call it
// again for a record with more lists.
void FaissSearchScratch::reserveFor(const FaissIvfRecord& record) {
    probes.reserve(std::size_t{kBlock} * record.nlist);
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
    // Limits k to 1..16, so the heap never outgrows what reserveFor() set aside.
    const std::uint32_t limit = static_cast<std::uint32_t>(std::clamp<std::int32_t>(k, 1, FaissSearchScratch::kMaxK));
    // A single candidate at a finite distance would get weight 1, so the plain nearest search
    // gives the same row without heap or exponentials.
    if (limit == 1) {
        nearestRows(record_, queries, n, np, output, kernel, scratch);
        return;
    }
    const auto d = static_cast<std::uint32_t>(record_.d);
    for (std::uint32_t first = 0; first < n; first += kBlock) {
        const std::uint32_t count = std::min(kBlock, n - first);
        probeBlock(record_, queries, first, count, np, kernel, scratch);
        for (std::uint32_t r = 0; r < count; ++r) {
            const float* query = queries + std::size_t{first + r} * d;
            topKRow(record_, query, probesOf(record_, scratch, r), np, limit, kernel, scratch.heap,
                    output + std::size_t{first + r} * d);
        }
    }
}

// The temporary scratch has no pinned kernel, so the one selected for the processor is used.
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
