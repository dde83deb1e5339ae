#include "engine/core/engine.h"

#include "engine/process/engine_log.h"

namespace kova {

// The engine's state and its start-up are still to come: until then a start reports
// failure, as a start whose driver link cannot come up does.
struct Engine::Impl {
    bool running = false;
};

Engine::Engine() : impl_(new Impl()) {}

Engine::~Engine() { delete impl_; }

bool Engine::start() {
    logWide(u"[Engine] the audio engine is not available in this build\n");
    return false;
}

void Engine::stop() { impl_->running = false; }

}  // namespace kova
