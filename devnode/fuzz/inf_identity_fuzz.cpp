// Arbitrary INF bytes read into an identity record in a scratch world. The record never holds
// a value longer than its limit, and a record that meets the contract was read in full.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devnode/package/inf_identity.h"
#include "kova/platform/world_setup.h"

namespace {

namespace fs = std::filesystem;

fs::path gWorld;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gWorld = fs::temp_directory_path() / ("kova-inf-identity-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(gWorld);
    fs::create_directories(gWorld);
    ::setenv("KOVA_SIM_ROOT", gWorld.c_str(), 1);
    if (!kova::platform::initializeWorld()) std::abort();
    fs::create_directories(gWorld / "drives/c/Pkg");
    std::atexit([] { fs::remove_all(gWorld); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(gWorld / "drives/c/Pkg/kova_audio.inf", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    kova::devnode::InfIdentity id;
    const bool read = kova::devnode::readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", id);
    if (id.providerName.size() > 128 || id.infClass.size() > 64 || id.classGuid.size() > 64 ||
        id.catalogFile.size() > 260 || id.driverDate.size() > 32 || id.driverVersion.size() > 64) {
        std::abort();
    }
    if (read && (id.sha256.size() != 64 || id.packageInfName != u"kova_audio.inf")) std::abort();
    if (!read && kova::devnode::isKovaPackageIdentity(id) && !id.publishedName.empty()) std::abort();
    return 0;
}
