// Settings of the update helper that the installer fixes when it is built.
#pragma once

namespace kova::updater {

// The installer's product identifier: the name of the uninstall key of the installation.
inline constexpr char16_t kUninstallKeyName[] = u"{4B4F5641-5550-4441-5445-520000000001}_is1";

// The pinned signer certificates are in updater/signer_pins.h.

}  // namespace kova::updater
