// Mutated small archives extracted into a scratch world. Whatever the bytes, nothing may be
// written outside the staging folder, and a refused archive leaves no staging content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kova/platform/world_setup.h"
#include "updater/package/package_extract.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
// Does nothing, so messages logged during extraction add no file to the world being counted.
void logLine(const char16_t*, ...) {}
}  // namespace kova::updater

namespace {

namespace fs = std::filesystem;

fs::path gWorld;

// Counts files and folders at every depth, but not the folder itself.
std::size_t entriesBelow(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++count;
    return count;
}

}  // namespace

// Builds one world that all inputs of this process share; the process id keeps parallel runs
// apart. The installation folder is made here, so it is already part of the count taken before
// each extraction.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gWorld = fs::temp_directory_path() / ("kova-extract-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(gWorld);
    fs::create_directories(gWorld);
    ::setenv("KOVA_SIM_ROOT", gWorld.c_str(), 1);
    if (!kova::platform::initializeWorld()) std::abort();
    fs::create_directories(gWorld / "drives/c/Program Files/KOVA");
    std::atexit([] { fs::remove_all(gWorld); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path kova = gWorld / "drives/c/Program Files/KOVA";
    const fs::path staging = kova / "engine.new";
    const std::size_t before = entriesBelow(gWorld);
    if (size == 0) return 0;
    std::FILE* stream = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr) return 0;
    const bool ok = kova::updater::extractPackage(stream, u"C:\\fuzz.zip", u"C:\\Program Files\\KOVA\\engine.new");
    std::fclose(stream);
    // Everything new is below the staging folder.
    const std::size_t inStaging = fs::exists(staging) ? entriesBelow(staging) + 1 : 0;
    // The staging folder itself adds the one. If 10 entries existed and staging now holds a folder
    // and a file, the total must be 13; a different total means something changed elsewhere.
    if (entriesBelow(gWorld) != before + inStaging) std::abort();
    // A refused archive may leave the empty staging folder, which counts as 1, but nothing inside
    // it.
    if (!ok && inStaging > 1) std::abort();
    // The next input must start without staging content, or its count before extraction would
    // already include it.
    fs::remove_all(staging);
    return 0;
}
