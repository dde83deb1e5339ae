// Any link document: a token taken is 43 URL-safe Base64 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/bridge/native_support/streamdeck_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto token = streamDeckTokenOf(std::string(reinterpret_cast<const char*>(data), size));
    // No token is a fine outcome for any input; the rules bind only a token that was returned.
    if (token && (token->length() != 43 || token->containsAnyOf("+/=") || !token->containsOnly(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))) {
        std::abort();
    }
    return 0;
}
