/*
 * Fills a 64-bit value from BCryptGenRandom, where status zero means success; after false the
 * value must not be used.
 */
#include "updater/recovery/random_draw.h"

#include "kova/platform/security/crypto.h"

namespace kova::updater {

namespace p = kova::platform;

bool drawRandom64(std::uint64_t& value) {
    return p::BCryptGenRandom(nullptr, reinterpret_cast<p::BYTE*>(&value), sizeof value, p::BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace kova::updater
