// The test engine behind the pipe's router in the fuzz target: a facade without engine
// state whose control-ready flag the fuzzer sets.
#include <atomic>

#include "engine/core/engine.h"
#include "engine/ipc/engine_view.h"
#include "pipe_test_engine.h"

namespace kova {

Engine::Engine(Detached) : impl_(nullptr) {}
Engine::~Engine() = default;

namespace {
std::atomic<bool> gControlReady{true};
}  // namespace

void setTestEngineControlReady(bool ready) { gControlReady.store(ready); }

namespace ipc {

bool engineControlReady(Engine&) { return gControlReady.load(); }
void resetStackAfterFault(std::uint32_t) {}

}  // namespace ipc
}  // namespace kova
