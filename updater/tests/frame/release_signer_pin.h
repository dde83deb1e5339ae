// The build's pinned release signer, as signing_pins.h has it. Only release_signer_pin.cpp
// includes the generated pins, so that the test files compile to the same objects in a clone
// in another folder.
#pragma once

namespace kova::updater {

const char* releaseSignerPin();

}  // namespace kova::updater
