/*
 * Stands in for a voice-conversion backend: the setup calls log what they were given and return
 * true without keeping it, and `process` copies input to output. No call depends on an earlier
 * one.
 */
#include "engine/voice/zero_shot_vc_backend.h"

#include <cstdio>
#include <cstring>

#include "engine/process/engine_log.h"

namespace kova {

bool ZeroShotVcBackend::initialize(const char* voiceModelPath) {
    (void)voiceModelPath;
    logToStream(stderr,
                "[ZeroShotVcBackend] scaffold stub \xE2\x80\x94 passthrough mode (real pipeline lands after student + "
                "vocoder training completes)\n");
    return true;
}

bool ZeroShotVcBackend::loadVoiceModel(const char* path) {
    // A null or empty path is accepted too, just without a log line.
    if (path != nullptr && path[0] != '\0')
        logToStream(stderr, "[ZeroShotVcBackend] loadVoiceModel('%s') \xE2\x80\x94 accepted, pool loader not yet implemented\n",
                    path);
    return true;
}

bool ZeroShotVcBackend::loadReferenceAudio(const float* samples, std::uint32_t frames, std::uint32_t sampleRate) {
    (void)samples;
    logToStream(stderr,
                "[ZeroShotVcBackend] loadReferenceAudio(%u frames @ %u Hz) \xE2\x80\x94 accepted, enrolment not yet "
                "implemented\n",
                frames, sampleRate);
    return true;
}

std::uint32_t ZeroShotVcBackend::process(const float* in, float* out, std::uint32_t frames) {
    if (in == nullptr || out == nullptr || frames == 0) return 0;
    // In-place calls need no copy, and memmove also allows buffers that partly overlap.
    if (in != out) std::memmove(out, in, sizeof(float) * frames);
    return frames;
}

}  // namespace kova
