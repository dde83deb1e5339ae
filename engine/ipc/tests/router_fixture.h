// A request core over a real engine facade whose control-ready flag the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class RouterTest : public SimWorldTest {
protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        server = std::make_unique<ipc::PipeServer>(*engine);
        setControlReady(true);
    }
    void TearDown() override {
        server.reset();
        engine.reset();
    }
    void setControlReady(bool ready) { engine->impl()->controlReady.store(ready); }

    std::unique_ptr<Engine> engine;
    std::unique_ptr<ipc::PipeServer> server;
};

}  // namespace kova::test
