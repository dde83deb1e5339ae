// Binding a 512 MiB package with 150 MiB of read members (made at build time), to be read as
// ratios within one run: the package hash against `openssl dgst -sha256` of the same file (aim:
// at least 80 %), the members inflated and hashed (aim: at least 200 MB/s), and the peak
// resident memory the binding adds (aim: at most 4 MiB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/package_binding.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/build_paths.h"

namespace {

using namespace kova::native_release;

std::string largePackage() { return kova::test::buildTreeDir() + "/sim/release_proof/large/app.zip"; }

constexpr double kReadMemberBytes = 150.0 * 1024 * 1024;

std::uint64_t fileSize(std::FILE* file) {
    fseeko(file, 0, SEEK_END);
    const auto size = static_cast<std::uint64_t>(ftello(file));
    fseeko(file, 0, SEEK_SET);
    return size;
}

std::string packageDigest(std::FILE* file) {
    detail::HashObject hash;
    hash.open(kova::platform::BCRYPT_SHA256_ALGORITHM);
    std::vector<unsigned char> buffer(65536);
    fseeko(file, 0, SEEK_SET);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got == 0) break;
        hash.update(buffer.data(), got);
    }
    return hexLower(hash.finish());
}

long peakResidentKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The package hash alone, as the binding's first pass makes it.
void BM_PackageHash512MiB(benchmark::State& state) {
    std::FILE* file = std::fopen(largePackage().c_str(), "rb");
    if (file == nullptr) {
        state.SkipWithError("no large package");
        return;
    }
    const std::uint64_t size = fileSize(file);
    for (auto _ : state) benchmark::DoNotOptimize(packageDigest(file));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    std::fclose(file);
}
BENCHMARK(BM_PackageHash512MiB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

// The openssl program over the same file, for the ratio.
void BM_OpensslDgst512MiB(benchmark::State& state) {
    const std::string command = "openssl dgst -sha256 '" + largePackage() + "' >/dev/null";
    std::FILE* file = std::fopen(largePackage().c_str(), "rb");
    if (file == nullptr) {
        state.SkipWithError("no large package");
        return;
    }
    const std::uint64_t size = fileSize(file);
    std::fclose(file);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("openssl failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_OpensslDgst512MiB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3))->UseRealTime();

// The whole binding; "members_mb_per_s" is the read members' bytes over the time the binding
// spends beyond one package hash.
void BM_BindAppPackage512MiB(benchmark::State& state) {
    std::FILE* file = std::fopen(largePackage().c_str(), "rb");
    if (file == nullptr) {
        state.SkipWithError("no large package");
        return;
    }
    const std::uint64_t size = fileSize(file);
    VerifiedReceipt receipt;
    receipt.verified = true;
    receipt.payload = {{"release", {{"app_version", "0.1.9"}}}};
    receipt.appPackageSha256 = packageDigest(file);
    receipt.appPackageBytes = size;
    const DeliveryValues delivery = compiledDeliveryValues();
    const auto hashStart = std::chrono::steady_clock::now();
    packageDigest(file);
    const double hashSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hashStart).count();
    const long residentBefore = peakResidentKib();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        PackageProof out;
        bindAppPackage(file, receipt, size, delivery, out);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out.verified) state.SkipWithError("the package did not bind");
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["members_mb_per_s"] = perRun > hashSeconds ? kReadMemberBytes / 1e6 / (perRun - hashSeconds) : 0;
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peakResidentKib() - residentBefore);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    std::fclose(file);
}
BENCHMARK(BM_BindAppPackage512MiB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

}  // namespace
