/*
 * Turns a kind number into a newly built backend, which the caller then owns and initializes
 * itself.
 */
#include "engine/voice/vc_backend_factory.h"

#include "engine/voice/pitch/pitch_shift_backend.h"
#include "engine/voice/conversion/rvc_backend.h"
#include "engine/voice/zero_shot_vc_backend.h"

namespace kova {

std::unique_ptr<VCBackend> makeVcBackend(std::int32_t kind) {
    switch (static_cast<VCBackendKind>(kind)) {
        case VCBackendKind::Rvc: return makeRvcBackend();
        case VCBackendKind::ZeroShot: return std::make_unique<ZeroShotVcBackend>();
        // PitchShift (0) has no case of its own and lands here, as does an unlisted kind such as
        // 7, which the enum's int32 base can hold.
        default: return std::make_unique<PitchShiftBackend>();
    }
}

}  // namespace kova
