// A vector index beside a voice model (FAISS IndexIVFFlat), held whole in memory, and its
// nearest / distance-weighted k-nearest searches with squared Euclidean distances.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/voice/retrieval/faiss_ivf_record.h"

namespace kova {

// Caller-owned working memory of the searches, so that a search after reserve() allocates
// nothing (the inference worker searches every chunk).
struct FaissSearchScratch {
    struct Probe {
        float distance;
        std::uint32_t list;
    };
    struct Candidate {
        float distance;
        const float* vector;
    };
    static constexpr std::uint32_t kMaxK = 16;

    std::vector<Probe> probes;
    std::vector<Candidate> heap;
    // Null: the kernel chosen for this processor. Benchmarks pin one to compare them.
    float (*kernel)(const float* a, const float* b, std::uint32_t n) = nullptr;
    void reserveFor(const FaissIvfRecord& record);
};

class FaissIvfFlat {
public:
    // Replaces the whole record when `path` names a complete, consistent index; otherwise
    // logs why and keeps the record it had.
    bool load(const char16_t* path);

    // A record read elsewhere (the fuzzer, tests); load() is the product's way in.
    void assign(FaissIvfRecord record) { record_ = std::move(record); }
    const FaissIvfRecord& record() const { return record_; }
    bool loaded() const { return record_.d > 0; }

    // n query rows of d floats in, n rows of d floats out.
    void searchNearest(const float* queries, std::uint32_t n, std::int32_t nprobe, float* output,
                       FaissSearchScratch& scratch) const;
    void searchTopK(const float* queries, std::uint32_t n, std::int32_t nprobe, std::int32_t k, float* output,
                    FaissSearchScratch& scratch) const;
    // The same with scratch of their own (allocates per call).
    void searchNearest(const float* queries, std::uint32_t n, std::int32_t nprobe, float* output) const;
    void searchTopK(const float* queries, std::uint32_t n, std::int32_t nprobe, std::int32_t k, float* output) const;

private:
    FaissIvfRecord record_;
};

}  // namespace kova
