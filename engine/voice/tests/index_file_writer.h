// Hand-built IndexIVFFlat files for the reader tests: every field of the format settable, so
// each refusal has a file of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

struct IvfFile {
    std::string magic = "IwFl";
    std::int32_t d = 4;
    std::int64_t ntotal = 0;
    std::int32_t metric = 1;
    float metricArgument = 0.0f;  // written when metric > 1
    std::uint64_t nlist = 1;
    std::uint64_t nprobe = 1;
    std::string quantizerMagic = "IxF2";
    std::optional<std::int32_t> quantizerD;          // d when unset
    std::int32_t quantizerMetric = 1;
    std::optional<std::uint64_t> centroidCount;      // nlist × d when unset
    std::vector<float> centroids;                    // zeros of nlist × d when empty
    std::uint8_t directMapType = 0;
    std::vector<std::int64_t> directMap;
    std::optional<std::uint64_t> directMapCount;     // directMap.size() when unset
    std::string afterDirectMap;                      // a hash-table map's second array
    std::string invlistsMagic = "ilar";
    std::optional<std::uint64_t> nlistAgain;
    std::optional<std::uint64_t> codeSize;           // 4d when unset
    std::string layout = "full";
    std::vector<std::uint64_t> sizes;                // "full": one per list; "sprs": (list, size) pairs
    std::optional<std::uint64_t> sizeCount;          // sizes.size() when unset
    std::vector<std::vector<float>> listVectors;     // per list with a non-zero size
    std::vector<std::vector<std::int64_t>> listIds;  // same; 0, 1, 2 ... when empty

    std::string bytes() const {
        std::string out;
        auto raw = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
        auto put = [&raw](auto value) { raw(&value, sizeof value); };
        const std::uint64_t dd = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        out += magic.substr(0, 4);
        put(d);
        put(ntotal);
        put(std::int64_t{1} << 20);
        put(std::int64_t{1} << 20);
        put(std::uint8_t{1});
        put(metric);
        if (metric > 1) put(metricArgument);
        put(nlist);
        put(nprobe);
        out += quantizerMagic.substr(0, 4);
        put(quantizerD.value_or(d));
        put(static_cast<std::int64_t>(nlist));
        put(std::int64_t{1} << 20);
        put(std::int64_t{1} << 20);
        put(std::uint8_t{1});
        put(quantizerMetric);
        if (quantizerMetric > 1) put(0.0f);
        put(centroidCount.value_or(nlist * dd));
        if (centroids.empty()) {
            out.append(static_cast<std::size_t>(centroidCount.value_or(nlist * dd) * 4), '\0');
        } else {
            raw(centroids.data(), centroids.size() * 4);
        }
        put(directMapType);
        put(directMapCount.value_or(directMap.size()));
        raw(directMap.data(), directMap.size() * 8);
        out += afterDirectMap;
        out += invlistsMagic.substr(0, 4);
        put(nlistAgain.value_or(nlist));
        put(codeSize.value_or(dd * 4));
        out += layout.substr(0, 4);
        put(sizeCount.value_or(sizes.size()));
        raw(sizes.data(), sizes.size() * 8);
        std::int64_t nextId = 0;
        for (std::size_t i = 0; i < listVectors.size(); ++i) {
            raw(listVectors[i].data(), listVectors[i].size() * 4);
            const std::size_t count = listVectors[i].size() / static_cast<std::size_t>(d > 0 ? d : 1);
            if (i < listIds.size()) {
                raw(listIds[i].data(), listIds[i].size() * 8);
            } else {
                for (std::size_t j = 0; j < count; ++j) put(nextId++);
            }
        }
        return out;
    }
};

// A consistent full-layout file: `perList[i]` vectors in list i, centroid c all c's, vector values
// distinct.
inline IvfFile ivfFileWithLists(std::int32_t d, const std::vector<std::uint64_t>& perList) {
    IvfFile file;
    file.d = d;
    file.nlist = perList.size();
    file.sizes = perList;
    const auto dim = static_cast<std::size_t>(d);
    for (std::size_t c = 0; c < perList.size(); ++c)
        for (std::size_t i = 0; i < dim; ++i) file.centroids.push_back(static_cast<float>(c));
    float value = 0.5f;
    for (std::uint64_t count : perList) {
        file.ntotal += static_cast<std::int64_t>(count);
        if (count == 0) continue;
        std::vector<float> vectors(count * dim);
        for (float& v : vectors) v = (value += 0.25f);
        file.listVectors.push_back(vectors);
    }
    return file;
}

}  // namespace kova::test
