// The application package of the release proof: its bytes bound to the signed receipt, the
// package rules on every member, hashed extraction of the few members that are read, and the
// delivery file list inside it. The result is the expected size and digest of each of the
// four executables the installation must hold.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <zip.h>

#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/receipt.h"

namespace kova::native_release {

struct ImageBinding {
    std::string sha256;
    std::uint64_t bytes = 0;
};

// Indexed by role: 0 the application, 1 the user-level setup helper, 2 the store setup
// program, 3 the WebView2 setup.
using ImageBindings = std::array<ImageBinding, 4>;

// What the delivery list must name; the build's settings unless a test says otherwise.
struct DeliveryValues {
    std::string sdkVersion;
    std::string sdkClosureSha256;
};
DeliveryValues compiledDeliveryValues();

struct PackageProof {
    bool verified = false;
    VerifiedReceipt receipt;
    ImageBindings bindings;
};

struct MemberSink {
    detail::HashObject* hash = nullptr;
    std::uint64_t written = 0;
    std::string* text = nullptr;
    std::uint64_t limit = 0;
};

// The extraction callback: `count`, or 0 to stop. Never throws.
std::uint64_t memberSinkWrite(MemberSink& sink, std::uint64_t offset, const void* bytes, std::uint64_t count);

// Throws a failure word; `out` is written only when everything has passed. The stream stays
// the caller's.
void bindAppPackage(std::FILE* stream, const VerifiedReceipt& receipt, std::uint64_t packageSize,
                    const DeliveryValues& delivery, PackageProof& out);

// Over an archive opened from the package and the stream's central directory entries.
ImageBindings readDeliveryList(zip_t* archive, std::FILE* stream, std::uint64_t packageSize,
                               const VerifiedReceipt& receipt, const DeliveryValues& delivery);

namespace detail {
// Counts member extractions begun, so that a test can see a refused package inflated nothing.
int memberExtractionsForTesting();
}  // namespace detail

}  // namespace kova::native_release
