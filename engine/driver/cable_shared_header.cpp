/*
 * Works out which format a cable's render or capture ring carries at the moment of the call. Both
 * functions read the shared header through SharedFields and return a local copy, so later header
 * changes do not reach it. A null header yields zero channels, which usable() rejects.
 */
#include "engine/driver/cable_shared_header.h"

#include "engine/driver/shared_fields.h"

namespace kova {

RingFormat effectiveRenderFormat(const CableSharedHeader* header) {
    RingFormat f;
    if (!header) return f;
    const std::uint32_t overrideChannels = SharedFields::load(header->renderChannelsOverride);
    // The channel count alone decides: with 0 here, the override's format and rate are ignored
    // even if set.
    if (overrideChannels != 0) {
        f.format = SharedFields::load(header->renderFormatOverride);
        f.sampleRate = SharedFields::load(header->renderRateOverride);
        f.channels = overrideChannels;
    } else {
        f.format = SharedFields::load(header->format);
        f.sampleRate = SharedFields::load(header->sampleRate);
        f.channels = SharedFields::load(header->channels);
    }
    return f;
}

RingFormat effectiveCaptureFormat(const CableSharedHeader* header) {
    RingFormat f;
    if (!header) return f;
    const std::uint32_t overrideChannels = SharedFields::load(header->captureChannelsOverride);
    // Capture has its own override, so the two sides of one cable can differ.
    if (overrideChannels != 0) {
        f.format = SharedFields::load(header->captureFormatOverride);
        f.sampleRate = SharedFields::load(header->captureRateOverride);
        f.channels = overrideChannels;
    } else {
        f.format = SharedFields::load(header->format);
        f.sampleRate = SharedFields::load(header->sampleRate);
        f.channels = SharedFields::load(header->channels);
    }
    return f;
}

}  // namespace kova
