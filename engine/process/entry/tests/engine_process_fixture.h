// For tests that run the engine program itself: a stand-in world with default speakers and
// the stand-in cable driver running, the engine started in console mode, and the saved
// session it restores at start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine.h"
#include "engine/process/manifest/session_manifest.h"
#include "tests/support/sim_world.h"

namespace kova::test {

inline const std::u16string kSavedSessionPath = u"C:\\Users\\user\\AppData\\Local\\KOVA\\engine_session.ndjson";

// Bus 0 and the ten cables, no plug-ins yet.
inline SessionManifest sessionOfTenCables() {
    SessionManifest manifest;
    manifest.buses.push_back(SessionManifestBus{"bus-0", 1.0f, false, "", true});
    for (std::uint32_t c = 0; c < kEngineCableCount; ++c) {
        SessionManifestCable cable;
        cable.index = c;
        manifest.cables.push_back(cable);
    }
    return manifest;
}

class EngineProcessTest : public SimWorldTest {
protected:
    explicit EngineProcessTest(std::string speakers) : speakers_(std::move(speakers)) {}

    void SetUp() override {
        ASSERT_TRUE(addDefaultSpeakers(world, speakers_));
        driver = std::make_unique<Child>(world, simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    }

    // `env` is added to the world's environment.
    std::unique_ptr<Child> startEngine(const std::map<std::string, std::string>& env = {}) {
        ChildOptions keepStdin;
        keepStdin.closeStdin = false;
        keepStdin.env = env;
        auto engine = std::make_unique<Child>(world, devEngine(), std::vector<std::string>{"--console"}, keepStdin);
        EXPECT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000))
            << engine->output() << "\nthe cable driver " << (driver->running() ? "runs" : "has ended") << ":\n"
            << driver->output();
        return engine;
    }

    std::unique_ptr<Child> driver;

private:
    std::string speakers_;
};

}  // namespace kova::test
