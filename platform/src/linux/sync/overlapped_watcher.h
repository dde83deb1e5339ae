// Completion of overlapped operations: one process-wide thread sets an operation's event
// once its descriptor polls ready, so the waiter's WaitForMultipleObjects wakes.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// Sets `event` once `fd` polls ready for `events` (EPOLLIN or EPOLLOUT), once. Returns a
// ticket for disarmOverlapped; 0 when the watch could not be set up (the event is then
// set at once, so the waiter retries instead of hanging).
std::uint64_t armOverlapped(int fd, std::uint32_t events, HANDLE event);
// Forgets the watch (harmless after it fired).
void disarmOverlapped(std::uint64_t ticket);

}  // namespace kova::platform::detail
