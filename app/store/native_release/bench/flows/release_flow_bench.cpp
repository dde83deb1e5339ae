// The release proof over an installation's files, to be read as a ratio within one run: the
// proof and both executable bindings on a 200 MiB app.zip and a 120 MiB KOVA.exe against the
// hash passes they cannot avoid, measured alone (aim: at most 1.5x): the package's digest,
// the KOVA.exe member's digest while it inflates, the installed executable's digest and its
// signature check. And the driver setup launcher run from store_probe installed as that
// KOVA.exe: from the page's call to the helper's start against the proof and bindings alone
// (aim: at most 1.2x).
#include <benchmark/benchmark.h>

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/store/native_release/executable_image.h"
#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/release_proof.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"
#include "kova/build_settings.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/build_paths.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/release_install.h"
#include "tests/support/sim_world.h"

namespace {

using namespace kova::native_release;
namespace p = kova::platform;

constexpr std::uint64_t kApplicationBytes = 120ull << 20;
// The 80 MiB between the two sizes is what the constructor asks makeProof to add beside the
// KOVA.exe member.
constexpr std::uint64_t kPackageBytes = 200ull << 20;

std::string probeProgram() { return kova::test::buildTreeDir() + "/bin/app/store_probe"; }

// One large installation for the whole run.
struct LargeInstallation {
    // The world must stay declared before release, which is built from it: members are constructed
    // in this order and destroyed in reverse.
    kova::test::SimWorld world;
    kova::test::ReleaseInstall release{world};
    bool ready = false;

    // The order matters: placeAll lays down the whole installation, the padded KOVA.exe then
    // replaces the small one, and only after that is the proof made, so that it covers the large
    // program. An early return leaves ready false, and each benchmark then skips itself with an
    // error.
    LargeInstallation() {
        if (!release.placeAll(probeProgram())) {
            std::fprintf(stderr, "the installation could not be placed\n");
            return;
        }
        kova::test::ReleaseImageVersion app;
        app.originalFilename = "KOVA.exe";
        app.paddingBytes = kApplicationBytes;
        if (!release.placeProgram(probeProgram(), "KOVA.exe", app)) {
            std::fprintf(stderr, "the large KOVA.exe could not be placed\n");
            return;
        }
        const bool made = release.makeProof(kPackageBytes - kApplicationBytes);
        // The error_code overload keeps this report from throwing when a file is missing; it then
        // prints the largest 64-bit value as the size.
        std::error_code error;
        std::fprintf(stderr, "proof %d, KOVA.exe %llu bytes, app.zip %llu bytes\n", made ? 1 : 0,
                     static_cast<unsigned long long>(std::filesystem::file_size(release.host("KOVA.exe"), error)),
                     static_cast<unsigned long long>(std::filesystem::file_size(release.host("steam\\proof\\app.zip"), error)));
        release.install().installManifest(kova::build::steamAppId);
        kova::test::setElevationConsent(world, "accept");
        release.setHelperExitCode(0);
        // These file_size calls do throw on a missing file, but && reaches them only when the
        // proof was made. The sizes are checked because the byte rates below are computed from the
        // constants, not from the files.
        ready = made &&
                std::filesystem::file_size(release.host("KOVA.exe")) >= kApplicationBytes &&
                std::filesystem::file_size(release.host("steam\\proof\\app.zip")) >= kPackageBytes;
    }
};

// Removed with its world when the program ends.
LargeInstallation& installation() {
    // Built on the first call, which each benchmark makes before its timed loop, so the slow setup
    // is not measured.
    static LargeInstallation large;
    return large;
}

kova::privileged_input::Directory openRoot() {
    return kova::privileged_input::Directory::openAbsolute(p::widen(kova::test::StoreInstall::kFolder),
                                                     kova::privileged_input::loadNativeApi());
}

// The caller owns the buffer, and its size sets the read size, so no buffer is allocated inside
// the timed loop.
void hashFile(const std::string& path, std::vector<unsigned char>& buffer) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    detail::HashObject hash;
    hash.open(p::BCRYPT_SHA256_ALGORITHM);
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) hash.update(buffer.data(), n);
    benchmark::DoNotOptimize(hash.finish());
    std::fclose(file);
}

void BM_ProofAndBothBindings(benchmark::State& state) {
    if (!installation().ready) return state.SkipWithError("the large installation could not be made");
    for (auto _ : state) {
        // Fresh objects in each iteration keep one pass from using what an earlier one filled in.
        ReleaseProofState proof;
        VerifiedExecutable application, helper;
        std::string reason;
        // verifyReleaseProof must come first, since it fills the proof both bindings check
        // against; && stops at the first failure, so reason is the one that step gave.
        const bool ok = verifyReleaseProof(openRoot(), proof, reason) &&
                        verifyExecutableBinding(proof, kApplicationRole, application, reason) &&
                        verifyExecutableBinding(proof, kUserSetupRole, helper, reason);
        if (!ok) return state.SkipWithError(reason.c_str());
    }
    // One iteration counts as 200 + 2 * 120 = 440 MiB: the package, the inflated member and the
    // installed program. BM_HashPassesAlone reports the same figure, so the two rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes + 2 * kApplicationBytes));
}
BENCHMARK(BM_ProofAndBothBindings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kova::test::benchIterations(3));

void BM_HashPassesAlone(benchmark::State& state) {
    if (!installation().ready) return state.SkipWithError("the large installation could not be made");
    const std::string package = installation().release.host("steam\\proof\\app.zip");
    const std::string application = installation().release.host("KOVA.exe");
    // The signature check takes the path inside the simulated Windows installation, while fopen
    // and libzip need the host's path to the same file.
    const std::u16string applicationPath =
        p::widen(std::string(kova::test::StoreInstall::kFolder) + "\\KOVA.exe");
    std::vector<unsigned char> buffer(1 << 20);
    for (auto _ : state) {
        hashFile(package, buffer);
        // The member, inflated and hashed.
        int error = 0;
        zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
        // A null archive leads to a null member, so the single check below covers both failures.
        zip_file_t* member = archive ? zip_fopen(archive, "KOVA.exe", 0) : nullptr;
        if (member == nullptr) return state.SkipWithError("no KOVA.exe member");
        detail::HashObject hash;
        hash.open(p::BCRYPT_SHA256_ALGORITHM);
        // The count must stay signed: zip_fread returns 0 at the end and -1 on an error, and both
        // end the loop.
        for (zip_int64_t n; (n = zip_fread(member, buffer.data(), buffer.size())) > 0;)
            hash.update(buffer.data(), static_cast<std::uint64_t>(n));
        benchmark::DoNotOptimize(hash.finish());
        zip_fclose(member);
        // The archive was only read, so zip_discard frees it without trying to write anything
        // back.
        zip_discard(archive);
        hashFile(application, buffer);
        p::WINTRUST_FILE_INFO file{sizeof(p::WINTRUST_FILE_INFO), applicationPath.c_str(), nullptr, nullptr};
        // Zeroed first, so fields not set below keep their defaults; WTD_UI_NONE matters because a
        // dialog would stall the run.
        p::WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = p::WTD_UI_NONE;
        data.dwUnionChoice = p::WTD_CHOICE_FILE;
        data.pFile = &file;
        // A local copy, because WinVerifyTrust takes a pointer to a GUID it could modify.
        p::GUID action = p::WINTRUST_ACTION_GENERIC_VERIFY_V2;
        if (p::WinVerifyTrust(nullptr, &action, &data) != 0) return state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes + 2 * kApplicationBytes));
}
BENCHMARK(BM_HashPassesAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kova::test::benchIterations(3));

// store_probe as the installation's KOVA.exe: each iteration asks for the driver setup and
// times until the helper has started (its record appears), then lets the run end.
void BM_DriverSetupToHelperStart(benchmark::State& state) {
    LargeInstallation& large = installation();
    if (!large.ready) return state.SkipWithError("the large installation could not be made");
    kova::test::ChildOptions options;
    // Standard input stays open because the commands are written while the probe runs.
    options.closeStdin = false;
    options.env = {{"SteamAppId", std::to_string(kova::build::steamAppId)}};
    kova::test::Child probe(large.world, large.release.host("KOVA.exe"), {}, options);
    const std::string runs = large.world.root() + "/user_setup/runs.log";
    // Counts the lines of the helper's log, reading it afresh each time; before the first run
    // there is no file and the count is 0.
    const auto lines = [&] {
        std::ifstream in(runs);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    const auto answers = [&] { return std::count(probe.output().begin(), probe.output().end(), '\n'); };
    for (auto _ : state) {
        // Both counts are taken before the command is written, or a quick helper could raise them
        // first and the waits below would never end. In the second iteration, for example, before
        // is 1 and the wait ends at 2.
        const auto before = lines();
        const auto answered = answers();
        const auto start = std::chrono::steady_clock::now();
        probe.writeStdin("driverSetup\n");
        while (lines() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The time is fixed here, so waiting for the helper to finish is left out; the 200
        // microsecond polling limits how fine the result can be.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The run's end: the probe answers again once the helper is done.
        while (answers() == answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            // Marks where the new answer starts, so that the search below cannot match an earlier
            // "running":false.
            const std::size_t at = probe.output().size();
            probe.writeStdin("driverStatus\n");
            // Output may arrive in pieces, so the answer is looked at only once its line is
            // complete.
            while (probe.output().size() == at || probe.output().back() != '\n')
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // While the setup is still running the status is asked again; the next iteration must
            // not start until this run has ended.
            if (probe.output().find("\"running\":false", at) != std::string::npos) break;
        }
    }
    probe.writeStdin("quit\n");
    probe.closeStdin();
    probe.wait(20000);
}
// UseManualTime makes the benchmark use the values given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_DriverSetupToHelperStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kova::test::benchIterations(3));

}  // namespace
