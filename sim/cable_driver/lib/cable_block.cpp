/*
 * Reads and writes the memory block that the driver and the engine share for a cable: header
 * fields at fixed offsets, sample formats and ring bytes. Access by field goes through one table,
 * whose width picks the 4-byte or the 8-byte interlocked helper. The format lookups tell from the
 * header how each direction's samples are laid out, and encodeSamples and decodeSamples convert
 * between such a layout and float. ringWrite and ringRead copy bytes at a position they reduce
 * modulo the ring size. They leave the header's position fields alone, so the caller has to
 * publish its progress.
 */
#include "sim/cable_driver/lib/cable_block.h"

#include <fcntl.h>

#include <cmath>
#include <cstring>

#include "kova/platform/interlocked.h"

namespace kova::sim {

namespace {

// One row per field: name, offset, width in bytes, owning side, and a flag that is true only for
// the ring positions. The read and write positions of a ring have opposite owners. tearDownBlock
// clears the fields by walking this table, so a new header field needs a row here.
const HeaderField kFields[] = {
    {"magic", off::magic, 4, Owner::Driver, false},
    {"abiVersion", off::abiVersion, 4, Owner::Driver, false},
    {"cable", off::cable, 4, Owner::Driver, false},
    {"format", off::format, 4, Owner::Driver, false},
    {"sampleRate", off::sampleRate, 4, Owner::Driver, false},
    {"channels", off::channels, 4, Owner::Driver, false},
    {"renderRingOffset", off::renderRingOffset, 4, Owner::Driver, false},
    {"renderRingSize", off::renderRingSize, 4, Owner::Driver, false},
    {"captureRingOffset", off::captureRingOffset, 4, Owner::Driver, false},
    {"captureRingSize", off::captureRingSize, 4, Owner::Driver, false},
    {"renderActive", off::renderActive, 4, Owner::Driver, false},
    {"captureActive", off::captureActive, 4, Owner::Driver, false},
    {"renderWritePos", off::renderWritePos, 8, Owner::Driver, true},
    {"renderReadPos", off::renderReadPos, 8, Owner::Engine, true},
    {"renderGeneration", off::renderGeneration, 4, Owner::Driver, false},
    {"renderAckGeneration", off::renderAckGeneration, 4, Owner::Engine, false},
    {"captureWritePos", off::captureWritePos, 8, Owner::Engine, true},
    {"captureReadPos", off::captureReadPos, 8, Owner::Driver, true},
    {"captureGeneration", off::captureGeneration, 4, Owner::Driver, false},
    {"captureAckGeneration", off::captureAckGeneration, 4, Owner::Engine, false},
    {"renderOverruns", off::renderOverruns, 8, Owner::Engine, false},
    {"captureOverflows", off::captureOverflows, 8, Owner::Engine, false},
    {"reservedC8", off::reservedC8, 8, Owner::Engine, false},
    {"renderFormatOverride", off::renderFormatOverride, 4, Owner::Driver, false},
    {"renderRateOverride", off::renderRateOverride, 4, Owner::Driver, false},
    {"renderChannelsOverride", off::renderChannelsOverride, 4, Owner::Driver, false},
    {"captureFormatOverride", off::captureFormatOverride, 4, Owner::Driver, false},
    {"captureRateOverride", off::captureRateOverride, 4, Owner::Driver, false},
    {"captureChannelsOverride", off::captureChannelsOverride, 4, Owner::Driver, false},
};

volatile platform::LONG* p32(std::uint8_t* block, std::uint32_t offset) {
    return reinterpret_cast<volatile platform::LONG*>(block + offset);
}
volatile platform::LONG64* p64(std::uint8_t* block, std::uint32_t offset) {
    return reinterpret_cast<volatile platform::LONG64*>(block + offset);
}

// NaN and infinities become silence, since lrint has no usable result for them. The result is a
// double so that the product with 8388607 is exact before it is rounded.
double clamp(float x) {
    if (!std::isfinite(x)) return 0.0;
    return x > 1.0f ? 1.0 : (x < -1.0f ? -1.0 : static_cast<double>(x));
}

}  // namespace

const HeaderField* headerFields(std::size_t& count) {
    count = sizeof kFields / sizeof kFields[0];
    return kFields;
}

// Returns nullptr for an unknown name, otherwise a pointer into the static table.
const HeaderField* findHeaderField(std::string_view name) {
    for (const HeaderField& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

std::uint32_t load32(const std::uint8_t* block, std::uint32_t offset) {
    return static_cast<std::uint32_t>(
        platform::InterlockedRead(reinterpret_cast<const volatile platform::LONG*>(block + offset)));
}
std::int64_t load64(const std::uint8_t* block, std::uint32_t offset) {
    return platform::InterlockedRead64(reinterpret_cast<const volatile platform::LONG64*>(block + offset));
}
void store32(std::uint8_t* block, std::uint32_t offset, std::uint32_t value) {
    platform::InterlockedExchange(p32(block, offset), static_cast<platform::LONG>(value));
}
void store64(std::uint8_t* block, std::uint32_t offset, std::int64_t value) {
    platform::InterlockedExchange64(p64(block, offset), value);
}

std::uint64_t loadField(const std::uint8_t* block, const HeaderField& field) {
    return field.width == 8 ? static_cast<std::uint64_t>(load64(block, field.offset)) : load32(block, field.offset);
}

void storeField(std::uint8_t* block, const HeaderField& field, std::uint64_t value) {
    if (field.width == 8) {
        store64(block, field.offset, static_cast<std::int64_t>(value));
    } else {
        // A 4-byte field keeps the low 32 bits: 0x100000005 is stored as 5.
        store32(block, field.offset, static_cast<std::uint32_t>(value));
    }
}

void tearDownBlock(std::uint8_t* block, std::size_t bytes, int memfd) {
    if (block && bytes >= kHeaderBytes) {
        // magic is cleared first, so that a side with the block still mapped can see it is void
        // before the other fields change.
        store32(block, off::magic, 0);
        for (const HeaderField& field : kFields) storeField(block, field, 0);
    }
    // Punching the hole zeroes the rings as well and gives the memory back. KEEP_SIZE leaves the
    // file length, so existing mappings stay usable and read zeros.
    if (memfd >= 0 && bytes > 0) {
        ::fallocate(memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    }
}

std::uint32_t SideFormat::sampleBytes() const {
    switch (format) {
        case 0: return 2;
        case 1: return 4;
        case 2: return 3;
        case 3: return 4;
        // 0 means an unknown format, so check it before dividing by it.
        default: return 0;
    }
}

SideFormat renderFormatOf(const std::uint8_t* block) {
    const std::uint32_t overrideChannels = load32(block, off::renderChannelsOverride);
    // The channel count alone decides whether the override holds. With 0 the other two override
    // fields are ignored; otherwise all three values come from the override, never a mix.
    if (overrideChannels != 0) {
        return {load32(block, off::renderFormatOverride), load32(block, off::renderRateOverride), overrideChannels};
    }
    return {load32(block, off::format), load32(block, off::sampleRate), load32(block, off::channels)};
}

SideFormat captureFormatOf(const std::uint8_t* block) {
    const std::uint32_t overrideChannels = load32(block, off::captureChannelsOverride);
    if (overrideChannels != 0) {
        return {load32(block, off::captureFormatOverride), load32(block, off::captureRateOverride), overrideChannels};
    }
    return {load32(block, off::format), load32(block, off::sampleRate), load32(block, off::channels)};
}

void encodeSamples(const float* in, std::size_t samples, std::uint32_t format, std::uint8_t* out) {
    for (std::size_t i = 0; i < samples; ++i) {
        const double x = clamp(in[i]);
        switch (format) {
            case 0: {
                // Scaling by 32767 keeps full scale inside int16: 1.0 gives 32767 and -1.0 gives
                // -32767.
                const auto v = static_cast<std::int16_t>(std::lrint(x * 32767.0));
                std::memcpy(out + i * 2, &v, 2);
                break;
            }
            case 1: {
                // The 24-bit value sits in the upper part of a 32-bit word: 1.0 gives 8388607,
                // stored as 0x7FFFFF00. The shift is done on an unsigned value so that negative
                // samples are well defined.
                const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrint(x * 8388607.0))) << 8;
                std::memcpy(out + i * 4, &v, 4);
                break;
            }
            case 2: {
                const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrint(x * 8388607.0)));
                // Low byte first: 0x7FFFFF is written as FF FF 7F.
                out[i * 3] = static_cast<std::uint8_t>(v);
                out[i * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
                out[i * 3 + 2] = static_cast<std::uint8_t>(v >> 16);
                break;
            }
            case 3: {
                const auto v = static_cast<float>(x);
                std::memcpy(out + i * 4, &v, 4);
                break;
            }
            default: break;
        }
    }
}

void decodeSamples(const std::uint8_t* in, std::size_t samples, std::uint32_t format, float* out) {
    for (std::size_t i = 0; i < samples; ++i) {
        switch (format) {
            case 0: {
                std::int16_t v;
                std::memcpy(&v, in + i * 2, 2);
                out[i] = static_cast<float>(v) / 32768.0f;
                break;
            }
            case 1: {
                std::int32_t v;
                std::memcpy(&v, in + i * 4, 4);
                out[i] = static_cast<float>(v >> 8) / 8388608.0f;
                break;
            }
            case 2: {
                const std::uint32_t u = in[i * 3] | (static_cast<std::uint32_t>(in[i * 3 + 1]) << 8) |
                                        (static_cast<std::uint32_t>(in[i * 3 + 2]) << 16);
                // Moving the 24 bits to the top and back down extends the sign: FF FF FF becomes
                // 0xFFFFFF00, which shifts down to -1.
                out[i] = static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) / 8388608.0f;
                break;
            }
            case 3: {
                float v;
                std::memcpy(&v, in + i * 4, 4);
                // Finite values beyond 1.0 pass unchanged; only encodeSamples limits the range.
                out[i] = std::isfinite(v) ? v : 0.0f;
                break;
            }
            // An unknown format decodes to silence, whereas encodeSamples leaves its output
            // untouched.
            default: out[i] = 0.0f;
        }
    }
}

void ringWrite(std::uint8_t* ring, std::uint32_t size, std::int64_t position, const std::uint8_t* src,
               std::size_t bytes) {
    // size must not be 0. With size 8, position 14 and 5 bytes the offset is 6: two bytes go to
    // the end and three to the start. Data longer than the ring goes round again and overwrites
    // its own beginning.
    std::size_t offset = static_cast<std::size_t>(static_cast<std::uint64_t>(position) % size);
    while (bytes > 0) {
        const std::size_t n = std::min<std::size_t>(bytes, size - offset);
        std::memcpy(ring + offset, src, n);
        src += n;
        bytes -= n;
        offset = 0;
    }
}

void ringRead(const std::uint8_t* ring, std::uint32_t size, std::int64_t position, std::uint8_t* dst,
              std::size_t bytes) {
    std::size_t offset = static_cast<std::size_t>(static_cast<std::uint64_t>(position) % size);
    while (bytes > 0) {
        // Splits at the end of the ring as ringWrite does. Whether enough bytes have been written
        // is for the caller to check.
        const std::size_t n = std::min<std::size_t>(bytes, size - offset);
        std::memcpy(dst, ring + offset, n);
        dst += n;
        bytes -= n;
        offset = 0;
    }
}

}  // namespace kova::sim
