// Settings of the update helper that the installer fixes when it is built.
#pragma once

namespace kova::updater {

// The installer's product identifier: the name of the uninstall key of the installation.
inline constexpr char16_t kUninstallKeyName[] = u"{4B4F5641-5550-4441-5445-520000000001}_is1";

// The digest of the release authority's pinned signer certificate (SHA-256 of the DER form,
// lower-case hexadecimal); the authority's host is the build's (kova/build_settings.h).
inline constexpr char16_t kReleaseSignerCertSha256[] = u"5d1b6e0f3a2c4b7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5";

}  // namespace kova::updater
