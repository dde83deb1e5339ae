// Proving that an executable of the installation is the one the verified release proof names:
// opened by handle below the installation folder, its size and SHA-256 against the role's
// binding, its signer against the release authority's certificate (Microsoft's organisation
// for the WebView2 setup), its version resource against the release values, and the DOS path
// under which this very file can be started. Every failure is thrown as a failure word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/store/native_release/release_proof_state.h"

namespace kova::native_release {

inline constexpr std::uint64_t kExecutableFileLimit = 536870912;

// The role's path below the installation folder; null outside 0 to 3.
const char16_t* executableRolePath(ExecutableRole role);

void bindExecutableImage(const ReleaseProofState& state, ExecutableRole role, VerifiedExecutable& out);
std::string imageSha256Hex(const privileged_input::File& file);
void verifyImageSignature(const privileged_input::File& file, const VerifiedReceipt& receipt, bool redistributable);
void verifyImageVersion(const privileged_input::File& file, const VerifiedReceipt& receipt, ExecutableRole role);
std::u16string shellImagePath(const privileged_input::File& file);
std::u16string requireShellImagePath(const privileged_input::File& file);
// "\StringFileInfo\<table>\<key>" of a version block; "image_resource" when absent or of 1024
// characters or more.
std::u16string readImageVersionString(const std::vector<std::uint8_t>& block, const std::u16string& table,
                                      const char16_t* key);
std::vector<std::uint8_t> digestBytes(const std::vector<std::uint8_t>& bytes, const char16_t* algorithm);

// The receipt's values the checks compare with; empty when the receipt is not verified.
std::string receiptCertificateDigest(const VerifiedReceipt& receipt);
std::string receiptPublisher(const VerifiedReceipt& receipt);
std::string receiptAppVersion(const VerifiedReceipt& receipt);

namespace detail {
// Counts of executables opened, digests begun and version blocks read, for tests that must
// see a check stop before a step.
int imageOpensForTesting();
int imageHashesForTesting();
int versionReadsForTesting();
}  // namespace detail

}  // namespace kova::native_release
