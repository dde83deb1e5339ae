// What a passed release proof leaves for the executable checks: the roles it binds, the open
// installation folder and proof files, and an executable bound to its role.
#pragma once

#include <cstdint>
#include <string>

#include "app/store/native_release/package_binding.h"
#include "app/store/native_release/receipt.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::native_release {

// The executables the proof binds; their places are in executable_image.h.
using ExecutableRole = std::int32_t;
inline constexpr ExecutableRole kApplicationRole = 0;
inline constexpr ExecutableRole kUserSetupRole = 1;
inline constexpr ExecutableRole kStoreSetupRole = 2;
inline constexpr ExecutableRole kWebViewSetupRole = 3;

// Holds the installation folder and both proof files open for as long as it lives; moved,
// never copied.
struct ReleaseProofState {
    privileged_input::Directory installRoot;
    privileged_input::File receiptFile;
    privileged_input::File packageFile;
    bool verified = false;
    VerifiedReceipt receipt;
    ImageBindings bindings;

    ReleaseProofState() = default;
    ReleaseProofState(ReleaseProofState&&) = default;
    ReleaseProofState& operator=(ReleaseProofState&&) = default;
    ReleaseProofState(const ReleaseProofState&) = delete;
    ReleaseProofState& operator=(const ReleaseProofState&) = delete;
};

struct VerifiedExecutable {
    privileged_input::File image;
    std::u16string shellPath;
};

}  // namespace kova::native_release
