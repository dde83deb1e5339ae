// Where the stand-in per-application policy keeps its values, and how the streams of a
// process follow them: "$ROOT/policy/persisted/<image hash>.<role>" holds the device-interface
// path as UTF-8; "$ROOT/policy/stream-move-delay" ("50" when absent, a number of
// milliseconds, or "never") is how long an open default-role render stream takes to move
// after its process's value changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kova::platform::policy_detail {

// The image of a live process in lower case; empty when it is gone.
std::string liveImage(std::uint32_t processId);
std::string valuePath(const std::string& image, std::uint32_t role);
// The endpoint id the image's value names for the role; empty when nothing is set.
std::u16string persistedEndpoint(const std::string& image, std::uint32_t role);
// Milliseconds; none for "never".
std::optional<std::uint32_t> streamMoveDelayMs();

}  // namespace kova::platform::policy_detail
