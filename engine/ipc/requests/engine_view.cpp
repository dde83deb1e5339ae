/*
 * Gives the request core a readiness test and a way to recover after a contained fault.
 */
#include "engine/ipc/requests/engine_view.h"

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_support.h"

namespace kova::ipc {

bool engineControlReady(Engine& engine) {
    Engine::Impl* impl = engine.impl();
    // An engine without an Impl counts as not ready.
    return impl != nullptr && impl->controlReady.load(std::memory_order_acquire);
}

void resetStackAfterFault(std::uint32_t exceptionCode) { handleStructuredFault(exceptionCode); }

}  // namespace kova::ipc
