// The slot for what runs when the page reports its cloud settings flushed before a quit.
#pragma once

#include <functional>

namespace kova::steam {

// Stores `handler`, dropping the one stored before; an empty function clears the slot.
void setCloudQuitReadyHandler(std::function<void()> handler);
// The stored handler, taken out: the slot is empty afterwards.
std::function<void()> takeCloudQuitReadyHandler();

}  // namespace kova::steam
