// Gated loudness values (block energies at or above the absolute gate) counted in 0.01 LU
// bins from -70 to +10 LUFS, with each bin's energy sum, and the same in 1 LU groups, so a
// reader finds gated means and ranks in a few hundred steps however many values it holds.
// One writer; readers run under the owner's sequence counter and load with relaxed order.
#pragma once

#include <cstdint>
#include <memory>

namespace kova {

class LevelHistogram {
public:
    static constexpr std::uint32_t kBins = 8000;
    static constexpr std::uint32_t kBinsPerGroup = 100;
    static constexpr std::uint32_t kGroups = kBins / kBinsPerGroup;

    LevelHistogram();

    // Writer. `energy` must be at or above the absolute gate.
    void add(double energy) { change(energy, 1); }
    void remove(double energy) { change(energy, -1); }
    void clear();

    // Readers. The bin a value of `energy` falls in; values above +10 LUFS share the top bin.
    static std::uint32_t binOf(double energy);
    // The first bin whose values count as at or above `gate`: the gate's own bin counts when
    // its mean does.
    std::uint32_t firstBinAtOrAbove(double gate) const;
    // Count and energy sum of the bins from `first` up.
    void totalsFrom(std::uint32_t first, std::uint64_t& count, double& sum) const;
    // The level of the value at `rank` (0 the lowest) among the bins from `first` up, spread
    // evenly within its bin; +10 past the last.
    double levelAtRank(std::uint32_t first, std::uint64_t rank) const;

private:
    void change(double energy, int delta);
    std::uint32_t countAt(const std::uint32_t* counts, std::uint32_t i) const;
    double sumAt(const double* sums, std::uint32_t i) const;

    std::unique_ptr<std::uint32_t[]> binCount_;
    std::unique_ptr<double[]> binSum_;
    std::uint32_t groupCount_[kGroups] = {};
    double groupSum_[kGroups] = {};
};

}  // namespace kova
