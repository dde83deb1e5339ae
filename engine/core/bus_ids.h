// The one spelling each bus of the mix is kept under.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// The canonical id of a bus a saved session accepts ("bus-07" gives "bus-7"), or empty.
std::string canonicalBusId(std::string_view busId);

}  // namespace kova
