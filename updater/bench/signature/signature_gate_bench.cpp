// The signature gate's costs: one large PE and one large program with its trailer (SHA-256
// of the image dominates), and a whole engine folder of 200 files with 20 signed images.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "updater/trust/signature_gate.h"
#include "updater/log/updater_log.h"

namespace {

namespace fs = std::filesystem;
using kova::test::SimWorld;

std::string pki() { return kova::test::buildTreeDir() + "/sim/pki"; }

// Has to run before a signature is checked against these roots. It works once per world, because
// copy_file throws when the destination already exists.
void trustTestRoots(const SimWorld& world) {
    fs::create_directories(world.root() + "/trust");
    fs::copy_file(pki() + "/signing-roots.pem", world.root() + "/trust/roots.pem");
}

// True for exit status 0 alone. The callers chain their steps with &&, so one failing step makes
// the whole command fail.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The release signer's signature over `megabytes` of image.
void BM_VerifySignatureLargePe(benchmark::State& state) {
    SimWorld world;
    trustTestRoots(world);
    // The same file goes by two names: the host path for the shell tools that make it, and the C:
    // path for the check.
    const std::string host = world.hostPath("C:\\pkg\\KOVA.exe");
    fs::create_directories(fs::path(host).parent_path());
    const std::string raw = world.root() + "/raw.exe";
    const std::string signing = pki() + "/signing/release";
    // The random bytes are appended before signing, so the signature is made over the enlarged
    // file. An argument of 20 adds 20 << 20 = 20971520 bytes to the small fixture.
    if (!shell("cp " + pki() + "/fixtures/plain.exe " + raw + " && head -c " + std::to_string(state.range(0) << 20) +
               " /dev/urandom >> " + raw + " && osslsigncode sign -certs " + signing + ".pem -key " + signing +
               ".key -h sha256 -in " + raw + " -out " + host + " >/dev/null")) {
        state.SkipWithError("signing failed");
        return;
    }
    for (auto _ : state) {
        if (!kova::updater::verifySignature(u"C:\\pkg\\KOVA.exe")) state.SkipWithError("rejected");
    }
}
BENCHMARK(BM_VerifySignatureLargePe)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_VerifySignatureLargeProgram(benchmark::State& state) {
    SimWorld world;
    trustTestRoots(world);
    const std::string host = world.hostPath("C:\\pkg\\engine\\kova_engine.exe");
    const std::string raw = world.root() + "/raw.elf";
    const std::string signing = pki() + "/signing/release";
    // Keeps just the first 64 bytes of the fixture, the length of a 64-bit ELF header, and fills
    // the rest with random bytes. An argument of 100 adds 104857600 bytes. The result is there to
    // be hashed and checked, not to be run.
    if (!shell("head -c 64 " + pki() + "/fixtures/elf/kova_engine.exe > " + raw + " && head -c " +
               std::to_string(state.range(0) << 20) + " /dev/urandom >> " + raw + " && " +
               kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + raw + " " + host + " " + signing + ".pem " +
               signing + ".key")) {
        state.SkipWithError("signing failed");
        return;
    }
    for (auto _ : state) {
        if (!kova::updater::verifySignature(u"C:\\pkg\\engine\\kova_engine.exe")) state.SkipWithError("rejected");
    }
}
BENCHMARK(BM_VerifySignatureLargeProgram)->Arg(100)->Unit(benchmark::kMillisecond);

// The folder is built once and has to be one the gate accepts, since a refusal ends in an error
// instead of a time.
void BM_SignatureGateEngineFolder(benchmark::State& state) {
    SimWorld world;
    trustTestRoots(world);
    const std::string engine = world.hostPath("C:\\pkg\\engine");
    fs::create_directories(engine + "/models");
    // All 20 images are copies of one signed fixture under different names, so they cost the same
    // to hash.
    for (int i = 0; i < 20; ++i) {
        fs::copy_file(pki() + "/fixtures/release/kova_updater.exe", engine + "/lib" + std::to_string(i) + ".dll");
    }
    // These 180 data files of 4096 bytes bring the folder to 200 files and add 737280 bytes
    // without a signature of their own.
    for (int i = 0; i < 180; ++i) {
        kova::test::writeFile(engine + "/models/data" + std::to_string(i) + ".bin", std::string(4096, 'd'));
    }
    for (auto _ : state) {
        if (!kova::updater::signatureGate(u"C:\\pkg\\engine")) state.SkipWithError("refused");
    }
}
BENCHMARK(BM_SignatureGateEngineFolder)->Unit(benchmark::kMillisecond);

}  // namespace
