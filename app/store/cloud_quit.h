// The slot for what runs when the page reports its cloud settings flushed before a quit.
#pragma once

#include <functional>

namespace kova::steam {

// Stores `callback` (the quit continuation), dropping the one stored before; an empty function clears the slot.
void setCloudQuitReadyCallback(std::function<void()> callback);
// The stored callback, taken out: the slot is empty afterwards.
std::function<void()> takeCloudQuitReadyCallback();

}  // namespace kova::steam
