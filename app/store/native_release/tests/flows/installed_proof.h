// The release install of the test support, with the build's own proof and plain programs of
// this platform as the executables.
#pragma once

#include <string>

#include "app/store/native_release/release_proof.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/release_install.h"
#include "tests/support/sim_world.h"

namespace kova::native_release::testing {

using ImageVersion = kova::test::ReleaseImageVersion;

inline std::string releaseFixture(const std::string& name) {
    return kova::test::buildTreeDir() + "/sim/release_proof/" + name;
}

class InstalledProof : public kova::test::ReleaseInstall {
public:
    using ReleaseInstall::ReleaseInstall;

    void placeProof() const { placeBuildProof(); }
    bool placeProgram(const std::string& relative, const ImageVersion& version, const std::string& signer) const {
        return ReleaseInstall::placeProgram(kova::test::simTool("exit_with"), relative, version, signer);
    }

    // The installation folder opened by handle, as the application opens it.
    privileged_input::Directory openRoot() const {
        return privileged_input::Directory::openAbsolute(platform::widen(kova::test::StoreInstall::kFolder),
                                                         privileged_input::loadNativeApi());
    }
};

}  // namespace kova::native_release::testing
