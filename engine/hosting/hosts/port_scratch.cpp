#include "engine/hosting/hosts/port_scratch.h"

namespace kova {

namespace {

// Trivial and zero-filled: made with the thread, never constructed on first use.
thread_local PortScratch tPortScratch;

}  // namespace

PortScratch& threadPortScratch() noexcept { return tPortScratch; }

}  // namespace kova
