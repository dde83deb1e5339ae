// The bridge loader over a store installation in the world, in this process: the program's own
// path is the installed KOVA.exe's.
#include "app/store/steam_bridge_module.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "kova/build_settings.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace {

// The allocation seam: the allocation after `gAllocationsToSkip` more of at least
// `gFailingAllocation` bytes throws, once, on the thread that armed it (another test's threads
// that live on must not take the failure meant for the load).
std::atomic<std::size_t> gFailingAllocation{0};
// Matching allocations still to let through. The test in seamNew looks at the value before the
// decrement, so a skip of 2 passes two allocations and fails the third.
std::atomic<int> gAllocationsToSkip{0};
// Its address is what counts, not its value: every running thread has its own copy, so the address
// tells threads apart without a call that might allocate.
thread_local char tThreadMark;
// The mark of the thread that armed the seam; null matches no thread.
std::atomic<const char*> gArmedThread{nullptr};

}  // namespace

namespace {

// Serves the unaligned forms of operator new and is the one place where an armed failure strikes.
void* seamNew(std::size_t size) {
    const std::size_t failing = gFailingAllocation.load(std::memory_order_relaxed);
    // The order of the conditions matters. The decrement comes last, so the skip count moves only
    // for allocations that are large enough and made on the armed thread; small ones and other
    // threads' leave it alone.
    if (failing != 0 && size >= failing && gArmedThread.load(std::memory_order_relaxed) == &tThreadMark &&
        gAllocationsToSkip.fetch_sub(1) == 0) {
        // Disarmed before the throw, so that allocations made while the exception unwinds succeed.
        // The zero left here also tells the step-by-step test that the failure did happen.
        gFailingAllocation = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new has to return a usable pointer even for zero
    // bytes, hence the one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// Over-aligned allocations neither fail on request nor count as steps. The size is rounded up to a
// multiple of the alignment for aligned_alloc: 20 bytes at 16 become 35 / 16 * 16 = 32, and zero
// bytes become 16.
void* seamAlignedNew(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    if (void* block = std::aligned_alloc(a, ((size == 0 ? 1 : size) + a - 1) / a * a)) return block;
    throw std::bad_alloc();
}
// Turns the exception of a throwing form into the null that the nothrow forms promise, so an armed
// failure reaches those callers too.
template <typename New>
void* noThrow(New allocate) noexcept {
    try {
        return allocate();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Every form, so that no allocation pairs a sanitizer's operator new with this free.
void* operator new(std::size_t size) { return seamNew(size); }
void* operator new[](std::size_t size) { return seamNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return noThrow([=] { return seamNew(size); }); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return noThrow([=] { return seamNew(size); }); }
void* operator new(std::size_t size, std::align_val_t align) { return seamAlignedNew(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return seamAlignedNew(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return noThrow([=] { return seamAlignedNew(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return noThrow([=] { return seamAlignedNew(size, align); });
}
// Blocks from malloc and from aligned_alloc both go back through free, so every form of delete can
// ignore the size and alignment it is given.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

namespace kova::steam {
namespace {

namespace fs = std::filesystem;

// The threshold for the step-by-step test: a smaller allocation passes and does not use up a step.
constexpr std::size_t kSmallestFailedAllocation = 48;

// Arms the seam for the calling thread. The size is stored last because a value other than zero is
// what switches the seam on; by then the skip count and the thread are in place.
void failAllocation(std::size_t atLeast, int skip = 0) {
    gAllocationsToSkip = skip;
    gArmedThread = &tThreadMark;
    gFailingAllocation = atLeast;
}
using test::StoreInstall;
using test::VersionFields;

const std::u16string kExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";
const std::u16string kFinalExe = u"\\\\?\\" + kExe;

// Counts the loaded objects whose name contains the fragment, one for each object however many
// segments it has. The tests pass "/proc/self/fd/" because the loaded libraries appear under the
// path of an open descriptor.
int countMapped(const char* fragment) {
    struct Search {
        const char* fragment;
        int n;
    } search{fragment, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && std::string(info->dlpi_name).find(s->fragment) != std::string::npos) ++s->n;
            // Zero asks dl_iterate_phdr to go on; any other value would end the walk at the first
            // object.
            return 0;
        },
        &search);
    return search.n;
}

// Gives each test a complete installation that verifies as it stands, so a test changes one thing
// and then loads.
class BridgeLoader : public test::SimWorldTest {
protected:
    StoreInstall install{world};

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test judges a half-made
        // installation.
        ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
        // The loader compares the path it is given with this process's own, which would otherwise
        // be the test program's.
        platform::overrideModuleFileName(kExe.c_str());
    }
    // Cleared after each test, so that a path set by one, such as C:\Other\KOVA.exe, does not
    // reach the next.
    void TearDown() override { platform::overrideModuleFileName(nullptr); }

    // Passes the maker's names and version 0.1.9, which the installed files must match. The
    // default path is the final form of the one set in SetUp.
    BridgeLoadStatus load(SteamBridgeModule& module, const std::u16string& exe = kFinalExe) {
        loadSteamBridge(module, exe, kova::build::makerCompanyName, kova::build::makerOrganisation, u"0.1.9");
        return module.status();
    }
    // The module lives only as long as this call, so a library it loaded is released on return and
    // callers can check that nothing stays behind. A table must be there exactly when the status
    // is verified.
    BridgeLoadStatus loadOnce() {
        SteamBridgeModule module;
        const BridgeLoadStatus status = load(module);
        EXPECT_EQ(module.api() != nullptr, status == BridgeLoadStatus::verified);
        return status;
    }
    // The remaining fields keep their defaults, so a row that edits one of them departs from the
    // accepted bridge in that field alone.
    VersionFields bridgeFields() const {
        VersionFields fields;
        fields.originalFilename = "kova_steam.dll";
        return fields;
    }
    VersionFields appFields() const {
        VersionFields fields;
        fields.originalFilename = "KOVA.exe";
        return fields;
    }
};

TEST_F(BridgeLoader, TheInstallationVerifiesAndUnloadsCleanly) {
    {
        SteamBridgeModule module;
        EXPECT_EQ(load(module), BridgeLoadStatus::verified);
        const KovaSteamApi* api = module.api();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->appId, std::uint64_t{kova::build::steamAppId});
        // The bridge and the SDK library, both mapped from open descriptors.
        EXPECT_EQ(countMapped("/proc/self/fd/"), 2);
        // While it is loaded, a second module meets the first.
        SteamBridgeModule second;
        // The refusal must leave the first module untouched, which the check of module.api() below
        // confirms.
        EXPECT_EQ(load(second), BridgeLoadStatus::already_loaded);
        EXPECT_EQ(second.api(), nullptr);
        EXPECT_NE(module.api(), nullptr);
        EXPECT_TRUE(module.unload());
        EXPECT_EQ(module.api(), nullptr);
        // Unloading takes the table away but keeps the status, which still tells how the load
        // ended.
        EXPECT_EQ(module.status(), BridgeLoadStatus::verified);
    }
    // Loaded again once the first is gone.
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::verified);
}

TEST_F(BridgeLoader, WhileLoadedTheLibrariesCannotBeReplaced) {
    SteamBridgeModule module;
    ASSERT_EQ(load(module), BridgeLoadStatus::verified);
    const std::u16string folder = kExe.substr(0, kExe.rfind(u'\\'));
    const std::u16string native = folder + u"\\ui\\native";
    // A properly signed copy of the bridge beside the program, so that nothing about the
    // replacement itself stands in the way of the moves.
    ASSERT_TRUE(install.installFile(StoreInstall::bridgeLibrary(), "spare.dll", "maker"));
    for (const char16_t* name : {u"\\kova_steam.dll", u"\\steam_api64.dll"}) {
        // A target held without delete sharing, as Windows answers its replacement.
        EXPECT_FALSE(platform::MoveFileExW((folder + u"\\spare.dll").c_str(), (native + name).c_str(),
                                           platform::MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(module.unload());
    // The same move as before, now allowed: the earlier refusals came from what the module held
    // open. The spare file is still there because both failed moves left it in place.
    EXPECT_TRUE(platform::MoveFileExW((folder + u"\\spare.dll").c_str(), (native + u"\\kova_steam.dll").c_str(),
                                      platform::MOVEFILE_REPLACE_EXISTING));
}

TEST_F(BridgeLoader, UnloadStopsAStartedSessionOnce) {
    test::SteamWorld steam(world);
    // init() needs a running client whose state carries this program's app id; with both in place
    // it returns 0 and there is a session to stop.
    steam.setRunning(true);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                   std::to_string(test::steamIndividual(5)) + "}");
    SteamBridgeModule module;
    ASSERT_EQ(load(module), BridgeLoadStatus::verified);
    ASSERT_EQ(module.api()->init(), 0);
    EXPECT_TRUE(module.unload());
    // A repeated unload also reports success but does nothing more, so the log below still shows
    // one shutdown.
    EXPECT_TRUE(module.unload());
    EXPECT_EQ(steam.logCount("shutdown"), 1);
}

// Each row takes a fresh installation, makes one change, loads once and compares the status.
// Handles and mappings must be back where they were, whichever stage refused.
TEST_F(BridgeLoader, Refusals) {
    struct Case {
        const char* name;
        std::function<void()> change;
        BridgeLoadStatus status;
    };
    // This helper and those below change nothing while the table is built. They return the change,
    // which the loop runs after it has made the new installation.
    auto remove = [this](const char* relative) { return [this, relative] { fs::remove_all(install.hostPath(relative)); }; };
    // Reinstalls the bridge with edited version fields and the given signer. A row with an empty
    // edit changes the signature alone; a row without a signer changes the fields alone.
    auto bridgeWith = [this](std::function<void(VersionFields&)> edit, const char* signer = "maker") {
        return [this, edit, signer] {
            VersionFields fields = bridgeFields();
            edit(fields);
            ASSERT_TRUE(install.installVersioned(StoreInstall::bridgeLibrary(), "ui\\native\\kova_steam.dll", fields,
                                                 signer));
        };
    };
    // The same for the program. An empty signer leaves it unsigned.
    auto appWith = [this](std::function<void(VersionFields&)> edit, const char* signer = "maker") {
        return [this, edit, signer] {
            VersionFields fields = appFields();
            edit(fields);
            ASSERT_TRUE(install.installVersioned(test::simTool("exit_with"), "KOVA.exe", fields, signer));
        };
    };
    auto appendToSdk = [this] { std::ofstream(install.hostPath("ui\\native\\steam_api64.dll"), std::ios::app) << 'x'; };
    auto flipSdkByte = [this] {
        // Opened for reading and writing so that the file keeps its length and its other bytes;
        // opening it for output alone would empty it. That sets this row apart from the one with
        // an SDK one byte longer.
        std::fstream sdk(install.hostPath("ui\\native\\steam_api64.dll"), std::ios::in | std::ios::out | std::ios::binary);
        sdk.seekp(4096);
        sdk.put('\x5A');
    };
    auto bridgeSized = [this](std::uintmax_t bytes) {
        // Growing a file this way fills the new part with zeros. The limit is 64 * 1024 * 1024 =
        // 67108864 bytes: that size still reaches the signature check, one byte more is refused
        // for its size.
        return [this, bytes] { fs::resize_file(install.hostPath("ui\\native\\kova_steam.dll"), bytes); };
    };
    const Case cases[] = {
        {"nothing changed", [] {}, BridgeLoadStatus::verified},
        {"no ui folder", remove("ui"), BridgeLoadStatus::module_missing},
        {"no native folder", remove("ui\\native"), BridgeLoadStatus::module_missing},
        {"no bridge", remove("ui\\native\\kova_steam.dll"), BridgeLoadStatus::module_missing},
        {"no SDK", remove("ui\\native\\steam_api64.dll"), BridgeLoadStatus::vendor_missing},
        {"a second link to the bridge",
         [this] { fs::create_hard_link(install.hostPath("ui\\native\\kova_steam.dll"), install.hostPath("spare.dll")); },
         BridgeLoadStatus::unsafe_path},
        {"a second link to the SDK",
         [this] { fs::create_hard_link(install.hostPath("ui\\native\\steam_api64.dll"), install.hostPath("spare.dll")); },
         BridgeLoadStatus::unsafe_path},
        {"a linked ui folder",
         [this] {
             // Every file can still be reached under its usual path through the link, so nothing
             // is missing and the link itself is the reason for the refusal.
             fs::rename(install.hostPath("ui"), install.hostPath("ui-real"));
             fs::create_directory_symlink(install.hostPath("ui-real"), install.hostPath("ui"));
         },
         BridgeLoadStatus::unsafe_path},
        {"a bridge that opens only as a folder",
         [this] {
             // The file has to go first, since a folder cannot be created over it. The name then
             // exists, so the status is image_unavailable and not module_missing.
             fs::remove(install.hostPath("ui\\native\\kova_steam.dll"));
             fs::create_directory(install.hostPath("ui\\native\\kova_steam.dll"));
         },
         BridgeLoadStatus::image_unavailable},
        {"an SDK that is a pipe",
         [this] {
             // mkfifo fails on a name that exists, hence the removal. Opening a pipe to read can
             // wait for a writer that never comes, so this row also shows that the load returns.
             fs::remove(install.hostPath("ui\\native\\steam_api64.dll"));
             ASSERT_EQ(::mkfifo(install.hostPath("ui\\native\\steam_api64.dll").c_str(), 0600), 0);
         },
         BridgeLoadStatus::image_unavailable},
        {"an empty bridge", [this] { std::ofstream(install.hostPath("ui\\native\\kova_steam.dll"), std::ios::trunc); },
         BridgeLoadStatus::image_size_rejected},
        // Grown to the largest size the size check lets through, its signature no longer ends it.
        {"a bridge of 64 MiB", bridgeSized(67108864), BridgeLoadStatus::module_identity_rejected},
        {"a bridge of 64 MiB and one byte", bridgeSized(67108865), BridgeLoadStatus::image_size_rejected},
        {"the program of another organisation", appWith([](VersionFields&) {}, "maker-other-org"),
         BridgeLoadStatus::app_identity_rejected},
        {"an unsigned program", appWith([](VersionFields&) {}, ""), BridgeLoadStatus::app_identity_rejected},
        {"the program at 0.1.10", appWith([](VersionFields& f) { f.fileVersion = f.productVersion = "0.1.10.0"; }),
         BridgeLoadStatus::app_identity_rejected},
        {"the program of another company", appWith([](VersionFields& f) { f.companyName = "KOVA Audio"; }),
         BridgeLoadStatus::app_identity_rejected},
        {"the bridge signed with a second maker certificate", bridgeWith([](VersionFields&) {}, "maker-second"),
         BridgeLoadStatus::module_identity_rejected},
        {"the bridge at 0.1.9.1", bridgeWith([](VersionFields& f) { f.fileVersion = "0.1.9.1"; }),
         BridgeLoadStatus::module_identity_rejected},
        {"the bridge named otherwise", bridgeWith([](VersionFields& f) { f.originalFilename = "kova_store.dll"; }),
         BridgeLoadStatus::module_identity_rejected},
        {"the bridge's product version 0.1.9.1", bridgeWith([](VersionFields& f) { f.productVersion = "0.1.9.1"; }),
         BridgeLoadStatus::module_identity_rejected},
        {"the bridge's product version 0.1.9", bridgeWith([](VersionFields& f) { f.productVersion = "0.1.9"; }),
         BridgeLoadStatus::verified},
        {"the bridge of another product", bridgeWith([](VersionFields& f) { f.productName = "KOVA Audio"; }),
         BridgeLoadStatus::module_identity_rejected},
        {"the SDK one byte longer", appendToSdk, BridgeLoadStatus::vendor_bytes_rejected},
        {"the SDK with one byte changed", flipSdkByte, BridgeLoadStatus::vendor_bytes_rejected},
        {"the SDK signed anew by another organisation",
         [this] {
             // A new signature changes the file, so this is reported as changed bytes. The
             // signer's own status, vendor_identity_rejected, takes the shipped bytes with a
             // revoked certificate, as in the next row.
             ASSERT_TRUE(install.installFile(StoreInstall::signedSdkLibrary(), "ui\\native\\steam_api64.dll", "vendor-other"));
         },
         BridgeLoadStatus::vendor_bytes_rejected},
        {"the SDK as shipped, its signer's certificate revoked",
         [this] { ASSERT_TRUE(install.writeRevocationList("crl", {"vendor"})); },
         BridgeLoadStatus::vendor_identity_rejected},
        // Signed and versioned as the bridge, but a program: the SDK loads, the bridge does not.
        {"a bridge that no loader takes",
         [this] {
             ASSERT_TRUE(install.installVersioned(test::simTool("exit_with"), "ui\\native\\kova_steam.dll",
                                                  bridgeFields(), "maker"));
         },
         BridgeLoadStatus::load_failed},
        {"an allocation that fails", [] { failAllocation(65536); }, BridgeLoadStatus::internal_error},
        {"a table function that refuses",
         [this] {
             // Carries the maker's signature, as do the next two libraries, so these rows get past
             // the identity checks and are refused over the function table.
             ASSERT_TRUE(install.installFile(test::buildTreeDir() + "/bin/steam/refusing-export/kova_steam.dll",
                                             "ui\\native\\kova_steam.dll", "maker"));
         },
         BridgeLoadStatus::abi_rejected},
        {"no table function",
         [this] {
             ASSERT_TRUE(install.installFile(test::buildTreeDir() + "/bin/steam/no-export/kova_steam.dll",
                                             "ui\\native\\kova_steam.dll", "maker"));
         },
         BridgeLoadStatus::abi_rejected},
        {"a slot into the C library",
         [this] {
             // The slot is filled, so a check for null would accept it. It is refused because it
             // points into another library than the bridge.
             ASSERT_TRUE(install.installFile(StoreInstall::bridgeLibrarySlotIntoLibc(), "ui\\native\\kova_steam.dll", "maker"));
         },
         BridgeLoadStatus::abi_rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts over, because a row may leave a link, a folder or a pipe where a file belongs,
        // and installing over those would not restore the layout.
        fs::remove_all(install.hostPath(""));
        // Revocation lists lie outside the installation folder, so the row that revokes the vendor
        // would otherwise spoil the rows after it.
        fs::remove_all(world.root() + "/trust/crl");
        ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
        // An ASSERT that fails inside a change leaves that function only; the load below still
        // runs, and the trace names the row.
        c.change();
        platform::DWORD handlesBefore = 0, handlesAfter = 0;
        // Taken after the change, so that the difference covers the load and its unload alone.
        platform::GetProcessHandleCount(platform::GetCurrentProcess(), &handlesBefore);
        EXPECT_EQ(loadOnce(), c.status) << bridgeLoadStatusName(c.status);
        // Disarms the seam in case the load never asked for a block that large; otherwise a later
        // row's allocation would fail in its place.
        gFailingAllocation = 0;
        // A load, failed or unloaded, leaves nothing mapped and nothing open.
        EXPECT_EQ(countMapped("/proc/self/fd/"), 0);
        platform::GetProcessHandleCount(platform::GetCurrentProcess(), &handlesAfter);
        EXPECT_EQ(handlesAfter, handlesBefore);
    }
}

// Every allocation of the load's own size class or larger fails in turn (the smaller ones are
// the layer's and the library's bookkeeping of a few words, such as a loaded module's record):
// each load ends refused, nothing mapped and nothing open, until one runs through.
TEST_F(BridgeLoader, AnAllocationFailingAtAnyStepUnwindsTheLoad) {
    // Both strings are made before the seam is armed, so their own allocations are not counted as
    // steps of the load.
    const std::u16string company = kova::build::makerCompanyName, organisation = kova::build::makerOrganisation;
    int internalErrors = 0;
    // Step n lets n matching allocations pass and fails the next one. The loop has no bound of its
    // own: it ends with the first load that finishes before its failure comes due.
    for (int step = 0;; ++step) {
        // Stops the test if that never happens, for instance because the number of allocations
        // grows from step to step.
        ASSERT_LT(step, 2000);
        SCOPED_TRACE(step);
        platform::DWORD handlesBefore = 0, handlesAfter = 0;
        platform::GetProcessHandleCount(platform::GetCurrentProcess(), &handlesBefore);
        // Declared outside the block because the module must be gone before mappings and handles
        // are counted, while its status is still needed afterwards.
        BridgeLoadStatus status;
        bool failed = false;
        {
            SteamBridgeModule module;
            failAllocation(kSmallestFailedAllocation, step);
            loadSteamBridge(module, kFinalExe, company, organisation, u"0.1.9");
            // Disarmed before the unload: a failure there belongs to no load.
            failed = gFailingAllocation.exchange(0) == 0;
            status = module.status();
            EXPECT_EQ(module.api() != nullptr, status == BridgeLoadStatus::verified);
        }
        EXPECT_EQ(countMapped("/proc/self/fd/"), 0);
        platform::GetProcessHandleCount(platform::GetCurrentProcess(), &handlesAfter);
        EXPECT_EQ(handlesAfter, handlesBefore);
        // No allocation failed, so every step has been tried, and this load has to verify like an
        // ordinary one.
        if (!failed) {
            EXPECT_EQ(status, BridgeLoadStatus::verified);
            break;
        }
        // The layer may answer a failure of its own instead (a hash it could not make).
        EXPECT_NE(status, BridgeLoadStatus::verified);
        if (status == BridgeLoadStatus::internal_error) ++internalErrors;
    }
    // Shows that the seam really struck inside the load: at least one failure must have surfaced
    // as internal_error.
    EXPECT_GT(internalErrors, 0);
}

// The stages share one world and each builds on the trust folder the last one left, so their order
// matters. The log file appears when a list is fetched, which is how the test tells a cached list
// from a fetched one.
TEST_F(BridgeLoader, Revocation) {
    const std::string online = world.root() + "/trust/crl-online.log";
    // Lists cached on the machine: no fetch.
    ASSERT_TRUE(install.writeRevocationList("crl"));
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::verified);
    EXPECT_FALSE(fs::exists(online));
    // Only fetchable: the first check fails for want of them, the second fetches and passes.
    fs::remove_all(world.root() + "/trust/crl");
    // The folder is there but empty, so there is no cached list to use.
    fs::create_directories(world.root() + "/trust/crl");
    ASSERT_TRUE(install.writeRevocationList("crl-online"));
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::verified);
    EXPECT_TRUE(fs::exists(online));
    // Nowhere: the program's own signature cannot be settled.
    fs::remove_all(world.root() + "/trust/crl-online");
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::app_identity_rejected);
    // The maker's leaf revoked.
    ASSERT_TRUE(install.writeRevocationList("crl", {"maker"}));
    // The bridge carries the maker's signature too, but the status names the program, whose
    // identity is settled first.
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::app_identity_rejected);
    // The SDK's signer revoked, the maker's not.
    ASSERT_TRUE(install.writeRevocationList("crl", {"vendor"}));
    // Writing the lists again without the maker lifts its revocation, so the program passes and
    // the SDK's signer is what remains to refuse.
    EXPECT_EQ(loadOnce(), BridgeLoadStatus::vendor_identity_rejected);
}

TEST_F(BridgeLoader, TheProgramMustBeThisProcessInItsFinalForm) {
    SteamBridgeModule module;
    EXPECT_EQ(load(module, kExe), BridgeLoadStatus::invalid_executable) << "not the final path";
    EXPECT_EQ(load(module, u""), BridgeLoadStatus::invalid_executable);
    // Called directly because load() always passes the real company name. An empty one gets the
    // same status as a bad path.
    EXPECT_EQ(loadSteamBridge(module, kFinalExe, u"", kova::build::makerOrganisation, u"0.1.9"), false);
    EXPECT_EQ(module.status(), BridgeLoadStatus::invalid_executable);
    // The path handed over is still a good one with a full installation behind it; it no longer
    // names this process, and that is enough to refuse.
    platform::overrideModuleFileName(u"C:\\Other\\KOVA.exe");
    EXPECT_EQ(load(module), BridgeLoadStatus::invalid_executable);
}

TEST(BridgePaths, LocalPathPrefixes) {
    test::SimWorld world;
    using V = std::vector<std::u16string>;
    // The folders above the file, from the drive root down, with the file itself left out. The
    // root keeps its backslash and the others have none, so a file directly on the drive gives one
    // entry.
    EXPECT_EQ(localPathPrefixes(u"\\\\?\\C:\\A\\B\\KOVA.exe"), (V{u"\\\\?\\C:\\", u"\\\\?\\C:\\A", u"\\\\?\\C:\\A\\B"}));
    EXPECT_EQ(localPathPrefixes(u"\\\\?\\C:\\KOVA.exe"), (V{u"\\\\?\\C:\\"}));
    // An empty list is the refusal. The rows are a path without the prefix, one ending in a
    // backslash, a doubled backslash, a bare drive, a network share and a drive that is not a
    // letter.
    for (const char16_t* refused : {u"C:\\A\\KOVA.exe", u"\\\\?\\C:\\A\\", u"\\\\?\\C:\\A\\\\KOVA.exe", u"\\\\?\\C:\\",
                                    u"\\\\?\\UNC\\server\\share\\KOVA.exe", u"\\\\?\\1:\\A\\KOVA.exe"})
        EXPECT_TRUE(localPathPrefixes(refused).empty()) << platform::narrow(refused);
}

TEST(BridgePaths, TableValidation) {
    KovaSteamApi table{};
    // The slots begin at byte 16 and take 8 bytes each, so 104 bytes hold (104 - 16) / 8 = 11 of
    // them.
    table.size = 104;
    table.version = 1;
    table.appId = kova::build::steamAppId;
    // Any address other than null will do for every slot, whatever its signature, because
    // validation does not call it. Copying its bytes avoids casts between function types.
    void (*slot)() = [] {};
    std::memcpy(&table.init, &slot, sizeof slot);
    for (std::size_t i = 0; i < kKovaSteamApiSlots; ++i)
        std::memcpy(reinterpret_cast<char*>(&table) + 16 + 8 * i, &slot, sizeof slot);
    EXPECT_TRUE(validateSteamBridgeTable(table));
    for (std::size_t i = 0; i < kKovaSteamApiSlots; ++i) {
        // A new copy each time, so exactly one slot is empty and each slot is shown to be required
        // by itself.
        KovaSteamApi holed = table;
        std::memset(reinterpret_cast<char*>(&holed) + 16 + 8 * i, 0, 8);
        EXPECT_FALSE(validateSteamBridgeTable(holed)) << i;
    }
    KovaSteamApi wrong = table;
    // Sets a bit above the low 32, which keep the right id: a comparison cut down to 32 bits would
    // accept this table.
    wrong.appId |= std::uint64_t{1} << 32;
    EXPECT_FALSE(validateSteamBridgeTable(wrong));
    wrong = table;
    wrong.version = 2;
    EXPECT_FALSE(validateSteamBridgeTable(wrong));
    wrong = table;
    // One slot of 8 bytes short of 104.
    wrong.size = 96;
    EXPECT_FALSE(validateSteamBridgeTable(wrong));
}

}  // namespace
}  // namespace kova::steam

