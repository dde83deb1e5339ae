/*
 * Defines the signer list, its first entry taken from signing_pins.h.
 */
#include "app/services/update_work/allowed_signers.h"

#include "signing_pins.h"

namespace kova::update_work {

const char* const kAllowedSigners[2] = {KOVA_PIN_RELEASE_SIGNER, ""};

}  // namespace kova::update_work
