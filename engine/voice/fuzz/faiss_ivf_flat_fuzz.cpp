// Arbitrary bytes through the vector index reader. A file that loads must be self-consistent,
// and both searches over it must stay inside the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/retrieval/faiss_ivf_reader.h"

namespace {

// Aborts rather than using assert, so the conditions still hold the fuzzer to account in builds
// that define NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kova::MemoryByteSource source(data, size);
    kova::FaissIvfRecord record;
    std::string message;
    if (!kova::readFaissIvfFlat(source, record, message)) {
        // A rejected file must leave the record in its empty state, with no half-filled lists
        // behind.
        check(record.d == 0 && record.lists.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        check(message.rfind("[FaissIvfFlat] ", 0) == 0 && !message.empty() && message.back() == '\n');
        return 0;
    }
    check(record.d >= 1 && record.d <= 8192 && record.nlist >= 1);
    check(record.centroids.size() == record.nlist * record.d);
    check(record.lists.size() == record.nlist && record.ids.size() == record.nlist);
    std::uint64_t stored = 0;
    for (std::size_t i = 0; i < record.lists.size(); ++i) {
        // One row of d floats per id: with d = 4 and 3 ids the list must hold 12 floats.
        check(record.lists[i].size() == record.ids[i].size() * record.d);
        stored += record.ids[i].size();
    }
    check(stored == record.ntotal);

    kova::FaissIvfFlat index;
    index.assign(std::move(record));
    // The record was moved into the index above, so the dimension is read back from there.
    const auto d = static_cast<std::size_t>(index.record().d);
    // The first query is centroid 0, which exists because nlist >= 1 was checked; the second is d
    // values of 0.5.
    std::vector<float> queries(index.record().centroids.begin(), index.record().centroids.begin() + static_cast<std::ptrdiff_t>(d));
    queries.resize(2 * d, 0.5f);
    std::vector<float> out(2 * d);
    kova::FaissSearchScratch scratch;
    index.searchNearest(queries.data(), 2, 3, out.data(), scratch);
    index.searchTopK(queries.data(), 2, 3, 5, out.data(), scratch);
    return 0;
}
