/*
 * Hands out the sink paths compiled in as macros, null where ALSA's is undefined.
 */
#include "sim/audio_service/sink_paths.h"

namespace kova::sim::audio {

const char* cableSinkPath() { return KOVA_CABLE_SINK_PATH; }

const char* alsaSinkPath() {
#ifdef KOVA_ALSA_SINK_PATH
    return KOVA_ALSA_SINK_PATH;
#else
    return nullptr;
#endif
}

}  // namespace kova::sim::audio
