// The settings and help natives' heaviest checks: the UTF-8 check of a 16 MiB notices file
// (aim: under 100 ms), and feedback validation of 2000 UTF-16 units with NFC (aim: under 1 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "app/bridge/native_support/feedback_validation.h"
#include "app/bridge/native_support/third_party_notices.h"

namespace {

void BM_NoticesUtf8Check16MiB(benchmark::State& state) {
    // Mixed widths, as notices with names in many scripts have.
    const std::string unit = "Copyright (c) \xC2\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 MIT\n";
    std::string text;
    while (text.size() + unit.size() <= kNoticesSizeLimit) text += unit;
    text.append(kNoticesSizeLimit - text.size(), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            isWellFormedNoticesText(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NoticesUtf8Check16MiB)->Unit(benchmark::kMillisecond);

void BM_ValidateFeedback2000Units(benchmark::State& state) {
    juce::String message;
    while (message.length() < 1000) message += juce::String::fromUTF8("e\xCC\x81 ");  // decomposed, then composed
    const juce::var text(message.substring(0, 1000) + juce::String::repeatedString("a", 1000));
    for (auto _ : state) {
        juce::String normalised;
        benchmark::DoNotOptimize(validateFeedback("bug", text, normalised));
    }
}
BENCHMARK(BM_ValidateFeedback2000Units)->Unit(benchmark::kMicrosecond);

}  // namespace
