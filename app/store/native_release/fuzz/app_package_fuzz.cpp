// Packages mutated from a valid one, bound to a receipt that names their own digest, so that
// every mutation reaches the zip rules, the extraction and the delivery list. Never a crash or
// a leak, every refusal a failure word or the JSON library's parse error, and an accepted
// package's bindings within the member limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/store/native_release/package_binding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::native_release;
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    VerifiedReceipt receipt;
    receipt.verified = true;
    receipt.payload = {{"release", {{"app_version", "0.1.9"}}}};
    receipt.appPackageSha256 = hexLower(detail::sha256(bytes));
    receipt.appPackageBytes = size;
    // The delivery list of the corpus package names these.
    const DeliveryValues delivery{"1.62", "3c1d5e7f9a0b2c4d6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d"};
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
    if (stream == nullptr) return 0;
    PackageProof out;
    try {
        bindAppPackage(stream, receipt, size, delivery, out);
        if (!out.verified) std::abort();
        for (const ImageBinding& binding : out.bindings) {
            if (binding.sha256.size() != 64 || binding.bytes == 0 || binding.bytes > 536870912u) std::abort();
        }
    } catch (const nlohmann::json::exception&) {
        if (out.verified) std::abort();
    } catch (const std::runtime_error&) {
        if (out.verified) std::abort();
    }
    std::fclose(stream);
    return 0;
}
