// The header at the start of each cable's shared block. The driver and the engine
// share it; every integer field that either side changes while the other runs is
// accessed with interlocked full-barrier operations (shared_fields.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

constexpr std::uint32_t kCableCount = 10;
constexpr std::uint32_t kCableMagic = 0x4B4F5641;
constexpr std::uint32_t kCableAbiVersion = 3;
constexpr std::uint32_t kCableHeaderBytes = 232;
constexpr std::uint32_t kMaxRingChannels = 16;

// Sample format codes of the rings.
constexpr std::uint32_t kFormatPcm16 = 0;
constexpr std::uint32_t kFormatPcm24In32 = 1;
constexpr std::uint32_t kFormatPcm24Packed = 2;
constexpr std::uint32_t kFormatFloat32 = 3;

struct CableSharedHeader {
    std::uint32_t magic;
    std::uint32_t abiVersion;
    std::uint32_t cable;
    std::uint32_t format;
    std::uint32_t sampleRate;
    std::uint32_t channels;
    std::uint32_t reserved18;
    std::uint32_t renderRingOffset;
    std::uint32_t renderRingSize;
    std::uint32_t captureRingOffset;
    std::uint32_t captureRingSize;
    std::uint32_t renderActive;
    std::uint32_t captureActive;
    std::uint32_t reserved34;
    std::int64_t renderWritePos;
    std::int64_t renderReadPos;
    std::uint8_t reserved48[16];
    std::uint32_t renderGeneration;
    std::uint32_t renderAckGeneration;
    std::uint8_t reserved60[24];
    std::int64_t captureWritePos;
    std::int64_t captureReadPos;
    std::uint8_t reserved88[16];
    std::uint32_t captureGeneration;
    std::uint32_t captureAckGeneration;
    std::uint8_t reservedA0[24];
    std::uint64_t renderOverruns;
    std::uint64_t captureOverflows;
    std::uint64_t reservedC8;
    std::uint32_t renderFormatOverride;
    std::uint32_t renderRateOverride;
    std::uint32_t renderChannelsOverride;
    std::uint32_t captureFormatOverride;
    std::uint32_t captureRateOverride;
    std::uint32_t captureChannelsOverride;
};

static_assert(sizeof(CableSharedHeader) == kCableHeaderBytes);
static_assert(offsetof(CableSharedHeader, renderRingOffset) == 0x1C);
static_assert(offsetof(CableSharedHeader, renderActive) == 0x2C);
static_assert(offsetof(CableSharedHeader, renderWritePos) == 0x38);
static_assert(offsetof(CableSharedHeader, renderReadPos) == 0x40);
static_assert(offsetof(CableSharedHeader, renderGeneration) == 0x58);
static_assert(offsetof(CableSharedHeader, renderAckGeneration) == 0x5C);
static_assert(offsetof(CableSharedHeader, captureWritePos) == 0x78);
static_assert(offsetof(CableSharedHeader, captureReadPos) == 0x80);
static_assert(offsetof(CableSharedHeader, captureGeneration) == 0x98);
static_assert(offsetof(CableSharedHeader, captureAckGeneration) == 0x9C);
static_assert(offsetof(CableSharedHeader, renderOverruns) == 0xB8);
static_assert(offsetof(CableSharedHeader, captureOverflows) == 0xC0);
static_assert(offsetof(CableSharedHeader, reservedC8) == 0xC8);
static_assert(offsetof(CableSharedHeader, renderFormatOverride) == 0xD0);
static_assert(offsetof(CableSharedHeader, captureChannelsOverride) == 0xE4);

// Bytes per sample of a format code; 0 for an unknown code.
constexpr std::uint32_t ringBytesPerSample(std::uint32_t format) {
    switch (format) {
        case kFormatPcm16: return 2;
        case kFormatPcm24In32: return 4;
        case kFormatPcm24Packed: return 3;
        case kFormatFloat32: return 4;
        default: return 0;
    }
}

// The format a ring side carries now: its override triple when the override channel
// count is non-zero, else the base fields.
struct RingFormat {
    std::uint32_t format = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;

    // A side with 0 or more than 16 channels, or an unknown code, carries no audio.
    bool usable() const { return channels >= 1 && channels <= kMaxRingChannels && ringBytesPerSample(format) != 0; }
    std::uint32_t frameBytes() const { return ringBytesPerSample(format) * channels; }
};

RingFormat effectiveRenderFormat(const CableSharedHeader* header);
RingFormat effectiveCaptureFormat(const CableSharedHeader* header);

}  // namespace kova
