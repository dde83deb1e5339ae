// The "KOIS" layout and the check of one generation, over any byte source, so that the
// file reader and the fuzz target run the same checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process/hosted_state/hosted_state_limits.h"
#include "kova/platform/base.h"

namespace kova {

inline constexpr std::uint32_t kStateVersion = 2;
inline constexpr std::size_t kStateHeaderBytes = 24;
inline constexpr std::size_t kStateChecksumBytes = 8;

class StateByteSource {
public:
    virtual ~StateByteSource() = default;
    // Exactly `count` bytes or false with the Win32 error (ERROR_HANDLE_EOF for an early end).
    virtual bool readExact(void* buffer, std::uint64_t count, platform::DWORD& error) = 0;
    virtual bool size(std::uint64_t& bytes) = 0;
};

struct StateFileHeader {
    std::uint32_t version = 0;
    std::uint64_t identityBytes = 0;
    std::uint64_t pathBytes = 0;
    std::uint64_t chunkBytes = 0;
    std::uint64_t checksum = 0;  // version 2 only
};

// Reads the header (and the checksum of version 2) and checks magic, version, the length
// limits and that the source's size is exactly what the header adds up to.
bool readStateHeader(StateByteSource& source, StateFileHeader& header, std::string* error, StateReadKind& kind);

// Checks one generation and hands out its chunk; on failure the chunk is empty, `kind`
// and `error` say why. The source is read from its start.
bool parseHostedStateSource(StateByteSource& source, std::string_view expectedIdentity,
                            std::string_view expectedPluginPath, std::vector<std::uint8_t>& chunk,
                            std::string* error, StateReadKind& kind);

std::uint64_t hostedStateChecksum(std::string_view identity, std::string_view pluginPath, std::string_view chunk);

// The 32 header bytes of a version-2 file for these contents.
std::string encodeHostedStateHeader(std::string_view identity, std::string_view pluginPath, std::string_view chunk);

class MemoryStateSource final : public StateByteSource {
public:
    explicit MemoryStateSource(std::string_view bytes) : bytes_(bytes) {}
    bool readExact(void* buffer, std::uint64_t count, platform::DWORD& error) override;
    bool size(std::uint64_t& bytes) override;

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

}  // namespace kova
