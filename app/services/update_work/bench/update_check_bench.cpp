// A whole check on loopback: the answer, the download of a 256 MiB archive through its part
// file and its verification by size and digest (aim: at least 300 MB/s end to end, the
// resident size growing by no more than the hashing buffer).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/drive_file.h"
#include "app/services/install_folders.h"
#include "app/services/transport/service_requests.h"
#include "app/services/update_client.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/update_check.h"
#include "app/store/steamworks_runtime.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/fake_update_service.h"

namespace {

// On Linux ru_maxrss is in kilobytes. It is a high-water mark that does not fall when memory is
// freed, so only a difference between two calls tells something.
long peakResidentKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The digest of `size` bytes of "x", as the fake service sends them.
std::string digestOfFill(long long size) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    // One 1 MiB chunk is hashed again and again, so the expected digest does not need the whole
    // archive in memory, which would raise the peak measured later.
    const std::string chunk(1 << 20, 'x');
    // The minimum cuts the last chunk to what is left; 256 MiB takes exactly 256 full rounds.
    for (long long left = size; left > 0; left -= static_cast<long long>(chunk.size()))
        EVP_DigestUpdate(context, chunk.data(),
                         static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size()))));
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    // toHexString drops leading zeros, so a byte of 5 must be padded from "5" to "05" to keep the
    // digest at 64 characters.
    for (unsigned char b : digest) hex += juce::String::toHexString(static_cast<int>(b)).paddedLeft('0', 2).toStdString();
    return hex;
}

void BM_CheckDownloadAndVerify256MiB(benchmark::State& state) {
    constexpr long long kSize = 256LL * 1024 * 1024;
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    kova::bridge::setApplicationFolderForTesting(u"C:\\Program Files\\KOVA");
    const std::string install = world.hostPath("C:\\Program Files\\KOVA");
    std::filesystem::create_directories(install);
    kova::test::writeFile(install + "/versions.json",
                          R"({"channel":"stable","app":"1.0.0.0","engine":"1.0.0.0","driver":"1.4.0.1"})");
    const std::string entry = "{\"component\":\"driver\",\"version\":\"1.4.0.2\",\"url\":\"/v1/update/download/driver/"
                              "1.4.0.2?channel=stable&updaterProtocol=3\",\"sha256\":\"" + digestOfFill(kSize) +
                              "\",\"notes\":\"\",\"channel\":\"stable\",\"size\":" + std::to_string(kSize) +
                              ",\"mandatory\":false}";
    // The answer is itself JSON carried as a string inside the scenario's JSON; JSON::toString
    // adds the quotes and escapes those within.
    service.setScenario("{\"GET /v1/update/check\":{\"body\":" +
                        juce::JSON::toString(juce::String("{\"updates\":[" + entry + "]}")).toStdString() +
                        "},\"GET /v1/update/download/driver/1.4.0.2\":{\"bodyBytes\":" + std::to_string(kSize) + "}}");
    // Must be the name under which the check stores the archive, or the removal in the loop would
    // miss it.
    const std::string archive = driveFile(userUpdatesFolder()).getFullPathName().toStdString() + "/driver-1.4.0.2.zip";
    UpdateCheckContext context;
    // Taken after the setup, so the memory used for the digest and the scenario is already in the
    // baseline.
    const long before = peakResidentKb();
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed. Each round must begin without the archive of the round before, so that it
        // measures a real download.
        std::filesystem::remove(archive);
        // A new client per round, so that a ready state from the last round cannot pass for
        // success in this one.
        UpdateClient client(nullptr);
        state.ResumeTiming();
        runUpdateCheck(client, true, context);
        state.PauseTiming();
        bool ready = false;
        // Confirms that the archive was really staged; a check that gave up early would otherwise
        // show as a very high rate.
        client.withLocked([&ready](UpdateClient::Locked& l) { ready = l.state == UpdateClientState::ready; }, false);
        if (!ready) state.SkipWithError("the check did not stage the archive");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
    // Kilobytes to megabytes: a growth of 2048 is shown as 2.0.
    state.counters["peak_growth_mb"] = static_cast<double>(peakResidentKb() - before) / 1024.0;
    // The folder override and the request state outlive this function, so they are reset for
    // whatever runs next in the process.
    kova::bridge::setApplicationFolderForTesting({});
    resetServiceRequestsForTesting();
}
// Rates are taken from wall-clock time, because waiting for the loopback transfer uses little
// processor time and would otherwise be left out.
BENCHMARK(BM_CheckDownloadAndVerify256MiB)->Iterations(kova::test::benchIterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference the check is measured against in the same run: the same download through its
// part file, then the digest as a second full read of the archive.
void BM_DownloadThenReadAgain256MiB(benchmark::State& state) {
    constexpr long long kSize = 256LL * 1024 * 1024;
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    service.setScenario("{\"GET /v1/update/download/driver/1.4.0.2\":{\"bodyBytes\":" + std::to_string(kSize) + "}}");
    // Worked out before the loop, so that hashing the expected content is not timed.
    const std::string expected = digestOfFill(kSize);
    const juce::File archive(world.root() + "/driver-1.4.0.2.zip");
    for (auto _ : state) {
        state.PauseTiming();
        archive.deleteFile();
        state.ResumeTiming();
        if (!downloadServiceFile("/v1/update/download/driver/1.4.0.2?channel=stable&updaterProtocol=3", archive, kSize, 4126000))
            state.SkipWithError("the download failed");
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        // Opened only once the download is complete, so the digest costs a separate pass over the
        // file.
        juce::FileInputStream in(archive);
        std::vector<char> buffer(1 << 20);
        // Ends at zero bytes or on an error; a file cut short then shows up as another digest.
        for (int got; (got = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
            EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        // Group size 0 leaves out the spaces between bytes, giving the same unbroken hex form as
        // digestOfFill.
        if (juce::String::toHexString(digest, 32, 0).toStdString() != expected) state.SkipWithError("another digest");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
    archive.deleteFile();
    resetServiceRequestsForTesting();
}
BENCHMARK(BM_DownloadThenReadAgain256MiB)->Iterations(kova::test::benchIterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
