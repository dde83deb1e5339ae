/*
 * Opens the receipt and the application package below the installation folder, verifies the
 * receipt against the release values and the present time, then binds the package to that receipt.
 * The throwing functions gather their results in a local state that is moved to the caller at the
 * end. The two bool functions run the work inside runProofStep and hand back a reason.
 * verifyExecutableBinding works from the state verifyReleaseProof fills, so the proof comes first.
 */
#include "app/store/native_release/release_proof.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "app/store/native_release/executable_image.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"

namespace kova::native_release {

namespace p = kova::platform;
using privileged_input::Directory;
using privileged_input::File;

namespace {

[[noreturn]] void fail(const char* word) { throw std::runtime_error(word); }

bool usable(p::HANDLE handle) { return handle != nullptr && handle != p::INVALID_HANDLE_VALUE; }
bool isOpen(const File& file) { return file.state() != nullptr && usable(file.state()->handle); }

std::uint64_t presentSeconds() {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    // A FILETIME counts 100-nanosecond ticks from 1601, so the division gives seconds and the
    // subtraction moves the origin to 1970: 116444736000000000 ticks become 0.
    return p::fileTimeValue(now) / 10000000ull - 11644473600ull;
}

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

void verifyReleaseProofFiles(const Directory& installRoot, ReleaseProofState& state) {
    verifyReleaseProofFiles(installRoot, compiledReleaseValues(), state);
}

void verifyReleaseProofFiles(const Directory& installRoot, const ReleaseValues& values, ReleaseProofState& state) {
    if (installRoot.state() == nullptr || !usable(installRoot.state()->handle)) fail("install_root");
    // Filled step by step in place of the caller's state, so a throw part way leaves that state as
    // it was.
    ReleaseProofState next;
    next.installRoot = installRoot;

    next.receiptFile = Directory::openFile(installRoot, u"steam\\proof\\full.jws", kReceiptFileLimit,
                                           privileged_input::kReadAccess);
    next.packageFile = Directory::openFile(installRoot, u"steam\\proof\\app.zip", kPackageFileLimit,
                                           privileged_input::kReadAccess);
    if (!isOpen(next.receiptFile) || !isOpen(next.packageFile)) fail("proof_files_missing");
    // Positioned at its start and read whole: the size recorded at opening.
    std::vector<std::uint8_t> receiptBytes;
    if (!privileged_input::readBounded(next.receiptFile, receiptBytes)) fail("proof_files_missing");
    const std::string receiptText(receiptBytes.begin(), receiptBytes.end());

    const std::uint64_t now = presentSeconds();
    std::string reason;
    VerifiedReceipt receipt;
    // Caught here as well as in verifyReleaseProof, so callers of this throwing form also see one
    // word: a JSON parse error, whose message has spaces, arrives as "proof_invalid".
    if (!runProofStep(reason, [&] { verifyReceipt(receiptText, values, now, receipt); }))
        throw std::runtime_error(reason);

    // The stream reads a duplicate of the package's handle, so closing it leaves the state's own open.
    std::unique_ptr<std::FILE, StreamCloser> stream(next.packageFile.openReadStream());
    if (!stream) fail("package_stream");

    PackageProof proof;
    if (!runProofStep(reason, [&] {
            bindAppPackage(stream.get(), receipt, next.packageFile.state()->size, compiledDeliveryValues(), proof);
        }))
        throw std::runtime_error(reason);
    next.verified = proof.verified;
    next.receipt = std::move(proof.receipt);
    next.bindings = std::move(proof.bindings);
    state = std::move(next);
}

bool verifyReleaseProof(const Directory& installRoot, ReleaseProofState& state, std::string& reason) {
    // Drops an earlier proof before the new attempt, so a failure cannot leave old bindings
    // behind.
    state = ReleaseProofState();
    return runProofStep(reason, [&] { verifyReleaseProofFiles(installRoot, state); });
}

bool verifyExecutableBinding(const ReleaseProofState& state, ExecutableRole role, VerifiedExecutable& executable,
                             std::string& reason) {
    executable.image.close();
    executable.shellPath.clear();
    return runProofStep(reason, [&] { bindExecutableImage(state, role, executable); });
}

}  // namespace kova::native_release
