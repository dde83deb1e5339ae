// The apply lock: one helper at a time works on an installation. Holding the handle is holding
// the lock; the file goes with the handle, also when the holder is killed.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::updater {

// "<folder>\.kova-updater.lock".
std::u16string applyLockPath(std::u16string_view folder);
// The open lock file, or null (logged) when another helper holds it or it cannot be made.
platform::HANDLE acquireApplyLock(std::u16string_view folder);

}  // namespace kova::updater
