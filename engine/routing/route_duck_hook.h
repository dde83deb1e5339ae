// The hook the session router ducks and releases a cable's applications through.
#pragma once

#include <cstdint>
#include <functional>

namespace kova {

// Called by the worker with a cable and whether its routed applications are ducked (true)
// or released (false).
using RouteDuckHook = std::function<void(std::uint32_t cable, bool duck)>;

}  // namespace kova
