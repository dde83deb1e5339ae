// The test engine behind the pipe's router in the fuzz target: a facade without engine
// state whose control-ready flag the fuzzer sets.
#include <atomic>

#include "engine/core/engine.h"
#include "engine/ipc/requests/engine_view.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "pipe_test_engine.h"

namespace kova {

Engine::Engine(Detached) : impl_(nullptr) {}
Engine::~Engine() = default;

namespace {
std::atomic<bool> gControlReady{true};
}  // namespace

void setTestEngineControlReady(bool ready) { gControlReady.store(ready); }

// The server without its transport: no pipe, no enforcer, a status without an engine.
PipeServer::PipeServer(Engine& engineRef) : engine(engineRef) {}
PipeServer::~PipeServer() = default;
void PipeServer::EnforcerDeleter::operator()(default_endpoint::Enforcer*) const {}
std::string PipeServer::handleGetStatus(const std::string&) { return makeOkDataReply("{}"); }

namespace ipc {

bool engineControlReady(Engine&) { return gControlReady.load(); }
void resetStackAfterFault(std::uint32_t) {}

}  // namespace ipc
}  // namespace kova
