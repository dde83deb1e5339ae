// A started pipe server over a real engine facade (control-ready), served in this process,
// and what the tests judge it by: this process's open descriptors and threads.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/pipes/named_pipe.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/sim_world.h"

namespace kova::test {

inline const std::string kStatusRequest = R"({"cmd":"getStatus"})";
inline const std::string kSubscribeRequest = R"({"cmd":"subscribeMeters"})";

inline std::size_t directoryEntries(const char* path) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path)) ++count;
    return count;
}
inline std::size_t openDescriptorCount() { return directoryEntries("/proc/self/fd"); }
inline std::size_t threadCount() { return directoryEntries("/proc/self/task"); }
// "fd -> what" per line, for a failure message.
inline std::string describeOpenDescriptors() {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        text += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), error).string() + "\n";
    }
    return text;
}

class RunningPipeTest : public SimWorldTest {
protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        engine->impl()->controlReady.store(true);
        server = std::make_unique<PipeServer>(*engine);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        engine.reset();
    }
    Engine::Impl& impl() { return *engine->impl(); }
    // Fails the test when no connection could be had.
    void open(platform::PipeClient& client) {
        platform::DWORD error = 0;
        ASSERT_TRUE(openPipeRetrying(client, kPipeName, error)) << error;
    }
    // A meter stream confirmed by its {"ok":true}.
    void subscribe(platform::PipeClient& client) {
        open(client);
        std::string reply;
        ASSERT_TRUE(writeFrame(client, kSubscribeRequest) && readFrame(client, reply));
        ASSERT_EQ(reply, R"({"ok":true})");
    }

    std::unique_ptr<Engine> engine;
    std::unique_ptr<PipeServer> server;
};

}  // namespace kova::test
