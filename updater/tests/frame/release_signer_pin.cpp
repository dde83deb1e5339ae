#include "updater/tests/frame/release_signer_pin.h"

#include "signing_pins.h"

namespace kova::updater {

std::string releaseSignerPin() { return KOVA_PIN_RELEASE_SIGNER; }

}  // namespace kova::updater
