// Where the stand-in installer puts the installation, and the uninstall entry it registers.
#pragma once

namespace kova::sim::installer {

inline constexpr char kInstall[] = "C:\\Program Files\\KOVA";
inline constexpr char16_t kUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{4B4F5641-5550-4441-5445-520000000001}_is1";

}  // namespace kova::sim::installer
