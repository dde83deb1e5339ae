#pragma once

namespace kova::platform::detail {

// Installs the last-resort crash handler (idempotent).
void installCrashHandler();

}  // namespace kova::platform::detail
