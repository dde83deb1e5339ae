/*
 * Keeps a two-level histogram of block energies: fine bins, and groups of 100 bins that repeat
 * their counts and sums. change puts each value into both levels at once, so a group equals the
 * total of its bins, and clear, totalsFrom and levelAtRank rely on that to skip whole groups.
 * Slots are read and written as relaxed atomics, which makes single loads whole but not the set of
 * them; a reader must check the owner's sequence before it trusts a result.
 */
#include "engine/core/dsp/level_histogram.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kova {

namespace {

// atomic_ref needs a non-const object, hence the cast; the slot is only loaded.
template <typename T>
T loadRelaxed(const T& slot) {
    return std::atomic_ref<T>(const_cast<T&>(slot)).load(std::memory_order_relaxed);
}

template <typename T>
void storeRelaxed(T& slot, T value) {
    std::atomic_ref<T>(slot).store(value, std::memory_order_relaxed);
}

// An emptied slot holds exactly nothing, not what rounding left of its sum.
void adjust(std::uint32_t& count, double& sum, double energy, int delta) {
    // A plain load and store are enough instead of an atomic add, because there is one writer.
    const std::uint32_t oldCount = loadRelaxed(count);
    if (delta < 0 && oldCount == 0) return;
    const std::uint32_t newCount = delta > 0 ? oldCount + 1 : oldCount - 1;
    storeRelaxed(sum, newCount == 0 ? 0.0 : loadRelaxed(sum) + (delta > 0 ? energy : -energy));
    storeRelaxed(count, newCount);
}

}  // namespace

LevelHistogram::LevelHistogram()
    : binCount_(std::make_unique<std::uint32_t[]>(kBins)), binSum_(std::make_unique<double[]>(kBins)) {}

std::uint32_t LevelHistogram::binOf(double energy) {
    const double level = 10.0 * std::log10(energy) - 0.691;
    // A level of -22.995 gives (47.005) * 100 = 4700.5, so bin 4700 in group 47. Energy 0 gives
    // minus infinity, which the clamp turns into bin 0.
    const double bin = std::trunc((level + 70.0) * 100.0);
    return static_cast<std::uint32_t>(std::clamp(bin, 0.0, static_cast<double>(kBins - 1)));
}

void LevelHistogram::change(double energy, int delta) {
    // A removal must bring the same energy as its add, or it lands in another bin.
    const std::uint32_t bin = binOf(energy);
    adjust(binCount_[bin], binSum_[bin], energy, delta);
    adjust(groupCount_[bin / kBinsPerGroup], groupSum_[bin / kBinsPerGroup], energy, delta);
}

void LevelHistogram::clear() {
    for (std::uint32_t g = 0; g < kGroups; ++g) {
        // A group count of 0 means its 100 bins are already zero.
        if (loadRelaxed(groupCount_[g]) == 0) continue;
        for (std::uint32_t b = g * kBinsPerGroup; b < (g + 1) * kBinsPerGroup; ++b) {
            storeRelaxed(binCount_[b], 0u);
            storeRelaxed(binSum_[b], 0.0);
        }
        storeRelaxed(groupCount_[g], 0u);
        storeRelaxed(groupSum_[g], 0.0);
    }
}

std::uint32_t LevelHistogram::countAt(const std::uint32_t* counts, std::uint32_t i) const { return loadRelaxed(counts[i]); }

double LevelHistogram::sumAt(const double* sums, std::uint32_t i) const { return loadRelaxed(sums[i]); }

std::uint32_t LevelHistogram::firstBinAtOrAbove(double gate) const {
    // Written as a negation so that a NaN gate also selects everything.
    if (!(gate > 0.0)) return 0;
    const std::uint32_t bin = binOf(gate);
    const std::uint32_t count = countAt(binCount_.get(), bin);
    // A bin is taken or left as a whole, by its mean. From the top bin this can return kBins,
    // which totalsFrom and levelAtRank accept as an empty range.
    if (count != 0 && sumAt(binSum_.get(), bin) / static_cast<double>(count) < gate) return bin + 1;
    return bin;
}

void LevelHistogram::totalsFrom(std::uint32_t first, std::uint64_t& count, double& sum) const {
    count = 0;
    sum = 0.0;
    if (first >= kBins) return;
    const std::uint32_t group = first / kBinsPerGroup;
    // From bin 4750 this reads bins 4750 to 4799, then groups 48 to 79: 82 steps instead of 3250.
    for (std::uint32_t b = first; b < (group + 1) * kBinsPerGroup; ++b) {
        count += countAt(binCount_.get(), b);
        sum += sumAt(binSum_.get(), b);
    }
    for (std::uint32_t g = group + 1; g < kGroups; ++g) {
        count += countAt(groupCount_, g);
        sum += sumAt(groupSum_, g);
    }
}

double LevelHistogram::levelAtRank(std::uint32_t first, std::uint64_t rank) const {
    if (first >= kBins) return 10.0;
    std::uint64_t below = 0;
    // `below` is shared with the group loop, so ranks passed in bins and in whole groups add up.
    auto inBins = [&](std::uint32_t from, std::uint32_t to, double& level) {
        for (std::uint32_t b = from; b < to; ++b) {
            const std::uint32_t count = countAt(binCount_.get(), b);
            if (rank < below + count) {
                // The second of 4 values in bin 4700 gives (1.5 / 4 + 4700) * 0.01 - 70 =
                // -22.99625.
                level = ((static_cast<double>(rank - below) + 0.5) / static_cast<double>(count) + b) * 0.01 - 70.0;
                return true;
            }
            below += count;
        }
        return false;
    };
    double level = 10.0;
    const std::uint32_t group = first / kBinsPerGroup;
    if (inBins(first, (group + 1) * kBinsPerGroup, level)) return level;
    for (std::uint32_t g = group + 1; g < kGroups; ++g) {
        const std::uint32_t count = countAt(groupCount_, g);
        if (rank < below + count) {
            // The bins can disagree with the group count while the writer is at work; the search
            // then ends at +10.
            return inBins(g * kBinsPerGroup, (g + 1) * kBinsPerGroup, level) ? level : 10.0;
        }
        below += count;
    }
    return 10.0;
}

}  // namespace kova
