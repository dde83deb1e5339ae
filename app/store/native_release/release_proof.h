// The road through the release proof of a store installation: the receipt and the
// application package opened by handle below the installation folder, the receipt checked
// against the values compiled into the application, the package bound to it, and the state a
// successful check leaves for the executable checks. Every failure becomes one short word.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/store/native_release/package_binding.h"
#include "app/store/native_release/receipt.h"
#include "app/store/native_release/release_proof_state.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::native_release {

inline constexpr std::uint64_t kReceiptFileLimit = 32768;
inline constexpr std::uint64_t kPackageFileLimit = 2147483648ull;

// The release values built from the application's compiled constants, afresh for each call.
ReleaseValues compiledReleaseValues();

// The exception boundary: clears `reason`, runs the step; a thrown failure word becomes the
// reason, any other exception "proof_invalid". Nothing escapes.
template <typename Step>
bool runProofStep(std::string& reason, Step&& step) noexcept {
    reason.clear();
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        try {
            static const std::regex shape("[A-Za-z0-9_]{1,64}");
            const std::string what = error.what();
            reason = std::regex_match(what, shape) ? what : "proof_invalid";
        } catch (...) {
            reason = "proof_invalid";
        }
    } catch (...) {
        reason = "proof_invalid";
    }
    return false;
}

// Throws failure words; `state` is written only when every step has passed.
void verifyReleaseProofFiles(const privileged_input::Directory& installRoot, ReleaseProofState& state);
// The same against given values (the product passes the compiled ones).
void verifyReleaseProofFiles(const privileged_input::Directory& installRoot, const ReleaseValues& values,
                             ReleaseProofState& state);

// Empties `state` first; on success it is filled and verified, else it stays empty.
bool verifyReleaseProof(const privileged_input::Directory& installRoot, ReleaseProofState& state,
                        std::string& reason);

// Releases the executable's file and path first, then binds the role's executable.
bool verifyExecutableBinding(const ReleaseProofState& state, ExecutableRole role, VerifiedExecutable& executable,
                             std::string& reason);

}  // namespace kova::native_release
