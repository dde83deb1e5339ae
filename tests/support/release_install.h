// A store installation that carries its release proof, from one description: KOVA.exe (a
// program the test names), the user-level setup helper (sim/stand_ins/user_setup_stub, asking for
// administrators in its manifest), the store setup program, the WebView2 setup (a PE file the
// test "Microsoft Corporation" leaf signed), all versioned for the release and signed by the
// release signer; steam\proof\full.jws and app.zip made from exactly these files by the
// build's test release authority; driver\kova_driver_release.json; and the helper's script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_world.h"
#include "tests/support/store_install.h"

namespace kova::test {

// A version resource for the release: the version, the authority's publisher, the name.
struct ReleaseImageVersion {
    std::string fileVersion = "0,1,9,0";
    std::string companyName = "KOVA Test Publisher";
    std::string originalFilename;
    bool translation = true;
    bool requireAdministrator = false;
    std::uint64_t paddingBytes = 0;  // a section of random bytes, for large programs
};

struct HelperRun {
    std::vector<std::string> arguments;
    std::string hostFolder;
    bool elevated = false;
    std::string show;
};

class ReleaseInstall {
public:
    explicit ReleaseInstall(const SimWorld& world);

    const StoreInstall& install() const { return install_; }
    std::string host(const std::string& relative) const { return install_.hostPath(relative); }

    // `program` with the version resource, signed by `signer` of the test PKI (empty: unsigned).
    bool placeProgram(const std::string& program, const std::string& relative, const ReleaseImageVersion& version,
                      const std::string& signer = "release") const;
    // A file the test PKI's build signed ("ms/DirectML.dll"), as it is.
    bool placeSignedFixture(const std::string& fixture, const std::string& relative) const;
    // The build's own proof fixtures (bound to packaged stand-ins, not to installed files).
    void placeBuildProof() const;

    // The whole installation around `application` (installed as KOVA.exe), its proof made from
    // the installed files. False when a step failed.
    bool placeAll(const std::string& application) const;
    // The proof made again from the files installed now; the package padded by that many bytes.
    bool makeProof(std::uint64_t packagePadding = 0) const;
    // driver\kova_driver_release.json with "inf"."version" = `infVersion`.
    void writeDriverRelease(const std::string& infVersion) const;

    // The helper's script: its exit code, and whether it waits until released.
    void setHelperExitCode(std::uint32_t code) const;
    void holdHelper(bool hold) const;
    std::vector<HelperRun> helperRuns() const;

    static std::string userSetupStub();  // the built sim/stand_ins/user_setup_stub

private:
    const SimWorld& world_;
    StoreInstall install_;
};

}  // namespace kova::test
