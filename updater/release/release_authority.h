// The release authority's confirmation of one planned component over HTTPS.
#pragma once

#include <cstdint>
#include <string_view>

#include "kova/platform/win_http.h"
#include "updater/plan/update_plan.h"

namespace kova::updater {

inline constexpr std::uint64_t kReleaseDeadlineMs = 30000;
inline constexpr char16_t kReleaseUserAgent[] = u"KOVA-Updater/1.0";

// One attempt with its own session and a 30000 ms deadline; `size` is 0 until the authority
// confirmed the component's version, channel, digest and size.
bool authorizeRelease(const PlanComponent& component, std::u16string_view channel, std::uint64_t& size);
// Sets the request's four time-outs to what is left of the deadline that began at `startMs`;
// false, after its line, when nothing is left or they cannot be set.
bool setHttpsDeadline(std::uint64_t startMs, platform::HINTERNET request, const char16_t* phase);

}  // namespace kova::updater
