// Which cables the user wants kept as the Windows default playback and recording
// devices: a 32-byte checked record in "default_endpoint_policy.bin", with the previous
// valid content kept as ".bak" so that a torn or damaged file falls back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova::default_endpoint {

// Each cable is -1 (none) or 0..9.
struct DefaultEndpointPolicy {
    std::int32_t renderCable = -1;
    std::int32_t captureCable = -1;
};

constexpr std::size_t kPolicyFileBytes = 32;
constexpr std::size_t kPolicyChecksummedBytes = 24;

enum class PolicyReadStatus : std::uint32_t {
    Ok = 0,
    Missing = 1,  // the file or its folder does not exist
    Invalid = 2,  // content unusable
    IoError = 3,  // could not be opened, inspected, read or closed
};

// "%LOCALAPPDATA%\KOVA\default_endpoint_policy.bin" (the folder is created); empty when
// LOCALAPPDATA cannot be read or the folder cannot be made.
std::u16string defaultPolicyFilePath();

// FNV-1a 64 (standard offset basis) over the first 24 bytes of a record.
std::uint64_t policyChecksum(const std::uint8_t* bytes);
void encodePolicy(const DefaultEndpointPolicy& policy, std::uint8_t (&bytes)[kPolicyFileBytes]);
// `policy` is written only on success; `error` (optional) says why not.
bool decodePolicy(const std::uint8_t* bytes, std::size_t length, DefaultEndpointPolicy& policy, std::string* error);
bool validatePolicyCables(const DefaultEndpointPolicy& policy, std::string* error);

PolicyReadStatus readPolicyFile(const std::u16string& path, std::uint8_t (&buffer)[kPolicyFileBytes],
                                DefaultEndpointPolicy& policy, std::string* error);
// The newest valid generation (the file, else its ".bak"); `policy` is written only
// when the result is Ok.
PolicyReadStatus loadPolicyGenerations(const std::u16string& path, DefaultEndpointPolicy& policy,
                                       std::string* error);
// Keeps a valid current file as ".bak", then replaces the file atomically.
bool writePolicyFile(const std::u16string& path, const DefaultEndpointPolicy& policy, std::string* error);

}  // namespace kova::default_endpoint
