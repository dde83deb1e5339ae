// What the setup's checks cost against their measures, as ratios taken in one run: the trust
// stand-in on a 64 MiB signed image against sha256sum, the package check of 30 MiB against
// one SHA-256 pass over its files, the metadata check of 1 MiB against a bare parse, the
// marker search over 64 MiB against one SHA-256 pass, and the engine's placement of 120 MiB
// against cp -r and sha256sum.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/package/driver_version.h"
#include "steam_setup/package/package_check.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/release/release_metadata.h"
#include "steam_setup/tests/store_fixtures.h"
#include "steam_setup/tests/store_package.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
namespace pi = kova::privileged_input;
using namespace kova::steam_setup::store_fixtures;
using Clock = std::chrono::steady_clock;

// Milliseconds as a double, so short passes keep their fractions.
double elapsedMs(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }
int shell(const std::string& command) { return std::system(command.c_str()); }

// Builds repeatable bytes cheaply: one byte in 64 comes from a generator with a fixed start value,
// the others stay zero. The arithmetic wraps at 32 bits and the top 8 bits are taken, since the
// low bits of such a generator repeat quickly. The first step gives x = 3554416254, so byte 0 is
// 211; the next byte set is 64.
std::string filler(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; i += 64) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// A resource-only image of about `size` bytes carrying the marker, signed by the publisher.
bool bigImage(const std::string& work, const std::string& out, std::size_t size) {
    fs::create_directories(work);
    const std::string marker = kova::steam_setup::releaseMarkerText(u"1.2.3.4", 3, 3);
    kova::test::writeFile(work + "/payload.bin", filler(size) + marker);
    kova::test::writeFile(work + "/image.rc", "1 RCDATA \"" + work + "/payload.bin\"\n");
    const std::string chain = work + "/chain.pem";
    // The signer's certificate comes first and the intermediate after it, so the signature carries
    // both.
    kova::test::writeFile(chain, kova::test::readFile(certificate("hwp")) + kova::test::readFile(certificate("hwp-int")));
    // The key lies beside the certificate: the last four characters of the path, its extension,
    // are replaced by ".key".
    const std::string key = certificate("hwp").substr(0, certificate("hwp").size() - 4) + ".key";
    // The steps are joined with &&, so the first failing tool ends the chain and the function
    // returns false. The image has no code, hence the entry point of 0.
    return shell("x86_64-w64-mingw32-windres --preprocessor=cpp -i '" + work + "/image.rc' -o '" + work + "/image.o' && " +
                 "x86_64-w64-mingw32-ld --dll -e 0 -o '" + work + "/image.dll' '" + work + "/image.o' && osslsigncode sign -certs '" +
                 chain + "' -key '" + key + "' -h sha256 -in '" + work + "/image.dll' -out '" + out + "' >/dev/null") == 0;
}

// Zero from WinVerifyTrust means the file is trusted. The data block points to the file record,
// which points to the path, so the three must live until the call returns. INVALID_HANDLE_VALUE as
// the window says that there is no interactive user.
bool verifyTrust(const std::u16string& path) {
    p::WINTRUST_FILE_INFO file{sizeof(p::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &file;
    return p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data) == 0;
}

void BM_TrustOf64MiBImageAgainstSha256sum(benchmark::State& state) {
    kova::test::SimWorld world;
    trustRoots(world);
    // The same file under two names: the trust call takes the Windows path, while sha256sum needs
    // the path on the host.
    const std::string host = world.hostPath("C:\\Big\\kova_audio.sys");
    fs::create_directories(fs::path(host).parent_path());
    if (!bigImage(world.root() + "/work", host, 64u << 20)) return state.SkipWithError("image");
    // Times are summed over the iterations and divided at the end. Both sides handle the same
    // bytes, so the throughput share is the inverse ratio of the times: 100 ms for trust against
    // 60 ms for sha256sum gives 0.6.
    double trustMs = 0, sumMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool ok = verifyTrust(u"C:\\Big\\kova_audio.sys");
        trustMs += elapsedMs(start);
        start = Clock::now();
        // The measured time includes starting a shell and the sha256sum process, which is small
        // against hashing 64 MiB.
        const int rc = shell("sha256sum '" + host + "' >/dev/null");
        sumMs += elapsedMs(start);
        if (!ok || rc != 0) state.SkipWithError("trust");
    }
    // Throughput as a share of sha256sum's; the target is at least 0.6.
    state.counters["throughputShare"] = sumMs / trustMs;
}
BENCHMARK(BM_TrustOf64MiBImageAgainstSha256sum)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_PackageCheckOf30MiBAgainstOneHashPass(benchmark::State& state) {
    kova::test::SimWorld world;
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    trustRoots(world);
    const std::string folder = "C:\\Program Files\\KOVA Steam Driver\\incoming";
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA Steam Driver"));
    // The parent is made as a plain directory, but the folder itself comes from the setup's own
    // function and so gets the protection that function applies.
    kova::steam_setup::ensureProtectedFolder(p::widen(folder));
    const auto host = [&](const std::string& name) { return world.hostPath(folder + "\\" + name); };
    // The helper is some 24 MiB itself: the image makes up the rest of 30 MiB.
    if (!bigImage(world.root() + "/work", host("kova_audio.sys"), 6u << 20)) return state.SkipWithError("image");
    // The package as shipped: the check refuses an INF that is not the product's.
    kova::test::writeFile(host("kova_audio.inf"), kova::steam_setup::store_package::infText("01/15/2025,1.2.3.4"));
    fs::copy_file(storeFixture("cat/whcp.cat"), host("kova_audio.cat"));
    const std::string cert = certificate("maker-pinned");
    shell(kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh '" + kova::test::buildTreeDir() + "/bin/kova_devnode' '" +
          host("kova_devnode.exe") + "' '" + cert + "' '" + cert.substr(0, cert.size() - 4) + ".key'");
    // Hashes a file as it now lies in the folder. It has to run after the image is signed, because
    // signing changes the bytes and a digest taken earlier would no longer match.
    const auto digest = [&](const std::string& name) {
        std::u16string d;
        kova::steam_setup::sha256Hex(kova::test::readFile(host(name)), d);
        return p::narrow(d);
    };
    // The values must agree with the other files: the version with the INF and with the marker
    // inside the image, the two abi versions with the 3 and 3 in that marker, and the signer
    // digest with the certificate bigImage signs with.
    const nlohmann::json metadata = {
        {"schema", "com.kova.driver.release"}, {"version", 1}, {"packageKind", "attested"}, {"releaseVersion", "1.2.3.4"},
        {"inf", {{"date", "01/15/2025"}, {"version", "1.2.3.4"}}},
        {"abi", {{"shmVersion", 3}, {"statusSchemaVersion", 3}, {"capabilities", {"stream-epoch-v1"}}}},
        {"signer", {{"certificateSha256", certDigest("hwp")}}},
        {"files", {{"kova_audio.inf", digest("kova_audio.inf")}, {"kova_audio.sys", digest("kova_audio.sys")},
                   {"kova_audio.cat", digest("kova_audio.cat")}}}};
    kova::test::writeFile(host("kova_driver_release.json"), metadata.dump());
    // Read into memory before the loop, so the hash pass has no file reads in its time, while the
    // check works from the folder. A ratio above 1 is therefore expected.
    std::vector<std::string> contents;
    for (const char* name : {"kova_audio.inf", "kova_audio.sys", "kova_audio.cat", "kova_driver_release.json", "kova_devnode.exe"})
        contents.push_back(kova::test::readFile(host(name)));
    double checkMs = 0, hashMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const int result = kova::steam_setup::verifyDepotDriverPackage(p::widen(folder), 1020304);
        checkMs += elapsedMs(start);
        start = Clock::now();
        std::u16string d;
        for (const std::string& bytes : contents) kova::steam_setup::sha256Hex(bytes, d);
        hashMs += elapsedMs(start);
        if (result != 0) state.SkipWithError("package");
    }
    // The target is at most 4.
    state.counters["ratioToOneHashPass"] = checkMs / hashMs;
}
BENCHMARK(BM_PackageCheckOf30MiBAgainstOneHashPass)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_MetadataCheckOf1MiBAgainstBareParse(benchmark::State& state) {
    // The digests are just repeated letters, since no files are hashed here. They have to equal
    // the expected record below, including the upper case of the signer's digest.
    nlohmann::json document = {
        {"schema", "com.kova.driver.release"}, {"version", 1}, {"packageKind", "attested"}, {"releaseVersion", "1.2.3.4"},
        {"inf", {{"date", "01/15/2025"}, {"version", "1.2.3.4"}}},
        {"abi", {{"shmVersion", 3}, {"statusSchemaVersion", 3}, {"capabilities", {"stream-epoch-v1"}}}},
        {"signer", {{"certificateSha256", std::string(64, 'A')}}},
        {"files", {{"kova_audio.inf", std::string(64, 'a')}, {"kova_audio.sys", std::string(64, 'a')},
                   {"kova_audio.cat", std::string(64, 'a')}}}};
    // Extra members fill the document to 1 MiB.
    for (int i = 0; document.dump().size() + 64 * 1024 < kova::steam_setup::kReleaseMetadataLimit; ++i)
        document["notes" + std::to_string(i)] = std::vector<int>(10000, i);
    std::string bytes = document.dump();
    // The loop stops within 64 KiB of the limit. One member adds 10000 numbers of one or two
    // digits with commas, at most some 30000 bytes, so the text cannot have passed the limit and
    // this resize pads without cutting. Spaces after the document are valid JSON, so both sides
    // still parse it.
    bytes.resize(kova::steam_setup::kReleaseMetadataLimit, ' ');
    const std::u16string digest(64, u'a');
    // Must repeat the document's values exactly, or the check fails and the benchmark ends with an
    // error.
    const kova::steam_setup::ExpectedDriverRelease expected{u"01/15/2025", u"1.2.3.4", digest, digest, digest,
                                                            std::u16string(64, u'A')};
    double checkMs = 0, parseMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool ok = kova::steam_setup::checkReleaseMetadata(bytes, expected, 3, 3);
        checkMs += elapsedMs(start);
        start = Clock::now();
        const auto parsed = nlohmann::json::parse(bytes);
        parseMs += elapsedMs(start);
        // Keeps the compiler from dropping the parse as unused. The parsed document is freed at
        // the end of the iteration, after its time has been taken.
        benchmark::DoNotOptimize(parsed);
        if (!ok) state.SkipWithError("metadata");
    }
    // The target is at most 2.
    state.counters["ratioToParse"] = checkMs / parseMs;
}
BENCHMARK(BM_MetadataCheckOf1MiBAgainstBareParse)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(5));

void BM_MarkerSearchOver64MiBAgainstOneHashPass(benchmark::State& state) {
    const std::string marker = kova::steam_setup::releaseMarkerText(u"1.2.3.4", 3, 3);
    // The marker stands behind the last filler byte, so a search from the front has to pass over
    // the full 64 MiB before it finds it.
    const std::string bytes = filler(64u << 20) + marker;
    // Both sides work on the same string in memory, so no file access enters the ratio: 20 ms of
    // search against 50 ms of hashing gives 0.4, which meets the target.
    double searchMs = 0, hashMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool found = kova::steam_setup::containsMarker(bytes, marker);
        searchMs += elapsedMs(start);
        start = Clock::now();
        std::u16string d;
        kova::steam_setup::sha256Hex(bytes, d);
        hashMs += elapsedMs(start);
        if (!found) state.SkipWithError("marker");
    }
    // The target is at most 0.5.
    state.counters["ratioToHashPass"] = searchMs / hashMs;
}
BENCHMARK(BM_MarkerSearchOver64MiBAgainstOneHashPass)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_PlaceEngineOf120MiBAgainstCopyAndSum(benchmark::State& state) {
    kova::test::SimWorld world;
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    trustRoots(world);
    const std::string depot = "D:\\Games\\KOVA\\engine";
    // Copies a fixture into the depot under its relative path, so the models folder is reproduced
    // as well.
    const auto depotFile = [&](const std::string& fixture, const std::string& relative) {
        place(world, storeFixture("engine/" + fixture), depot + "\\" + relative);
    };
    depotFile("onnxruntime.dll", "onnxruntime.dll");
    depotFile("DirectML.dll", "DirectML.dll");
    depotFile("dfn3_stream.onnx", "models\\nr\\dfn3_stream.onnx");
    // The engine grows to 120 MiB with a resource section of filler before it is signed.
    const std::string work = world.root() + "/work";
    fs::create_directories(work);
    kova::test::writeFile(work + "/fill.bin", filler(120u << 20));
    const std::string cert = certificate("maker-pinned");
    // The signed program is written straight into the depot, while the unsigned one stays in the
    // work folder, where the timed cp -r does not pick it up.
    const std::string engineHost = world.hostPath(depot + "\\kova_engine.exe");
    const std::string unsignedEngine = work + "/engine";
    // The stand-in program with the filler as a section and a version resource, then signed.
    const std::string base = kova::test::buildTreeDir() + "/bin/sim/exit_with";
    kova::test::writeFile(work + "/version.rc", "1 VERSIONINFO\nFILEVERSION 0,1,9,0\nBEGIN\nEND\n");
    // The order matters: the filler and the version resource go in before signing, because a later
    // change to the file would break the signature. The || stops at the first step that fails, so
    // no step runs on a missing input.
    if (shell("objcopy --add-section .kova_fill='" + work + "/fill.bin' '" + base + "' '" + unsignedEngine + "'") != 0 ||
        shell(kova::test::sourceTreeDir() + "/steam_bridge/add_version_resource.sh '" + work + "/version.rc' '" + unsignedEngine +
              "' '" + work + "/res'") != 0 ||
        shell(kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh '" + unsignedEngine + "' '" + engineHost + "' '" + cert + "' '" +
              cert.substr(0, cert.size() - 4) + ".key'") != 0) {
        return state.SkipWithError("engine");
    }
    const std::string product = "C:\\Program Files\\KOVA";
    fs::create_directories(world.hostPath(product));
    // The sums span the iterations: 600 ms of placing against 300 ms of copying and summing gives
    // a ratio of 2, within the target.
    double placeMs = 0, copyMs = 0;
    for (auto _ : state) {
        // Pausing affects the time the library reports. The ratio rests on the clock readings
        // below, which start after this preparation.
        state.PauseTiming();
        kova::steam_setup::removeTree(p::widen(product + "\\engine.incoming"));
        // Placement gets a new, empty protected folder in each round, so files from the round
        // before cannot influence it.
        kova::steam_setup::createProtectedFolder(p::widen(product + "\\engine.incoming"));
        // If the copy still existed, cp -r would put the depot inside it as a subfolder, and the
        // sums would cover more files each round.
        fs::remove_all(work + "/copy");
        state.ResumeTiming();
        auto start = Clock::now();
        std::u16string version;
        // Opening the depot and loading the native API count towards the placement time.
        const pi::Directory folder = pi::Directory::openAbsolute(p::widen(depot), pi::loadNativeApi());
        const bool placed = kova::steam_setup::placeEngine(folder, p::widen(product + "\\engine.incoming"), version);
        placeMs += elapsedMs(start);
        start = Clock::now();
        // The sum runs only if the copy succeeded. The closing + hands many files to one sha256sum
        // process, so process starts add little to the measure.
        const int rc = shell("cp -r '" + world.hostPath(depot) + "' '" + work + "/copy' && find '" + work +
                             "/copy' -type f -exec sha256sum {} + >/dev/null");
        copyMs += elapsedMs(start);
        if (!placed || rc != 0) state.SkipWithError("placement");
    }
    // The target is at most 3.
    state.counters["ratioToCopyAndSum"] = placeMs / copyMs;
}
BENCHMARK(BM_PlaceEngineOf120MiBAgainstCopyAndSum)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

}  // namespace
