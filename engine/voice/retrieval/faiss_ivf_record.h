// The in-memory form of an IVF-Flat vector index: coarse centroids and, per inverted list,
// its vectors back to back (and their ids, kept but unused by the searches).
#pragma once

#include <cstdint>
#include <vector>

namespace kova {

struct FaissIvfRecord {
    std::uint64_t d = 0;
    std::uint64_t ntotal = 0;
    std::uint64_t nlist = 0;
    std::uint64_t nprobe = 1;
    std::uint32_t metric = 1;  // 0 inner product, otherwise L2
    std::vector<float> centroids;                 // nlist × d, row-major
    std::vector<std::vector<float>> lists;        // list i: size_i × d floats
    std::vector<std::vector<std::int64_t>> ids;   // list i: size_i ids
};

}  // namespace kova
