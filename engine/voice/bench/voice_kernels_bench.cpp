// Cost of the voice analysis kernels per 9600-sample chunk (200 ms at 48 kHz; 11200 samples of
// 16 kHz analysis signal): YIN over its padded 13088 samples, the RMVPE front end and decoder,
// the formant shifter and post filter, and the vector index search over a voice-sized index
// (30000 x 768 in 800 lists) with each distance kernel, plus the load of that index file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "engine/voice/kernels/cpu_features.h"
#include "engine/voice/pitch/f0_smoothing.h"
#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/retrieval/faiss_ivf_reader.h"
#include "engine/voice/kernels/formant_shifter.h"
#include "engine/voice/kernels/l2_distance.h"
#include "engine/voice/kernels/post_filter.h"
#include "engine/voice/pitch/rmvpe_decoder.h"
#include "engine/voice/tests/index_file_writer.h"
#include "engine/voice/pitch/yin_pitch_estimator.h"
#include "tests/support/bench_short_pass.h"

namespace {

// Three steady tones at 180, 360 and 900 Hz plus noise within 0.01, so no sample exceeds about
// 0.51 in size. The seed is fixed, so repeated calls with the same arguments give the same signal.
std::vector<float> voiceLike(std::size_t n, double rate) {
    std::vector<float> x(n);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> breath(-0.01f, 0.01f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) + 0.15 * std::sin(2 * M_PI * 360 * t) +
                                  0.05 * std::sin(2 * M_PI * 900 * t)) + breath(random);
    }
    return x;
}

// The estimator, the smoother and both buffers are set up before the loop, so the timing covers
// estimation and smoothing alone. The smoother is given just the frame count that estimate()
// reports, and f0 has room for 80.
void BM_YinChunk(benchmark::State& state) {
    kova::YinPitchEstimator yin;
    kova::F0Smoother smoother;
    smoother.reserve(70);
    const std::vector<float> x = voiceLike(11200 + 1888, 16000);
    std::vector<float> f0(80);
    for (auto _ : state) {
        const std::uint32_t frames = yin.estimate(x.data(), static_cast<std::uint32_t>(x.size()), f0.data());
        smoother.apply(f0.data(), frames);
        benchmark::DoNotOptimize(f0.data());
    }
}
BENCHMARK(BM_YinChunk)->Unit(benchmark::kMillisecond);

void BM_RmvpeFrontEnd(benchmark::State& state) {
    kova::RmvpeDecoder decoder;
    const std::vector<float> x = voiceLike(11200, 16000);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.computeLogMel(x.data(), 11200));
}
BENCHMARK(BM_RmvpeFrontEnd)->Unit(benchmark::kMillisecond);

// Random values below 0.1 fill the salience, 360 for each of 96 frames. Results are asked for 70
// of them, which is exactly what f0 can hold.
void BM_RmvpeDecode(benchmark::State& state) {
    kova::RmvpeDecoder decoder;
    std::vector<float> salience(360 * 96);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(0.0f, 0.1f);
    for (float& s : salience) s = value(random);
    std::vector<float> f0(70);
    for (auto _ : state) {
        decoder.decode(salience.data(), 70, 96, f0.data());
        benchmark::DoNotOptimize(f0.data());
    }
}
BENCHMARK(BM_RmvpeDecode)->Unit(benchmark::kMillisecond);

void BM_FormantShifter(benchmark::State& state) {
    kova::FormantShifter shifter;
    shifter.shiftSemitones = 3.0f;
    std::vector<float> x = voiceLike(9600, 48000);
    for (auto _ : state) {
        // The shifter works in place, so from the second iteration on its input is the previous
        // output and not the original signal.
        shifter.process(x.data(), 9600);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_FormantShifter)->Unit(benchmark::kMillisecond);

void BM_PostFilter(benchmark::State& state) {
    kova::PostFilter filter;
    std::vector<float> x = voiceLike(9600, 48000);
    for (auto _ : state) {
        filter.process(x.data(), 9600);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_PostFilter)->Unit(benchmark::kMillisecond);

// A voice-sized index: 800 clusters of 768-dimensional features, 30000 vectors.
struct VoiceIndex {
    std::string bytes;
    std::vector<float> queries;
    kova::FaissIvfFlat index;

    // Builds the index as file contents, serialises it and reads it back, so the searched record
    // has come through the real reader. The vectors alone take 30000 x 768 x 4 bytes, about 92 MB,
    // so the benchmarks share one instance.
    VoiceIndex() {
        constexpr std::uint64_t d = 768;
        constexpr std::uint64_t nlist = 800, total = 30000;
        std::mt19937 random(3);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        kova::test::IvfFile file;
        file.d = static_cast<std::int32_t>(d);
        file.nlist = nlist;
        file.ntotal = total;
        file.centroids.resize(nlist * d);
        for (float& c : file.centroids) c = normal(random);
        file.listVectors.resize(nlist);
        for (std::uint64_t l = 0; l < nlist; ++l) {
            // 30000 / 800 gives 37 with 400 left over, so the first 400 lists hold 38 vectors and
            // the others 37: 15200 + 14800 = 30000.
            const std::uint64_t size = total / nlist + (l < total % nlist ? 1 : 0);
            file.sizes.push_back(size);
            auto& list = file.listVectors[l];
            list.resize(size * d);
            for (std::uint64_t v = 0; v < size; ++v)
                for (std::uint64_t i = 0; i < d; ++i) list[v * d + i] = file.centroids[l * d + i] + 0.4f * normal(random);
        }
        // Kept as a member because BM_IndexLoad writes these same bytes to disk.
        bytes = file.bytes();
        kova::FaissIvfRecord record;
        kova::MemoryByteSource source(bytes.data(), bytes.size());
        std::string message;
        (void)kova::readFaissIvfFlat(source, record, message);
        // Each of the 70 queries lies near a randomly chosen centroid, with a little more spread
        // than the stored vectors (0.5 against 0.4), so it has close neighbours without matching
        // one exactly.
        for (std::uint32_t q = 0; q < 70; ++q) {
            const std::uint64_t l = random() % nlist;
            for (std::uint64_t i = 0; i < d; ++i) queries.push_back(file.centroids[l * d + i] + 0.5f * normal(random));
        }
        index.assign(std::move(record));
    }
};

// The first caller pays for building the index. Callers must fetch it before their timing loop, as
// runSearch() does, or the build would be counted as search time.
VoiceIndex& voiceIndex() {
    static VoiceIndex shared;
    return shared;
}

void runSearch(benchmark::State& state, kova::L2DistanceKernel kernel) {
    VoiceIndex& v = voiceIndex();
    const auto nprobe = static_cast<std::int32_t>(state.range(0));
    const auto k = static_cast<std::int32_t>(state.range(1));
    kova::FaissSearchScratch scratch;
    // Sized from the record before the loop, so that this preparation stays out of the measured
    // time.
    scratch.reserveFor(v.index.record());
    scratch.kernel = kernel;
    std::vector<float> out(v.queries.size());
    for (auto _ : state) {
        v.index.searchTopK(v.queries.data(), 70, nprobe, k, out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_SearchTopKAvx2(benchmark::State& state) {
    // Running the AVX2 kernel on a processor without those instructions would crash the process.
    // SkipWithError() does not leave the function, so the return is needed.
    if (!kova::detectCpuFeatures().avx2Fma) {
        state.SkipWithError("no AVX2 with FMA");
        return;
    }
    runSearch(state, &kova::squaredL2DistanceAvx2);
}
// The arguments are nprobe and then k: three runs vary the lists probed at k = 4, and two vary k
// at 8 lists. With 37 or 38 vectors per list, 8 probes compare about 300 vectors per query and 32
// about 1200.
BENCHMARK(BM_SearchTopKAvx2)->Args({8, 4})->Args({1, 4})->Args({32, 4})->Args({8, 1})->Args({8, 16})->Unit(benchmark::kMillisecond);

void BM_SearchTopKPortable(benchmark::State& state) { runSearch(state, &kova::squaredL2Distance); }
BENCHMARK(BM_SearchTopKPortable)->Args({8, 4})->Args({1, 4})->Args({32, 4})->Args({8, 1})->Args({8, 16})->Unit(benchmark::kMillisecond);

// The whole load path: the layer's file open in a stand-in world, reading and checking.
void BM_IndexLoad(benchmark::State& state) {
    // The process id in the folder name keeps benchmark runs going on at the same time out of each
    // other's files.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("kova_voice_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "drives" / "c");
    {
        // The inner scope closes the stream, and so flushes the file, before the first load opens
        // it.
        std::ofstream out(root / "drives" / "c" / "voice.index", std::ios::binary);
        out.write(voiceIndex().bytes.data(), static_cast<std::streamsize>(voiceIndex().bytes.size()));
    }
    ::setenv("KOVA_SIM_ROOT", root.c_str(), 1);
    // The loader logs a line per load: keep it out of the report.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    bool ok = true;
    for (auto _ : state) {
        kova::FaissIvfFlat index;
        // load() stands on the left of the && so that it still runs after an earlier failure; ok
        // stays false once one load has failed.
        ok = index.load(u"C:\\voice.index") && ok;
        benchmark::DoNotOptimize(index.record().ntotal);
    }
    // Flushed while descriptor 1 still points at /dev/null; otherwise buffered loader lines would
    // appear in the report after the restore.
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
    if (!ok) state.SkipWithError("load failed");
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

}  // namespace
