// A store installation in a test's world holding the release proof the build made, and the
// executables of the four roles versioned and signed as a test asks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/store/native_release/release_proof.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "tests/support/store_install.h"

namespace kova::native_release::testing {

inline std::string releaseFixture(const std::string& name) {
    return kova::test::buildTreeDir() + "/sim/release_proof/" + name;
}

inline std::string pkiFile(const std::string& name) { return kova::test::buildTreeDir() + "/sim/pki/" + name; }

inline bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A version resource as a resource script; `translation` false leaves the table out.
struct ImageVersion {
    std::string fileVersion = "0,1,9,0";
    std::string companyName = "KOVA Test Publisher";
    std::string originalFilename;
    bool translation = true;
};

class InstalledProof {
public:
    explicit InstalledProof(const kova::test::SimWorld& world) : world_(world), install_(world) {}

    const kova::test::StoreInstall& install() const { return install_; }
    std::string host(const std::string& relative) const { return install_.hostPath(relative); }

    void placeProof() const {
        std::filesystem::create_directories(host("steam\\proof"));
        copy(releaseFixture("full.jws"), host("steam\\proof\\full.jws"));
        copy(releaseFixture("app.zip"), host("steam\\proof\\app.zip"));
    }

    // A program of this platform with `version` in its resource, signed by `signer` (empty:
    // unsigned) of the test PKI.
    bool placeProgram(const std::string& relative, const ImageVersion& version, const std::string& signer) const {
        const std::string work = world_.root() + "/fixtures";
        std::filesystem::create_directories(work);
        static int counter = 0;
        const std::string base = work + "/image" + std::to_string(++counter);
        std::ofstream rc(base + ".rc");
        rc << "#pragma code_page(65001)\n1 VERSIONINFO\nFILEVERSION " << version.fileVersion << "\nPRODUCTVERSION "
           << version.fileVersion << "\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
           << "   VALUE \"CompanyName\", \"" << version.companyName << "\"\n"
           << "   VALUE \"OriginalFilename\", \"" << version.originalFilename << "\"\n"
           << "   VALUE \"ProductName\", \"KOVA\"\n  END\n END\n";
        if (version.translation) rc << " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\n";
        rc << "END\n";
        rc.close();
        const std::string copyPath = base + ".bin";
        copy(kova::test::simTool("exit_with"), copyPath);
        if (!shell(kova::test::sourceTreeDir() + "/steam_bridge/add_version_resource.sh " + quoted(base + ".rc") +
                   " " + quoted(copyPath) + " " + quoted(work)))
            return false;
        return install_.installFile(copyPath, relative, signer);
    }

    // A PE file the test PKI signed, as it is.
    bool placeSignedFixture(const std::string& fixture, const std::string& relative) const {
        return install_.installFile(pkiFile("fixtures/" + fixture), relative);
    }

    static void copy(const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }

    // The installation folder opened by handle, as the application opens it.
    privileged_input::Directory openRoot() const {
        return privileged_input::Directory::openAbsolute(platform::widen(kova::test::StoreInstall::kFolder),
                                                         privileged_input::loadNativeApi());
    }

private:
    const kova::test::SimWorld& world_;
    kova::test::StoreInstall install_;
};

}  // namespace kova::native_release::testing
