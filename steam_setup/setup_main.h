// The store setup's entry: one command per process, "install <INSTALLDIR> <driverBuild>" or
// "uninstall".
#pragma once

#include <cstdint>
#include <string>

namespace kova::steam_setup {

int main(int argc, const char16_t* const* argv);

// The two flows.
std::int32_t installSteamDriver(const std::u16string& installDir, const std::u16string& driverBuild);
std::int32_t uninstallSteamDriver();

}  // namespace kova::steam_setup
