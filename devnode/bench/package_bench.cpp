// The package work against plain tools on the same bytes, as ratios measured in one run: a
// five-file snapshot with its dismantling against `cp -r`, a 256 MiB copy against `cp`,
// sha256File against `openssl dgst -sha256`, the exact-package listing over 2000 published INFs
// against hashing them alone, and one quiet proofs pass against the 2 s poll interval.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devnode/package/inf_identity.h"
#include "devnode/package/started_root.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace pi = kova::privileged_input;
namespace pnp = kova::platform::pnp;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Missing parent folders are created, and an existing file is replaced. The content is one
// repeated character, so the size is what matters here.
void putBytes(const std::string& host, std::size_t size, char fill) {
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, fill);
    // The last block is cut to what is left: 1536 KiB is written as 1024 and then 512 KiB. The
    // counter still moves by a full block, which ends the loop.
    for (std::size_t done = 0; done < size; done += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

// The time includes starting the shell and the tool, not only the work on the bytes. A command
// that exits with anything but 0 yields -1 in place of a time.
double shellMs(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return msSince(start);
}

// The date, version and service name here are repeated by hand in BM_OneQuietProofsPass, in the
// device's package and in the expected state, so a change to one of them has to be made in all
// three places.
const std::string kInf =
    "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
    "Provider=%ProviderName%\nCatalogFile=kova_audio.cat\nDriverVer=01/15/2025,26.8.10.5\n\n"
    "[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\n\n"
    "[KovaAudio_Install.Services]\nAddService=KovaAudio,0x00000002,KovaAudio_Service\n\n"
    "[Strings]\nProviderName=\"KOVA Audio\"\nDeviceDesc=\"KOVA Virtual Audio\"\n";

void BM_SnapshotOfAFiveFilePackage(benchmark::State& state) {
    kova::test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\Temp"));
    putBytes(world.hostPath("C:\\Pkg\\kova_audio.inf"), 12 * 1024, ';');
    putBytes(world.hostPath("C:\\Pkg\\kova_audio.sys"), 1536 * 1024, 's');
    putBytes(world.hostPath("C:\\Pkg\\kova_audio.cat"), 16 * 1024, 'c');
    putBytes(world.hostPath("C:\\Pkg\\kova_driver_release.json"), 2 * 1024, 'j');
    putBytes(world.hostPath("C:\\Pkg\\kova_devnode.exe"), 2048 * 1024, 'e');
    const std::string copyTarget = world.root() + "/cp-target";
    double ours = 0, cp = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            // The inner block ends the package's life before the clock is read, so taking the
            // snapshot apart is part of the measured time. The security text makes Administrators
            // the owner and gives them and SYSTEM full control, inherited by files and folders
            // below.
            const pi::PrivatePackage package = pi::PrivatePackage::create(
                u"C:\\Pkg\\kova_audio.inf", u"C:\\Temp", u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true);
            if (package.empty()) state.SkipWithError("snapshot refused");
        }
        ours += msSince(start);
        // The target must be gone before cp runs, because cp -r into an existing folder would
        // create a Pkg folder inside it instead of the copy itself.
        fs::remove_all(copyTarget);
        // sync -f flushes the target's file system, so the baseline pays for bringing the data to
        // disk and not just into the cache.
        cp += shellMs("cp -r '" + world.hostPath("C:\\Pkg") + "' '" + copyTarget + "' && sync -f '" + copyTarget + "'");
        fs::remove_all(copyTarget);
    }
    // Target: at most 4.
    state.counters["ratioToCp"] = ours / cp;
}
BENCHMARK(BM_SnapshotOfAFiveFilePackage)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(10));

void BM_Copy256MiB(benchmark::State& state) {
    kova::test::SimWorld world;
    putBytes(world.hostPath("C:\\In\\big.bin"), 256u << 20, 'b');
    fs::create_directories(world.hostPath("C:\\Out"));
    const pi::NativeApi api = pi::loadNativeApi();
    kova::platform::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Unlike the snapshot's security text, this one has no inheritance flags: it is applied to a
    // single file, which has nothing below it.
    kova::platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", 1,
                                                                         &descriptor, nullptr);
    const std::string cpTarget = world.root() + "/cp-big.bin";
    // Both sides move the same number of bytes, so the throughput share is the inverse ratio of
    // the times: 200 ms for cp against 250 ms here gives 80 percent.
    double ours = 0, cp = 0;
    for (auto _ : state) {
        {
            const pi::File source = pi::File::openAbsolute(u"C:\\In\\big.bin", 1ull << 30, pi::kReadAccess, api);
            const pi::Directory out = pi::Directory::openAbsolute(u"C:\\Out", api);
            pi::File copy;
            // Opening the source and the output folder stays outside the measurement; creating the
            // file and filling it are inside.
            const auto start = Clock::now();
            if (!pi::Directory::createFile(out, copy, u"big.bin", 256u << 20, descriptor) ||
                !pi::copyFileContents(copy, source)) {
                state.SkipWithError("copy failed");
            }
            // The clock is read before the block ends, so closing the handles is not counted, but
            // they are closed by the time the copy is removed below.
            ours += msSince(start);
        }
        fs::remove(world.hostPath("C:\\Out\\big.bin"));
        cp += shellMs("cp '" + world.hostPath("C:\\In\\big.bin") + "' '" + cpTarget + "' && sync -f '" + cpTarget + "'");
        fs::remove(cpTarget);
    }
    // One descriptor serves all passes, so it can be freed only after the loop; the conversion
    // call hands it over as local memory.
    kova::platform::LocalFree(descriptor);
    // Throughput share of cp's; the target is at least 50 percent.
    state.counters["throughputPercentOfCp"] = cp / ours * 100.0;
}
BENCHMARK(BM_Copy256MiB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_Sha256FileOf256MiB(benchmark::State& state) {
    kova::test::SimWorld world;
    putBytes(world.hostPath("C:\\In\\big.bin"), 256u << 20, 'h');
    // The file is opened once, before the loop, and lent to sha256File on each pass. openssl opens
    // it by name every time, and its process start is counted in its time.
    const pi::File file =
        pi::File::openAbsolute(u"C:\\In\\big.bin", 1ull << 30, pi::kReadAccess, pi::loadNativeApi());
    double ours = 0, openssl = 0;
    for (auto _ : state) {
        std::u16string hex;
        const auto start = Clock::now();
        if (!kova::devnode::sha256File(u"C:\\In\\big.bin", hex, &file)) state.SkipWithError("hash failed");
        ours += msSince(start);
        openssl += shellMs("openssl dgst -sha256 '" + world.hostPath("C:\\In\\big.bin") + "' >/dev/null");
    }
    // Throughput share of openssl's; the target is at least 80 percent.
    state.counters["throughputPercentOfOpenssl"] = openssl / ours * 100.0;
}
BENCHMARK(BM_Sha256FileOf256MiB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_ListExactPackagesOver2000Infs(benchmark::State& state) {
    kova::test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\Windows\\INF"));
    fs::create_directories(world.hostPath("C:\\Pkg"));
    for (int i = 0; i < 2000; ++i) {
        // Only oem777.inf has exactly the bytes of kInf. The other 1999 have the same sections and
        // differ in a trailing comment, so the values in their fields do not rule them out and the
        // listing has real work to do for them.
        std::ofstream(world.hostPath("C:\\Windows\\INF\\oem" + std::to_string(i) + ".inf"), std::ios::binary)
            << (i == 777 ? kInf : kInf + "; other build " + std::to_string(i) + "\n");
    }
    fs::create_directories(world.root() + "/driverstore");
    // Four backslashes in this literal leave two in the JSON text, which stand for the single one
    // in the path.
    std::ofstream(world.root() + "/driverstore/oem777.inf.json")
        << "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\Pkg\\\\kova_audio.inf\",\"sha256\":\"x\"}\n";
    std::ofstream(world.hostPath("C:\\Pkg\\kova_audio.inf"), std::ios::binary) << kInf;
    kova::devnode::InfIdentity expected;
    // The expected identity is read from the package's own INF, which was just written with the
    // same bytes as oem777.inf.
    if (!kova::devnode::readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", expected)) state.SkipWithError("INF");
    double listing = 0, hashing = 0;
    for (auto _ : state) {
        std::vector<std::u16string> names;
        auto start = Clock::now();
        // Exactly one name must come back; none would mean that the match was lost, and more would
        // mean that near copies were accepted.
        if (!kova::devnode::listExactPackages(expected, names) || names.size() != 1) state.SkipWithError("listing");
        listing += msSince(start);
        start = Clock::now();
        // The baseline hashes the same 2000 files one by one, so the ratio shows what the listing
        // costs beyond reading and hashing: 300 ms against 150 ms gives 2.
        for (int i = 0; i < 2000; ++i) {
            std::u16string hex;
            kova::devnode::sha256File(u"C:\\Windows\\INF\\oem" + kova::platform::widen(std::to_string(i)) + u".inf",
                                      hex);
        }
        hashing += msSince(start);
    }
    // Target: at most 3.
    state.counters["ratioToHashingAlone"] = listing / hashing;
}
BENCHMARK(BM_ListExactPackagesOver2000Infs)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_OneQuietProofsPass(benchmark::State& state) {
    kova::test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\Windows\\INF"));
    std::ofstream(world.hostPath("C:\\Windows\\INF\\oem12.inf"), std::ios::binary) << kInf;
    pnp::DeviceNode root;
    root.instanceId = u"ROOT\\MEDIA\\0000";
    root.hardwareIds = {u"Root\\KovaAudio"};
    root.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
    root.bound = true;
    root.package = {u"oem12.inf", u"01/15/2025", u"26.8.10.5", u"KovaAudio", 5};
    if (!pnp::writeDevices({root})) state.SkipWithError("device world");
    kova::sim::audio::installVirtualEndpoints();
    kova::sim::CableDriver driver;
    kova::sim::DriverOptions options;
    options.instanceId = u"ROOT\\MEDIA\\0000";
    options.version = 0x1A080A;
    options.loadedBuild = 5;
    std::string error;
    if (!driver.start(options, &error)) state.SkipWithError("driver");
    kova::devnode::ActivationState expected;
    expected.fresh = true;
    expected.version = u"26.8.10.5";
    expected.date = u"01/15/2025";
    expected.service = u"KovaAudio";
    // The hash is taken from the published INF itself, so the expected state agrees with the file
    // on disk whatever kInf contains.
    if (!kova::devnode::sha256File(u"C:\\Windows\\INF\\oem12.inf", expected.infSha256)) state.SkipWithError("hash");
    // Only the calls to waitForStartedRoot are added up. An average of 20 ms would show as 20 /
    // 2000 * 100 = 1 percent.
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Zero is the success result; with any other, the time would not be that of a quiet pass.
        if (kova::devnode::waitForStartedRoot(expected, true) != 0) state.SkipWithError("proofs failed");
        total += msSince(start);
    }
    // The driver has to run through all passes, so it is stopped only once the timing is over.
    driver.stop();
    // Percent of the 2000 ms interval one pass takes; the target is at most 1.5.
    state.counters["intervalSharePercent"] = total / static_cast<double>(state.iterations()) / 2000.0 * 100.0;
}
BENCHMARK(BM_OneQuietProofsPass)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20));

}  // namespace
