// The allow list of the update helper's signer certificate digests: the build's release signer
// pin and an empty slot. The pin differs in every test build (its keys are made with it): only
// allowed_signers.cpp includes it, so that the update work compiles to the same objects in a
// clone in another folder.
#pragma once

namespace kova::update_work {

extern const char* const kAllowedSigners[2];

}  // namespace kova::update_work
