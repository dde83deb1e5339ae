/*
 * Returns the signer macro from signing_pins.h through an ordinary function.
 */
#include "updater/tests/frame/release_signer_pin.h"

#include "signing_pins.h"

namespace kova::updater {

const char* releaseSignerPin() { return KOVA_PIN_RELEASE_SIGNER; }

}  // namespace kova::updater
