// The probe result file: the classes a probe child found in one plug-in module, carried
// back to the engine that started it. Both ends are the same program, so the reader accepts
// exactly what the writer produces and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

// What the probe child concluded about the module.
enum class ProbeStatus : std::uint32_t {
    ClassesFound = 0,
    NoClasses = 1,
    HostUnavailable = 2,
    DescribeFailed = 3,
};

// One plug-in class of a module.
struct ProbeDescriptor {
    std::string classUid;  // 1..1024 bytes
    std::string name;      // 0..4096 bytes each
    std::string vendor;
    std::string category;  // empty for CLAP classes
    bool isInstrument = false;

    bool operator==(const ProbeDescriptor&) const = default;
};

inline constexpr std::size_t kProbeResultHeaderSize = 32;
inline constexpr std::size_t kProbeResultMaxFileSize = 1048576;
inline constexpr std::size_t kProbeResultMaxClasses = 256;

// Strict UTF-8 without any ASCII control character.
bool validateUtf8(const std::string& text);
bool validateProbeDescriptor(const ProbeDescriptor& descriptor);
void appendU32LE(std::vector<std::uint8_t>& out, std::uint32_t value);

// Builds the whole file image; false (output cleared or partial) when the classes break a rule.
bool encodeProbeResult(std::uint32_t status, const std::vector<ProbeDescriptor>& classes,
                       std::vector<std::uint8_t>& out);
// Validates an image. `status` is set once the header checks out, even if a record then fails.
bool decodeProbeResult(const std::vector<std::uint8_t>& image, std::uint32_t& status,
                       std::vector<ProbeDescriptor>& classes);

}  // namespace kova
