// The driver's side of a cable's shared block: the header laid out as the driver ABI
// fixes it (byte offsets, not the engine's structure), field access with interlocked
// operations, and the ring sample codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::sim {

constexpr std::uint32_t kCables = 10;
constexpr std::uint32_t kHeaderBytes = 232;
constexpr std::uint32_t kMagic = 0x4B4F5641;
constexpr std::uint32_t kAbi = 3;

enum class Owner { Driver, Engine, Nobody };

struct HeaderField {
    const char* name;
    std::uint32_t offset;
    std::uint32_t width;  // 4 or 8
    Owner owner;
    bool isSigned;
};

// Every named field of the header, in layout order.
const HeaderField* headerFields(std::size_t& count);
const HeaderField* findHeaderField(std::string_view name);

namespace off {
constexpr std::uint32_t magic = 0x00, abiVersion = 0x04, cable = 0x08, format = 0x0C, sampleRate = 0x10,
                        channels = 0x14, renderRingOffset = 0x1C, renderRingSize = 0x20, captureRingOffset = 0x24,
                        captureRingSize = 0x28, renderActive = 0x2C, captureActive = 0x30, renderWritePos = 0x38,
                        renderReadPos = 0x40, renderGeneration = 0x58, renderAckGeneration = 0x5C,
                        captureWritePos = 0x78, captureReadPos = 0x80, captureGeneration = 0x98,
                        captureAckGeneration = 0x9C, renderOverruns = 0xB8, captureOverflows = 0xC0,
                        reservedC8 = 0xC8, renderFormatOverride = 0xD0, renderRateOverride = 0xD4,
                        renderChannelsOverride = 0xD8, captureFormatOverride = 0xDC, captureRateOverride = 0xE0,
                        captureChannelsOverride = 0xE4;
}  // namespace off

// Interlocked reads and writes of header fields (offsets above).
std::uint64_t loadField(const std::uint8_t* block, const HeaderField& field);
std::uint32_t load32(const std::uint8_t* block, std::uint32_t offset);
std::int64_t load64(const std::uint8_t* block, std::uint32_t offset);
void store32(std::uint8_t* block, std::uint32_t offset, std::uint32_t value);
void store64(std::uint8_t* block, std::uint32_t offset, std::int64_t value);
void storeField(std::uint8_t* block, const HeaderField& field, std::uint64_t value);

// What the driver's teardown of a section leaves for every process still mapping it: the
// header's identity cleared first (the magic, so that a reader's check fails before anything
// else changes), then every other field, then the backing's pages discarded, so that each
// view of `memfd` reads zeros from then on. `bytes` is the block's size.
void tearDownBlock(std::uint8_t* block, std::size_t bytes, int memfd);

struct SideFormat {
    std::uint32_t format = 0;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t sampleBytes() const;
    std::uint32_t frameBytes() const { return sampleBytes() * channels; }
    bool usable() const { return channels >= 1 && channels <= 16 && sampleBytes() != 0; }
};

SideFormat renderFormatOf(const std::uint8_t* block);
SideFormat captureFormatOf(const std::uint8_t* block);

// Ring codec of the driver (what a Windows audio stack would hand the applications).
void encodeSamples(const float* in, std::size_t samples, std::uint32_t format, std::uint8_t* out);
void decodeSamples(const std::uint8_t* in, std::size_t samples, std::uint32_t format, float* out);

// Ring-position copies (the byte at position p is at offset p % size).
void ringWrite(std::uint8_t* ring, std::uint32_t size, std::int64_t position, const std::uint8_t* src, std::size_t bytes);
void ringRead(const std::uint8_t* ring, std::uint32_t size, std::int64_t position, std::uint8_t* dst, std::size_t bytes);

}  // namespace kova::sim
