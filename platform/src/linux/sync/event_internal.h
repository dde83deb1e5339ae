// Layer-internal access to the descriptor behind an unnamed event, for code that hands
// the event to another process (SCM_RIGHTS) as Windows code would duplicate the handle.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The eventfd of an unnamed event (still owned by the handle), or -1 with
// ERROR_INVALID_HANDLE for anything else.
int eventFileDescriptor(HANDLE event);

}  // namespace kova::platform::detail
