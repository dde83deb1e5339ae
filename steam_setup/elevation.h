// Whether the setup runs with an elevated token that holds the Administrators group.
#pragma once

namespace kova::steam_setup {

bool isElevated();

}  // namespace kova::steam_setup
