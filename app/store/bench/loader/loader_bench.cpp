// The bridge loader over a store installation with a 10 MiB bridge and a 9 MiB SDK, against
// its parts alone (the target: at most one and a half times their sum): the three signature
// checks, the two version resources, the SDK's digest, and the two restricted loads with the
// table taken and both freed. Each part is reported on its own, and their sum in one loop.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/store/steam_bridge_module.h"
#include "kova/build_settings.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/system/version_info.h"
#include "tests/support/build_paths.h"
#include "tests/support/store_install.h"

namespace {

namespace p = kova::platform;
namespace fs = std::filesystem;

const std::u16string kExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";
// The same path with the Windows extended-length prefix, the form the checks and the loader are
// given; the plain form is used for the module file name.
const std::u16string kFinalExe = u"\\\\?\\" + kExe;
const std::u16string kNative = u"\\\\?\\C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\ui\\native";
const std::u16string kBridge = kNative + u"\\kova_steam.dll";
const std::u16string kSdk = kNative + u"\\steam_api64.dll";
// 10 x 1024 x 1024 bytes.
constexpr std::uintmax_t kBridgeBytes = 10485760;

// The members are built in declaration order, and the installation takes the world by reference,
// so the world has to come first.
struct LargeStore {
    kova::test::SimWorld world;
    kova::test::StoreInstall install{world};
    bool ready = false;
    LargeStore() {
        const std::string grown = world.root() + "/kova_steam.dll";
        fs::copy_file(kova::test::StoreInstall::bridgeLibrary(), grown);
        // The copy is grown before it is installed with its signer, leaving 4096 of the 10485760
        // bytes free: the file is 10481664 bytes at this point.
        fs::resize_file(grown, kBridgeBytes - 4096);  // the signature fills most of the rest
        kova::test::VersionFields app;
        app.originalFilename = "KOVA.exe";
        // The chain stops at the first step that fails and leaves ready false, which the
        // benchmarks turn into a skip.
        ready = install.installVersioned(kova::test::simTool("exit_with"), "KOVA.exe", app) &&
                install.installFile(grown, "ui\\native\\kova_steam.dll", "maker") &&
                install.installFile(kova::test::buildTreeDir() + "/bin/steam/large/steam_api64.dll",
                                    "ui\\native\\steam_api64.dll");
        p::overrideModuleFileName(kExe.c_str());
    }
};

// Built on first use and then shared by the benchmarks in this program. They reach it through
// ready() before their loops, so the copying and installing are not timed.
LargeStore& store() {
    static LargeStore s;
    return s;
}

bool ready(benchmark::State& state) {
    if (store().ready) return true;
    state.SkipWithError("the installation could not be made");
    return false;
}

// One full verify-and-close round for a file, with no user interface. Revocation is checked for
// the chain without its root, and from the local cache alone, so network delays stay out of the
// measurement.
bool verifySignature(const std::u16string& path) {
    p::WINTRUST_FILE_INFO file{sizeof(p::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = p::WTD_UI_NONE;
    data.fdwRevocationChecks = p::WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = p::WTD_STATEACTION_VERIFY;
    data.dwProvFlags = p::WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | p::WTD_CACHE_ONLY_URL_RETRIEVAL;
    p::GUID action = p::WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const bool ok = p::WinVerifyTrust(nullptr, &action, &data) == 0;
    // The verify call leaves state behind in the same structure, and this second call releases it.
    // It has to run after a failed check too, or each pass would leak.
    data.dwStateAction = p::WTD_STATEACTION_CLOSE;
    p::WinVerifyTrust(nullptr, &action, &data);
    return ok;
}

bool signatures() { return verifySignature(kFinalExe) && verifySignature(kBridge) && verifySignature(kSdk); }

// A size of 0 means there is no version resource; the buffer is then empty and the second call is
// not made.
bool versionResource(const std::u16string& path) {
    p::DWORD ignored = 0;
    const p::DWORD size = p::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<p::BYTE> block(size);
    return size != 0 && p::GetFileVersionInfoW(path.c_str(), 0, size, block.data());
}

bool versionResources() { return versionResource(kFinalExe) && versionResource(kBridge); }

// Measures reading and hashing the file in 16 KiB pieces. The digest is computed and dropped, not
// compared with an expected value.
bool sdkDigest() {
    p::HANDLE file = p::CreateFileW(kSdk.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::BCRYPT_ALG_HANDLE algorithm = nullptr;
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = p::BCryptOpenAlgorithmProvider(&algorithm, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              p::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::vector<p::BYTE> chunk(16384);
    // The count starts at 1 just to enter the loop. A successful read of 0 bytes marks the end of
    // the file, so exactly 9 MiB would take 576 full reads and one empty one.
    for (p::DWORD read = 1; ok && read != 0;) {
        ok = p::ReadFile(file, chunk.data(), static_cast<p::DWORD>(chunk.size()), &read, nullptr) &&
             p::BCryptHashData(hash, chunk.data(), read, 0) == 0;
    }
    std::array<p::BYTE, 32> digest{};
    ok = ok && p::BCryptFinishHash(hash, digest.data(), 32, 0) == 0;
    // The hash goes before the algorithm provider it was made from. Either handle is still null if
    // its creation failed, hence the checks.
    if (hash != nullptr) p::BCryptDestroyHash(hash);
    if (algorithm != nullptr) p::BCryptCloseAlgorithmProvider(algorithm, 0);
    p::CloseHandle(file);
    return ok;
}

// The SDK is loaded first and the bridge only if that worked. The flags limit the search for
// dependent libraries to the loaded file's own folder and System32.
bool loads() {
    constexpr p::DWORD kRestricted = p::LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | p::LOAD_LIBRARY_SEARCH_SYSTEM32;
    p::HMODULE sdk = p::LoadLibraryExW(kSdk.c_str(), nullptr, kRestricted);
    p::HMODULE bridge = sdk != nullptr ? p::LoadLibraryExW(kBridge.c_str(), nullptr, kRestricted) : nullptr;
    kova::steam::KovaSteamApi table{};
    // The size is filled in before the call and also passed as an argument; a result of 0 means
    // the table was handed over.
    table.size = kova::steam::kKovaSteamApiSize;
    const auto getApi = bridge != nullptr ? reinterpret_cast<kova::steam::KovaSteamGetApiFunction>(
                                                p::GetProcAddress(bridge, "KovaSteam_GetApi"))
                                          : nullptr;
    const bool ok = getApi != nullptr && getApi(1, kova::steam::kKovaSteamApiSize, &table) == 0;
    // Freed in reverse order of loading, once the table is no longer needed, since its function
    // pointers lead into the bridge. Giving back both references lets the next pass load afresh.
    if (bridge != nullptr) p::FreeLibrary(bridge);
    if (sdk != nullptr) p::FreeLibrary(sdk);
    return ok;
}

// The part is a template argument, so one body serves the four registrations below and each names
// its function at compile time. A part that fails ends its benchmark with an error, so a quick
// failure is not reported as a fast time.
template <bool (*Part)()>
void BM_Part(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        if (!Part()) return state.SkipWithError("the part failed");
}
BENCHMARK(BM_Part<signatures>)->Name("BM_PartSignatures")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part<versionResources>)->Name("BM_PartVersionResources")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part<sdkDigest>)->Name("BM_PartSdkDigest")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part<loads>)->Name("BM_PartLoads")->Unit(benchmark::kMillisecond);

// Runs the parts in one loop so that their sum is measured under the same conditions, as the
// figure to hold BM_LoadSteamBridge against.
void BM_PartsTogether(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        if (!signatures() || !versionResources() || !sdkDigest() || !loads())
            return state.SkipWithError("a part failed");
}
BENCHMARK(BM_PartsTogether)->Unit(benchmark::kMillisecond);

void BM_LoadSteamBridge(benchmark::State& state) {
    if (!ready(state)) return;
    // Converted once before the loop, so that building these strings is not counted as loading
    // time.
    const std::u16string company = kova::build::makerCompanyName, organisation = kova::build::makerOrganisation;
    for (auto _ : state) {
        kova::steam::SteamBridgeModule module;
        if (!kova::steam::loadSteamBridge(module, kFinalExe, company, organisation, u"0.1.9"))
            return state.SkipWithError(kova::steam::bridgeLoadStatusName(module.status()));
        // Unloading belongs to the timed work because loads() also frees both libraries. A fresh
        // module on each pass keeps one load from reusing the state of the last.
        module.unload();
    }
}
BENCHMARK(BM_LoadSteamBridge)->Unit(benchmark::kMillisecond);

}  // namespace
