// The pipe server of an engine facade, served on the real pipe in a stand-in world, and one
// client connection that sends a request and reads its reply. The engine does not run its
// audio side; each test gives it the services it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/ipc/pipe_server.h"
#include "engine/ipc/tests/running_pipe_fixture.h"
#include "kova/platform/pipes/named_pipe.h"
#include "tests/support/pipe_test_client.h"

namespace kova::test {

class PipeCommandTest : public RunningPipeTest {
protected:
    void SetUp() override {
        RunningPipeTest::SetUp();
        if (HasFatalFailure()) return;
        client = connect();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.reset();
        if (server) server->stop();
        RunningPipeTest::TearDown();
    }

    std::unique_ptr<platform::PipeClient> connect() {
        auto connection = std::make_unique<platform::PipeClient>();
        platform::DWORD error = 0;
        if (!openPipeRetrying(*connection, kPipeName, error)) {
            ADD_FAILURE() << "pipe open failed: " << error;
            return nullptr;
        }
        return connection;
    }

    // The reply to `body` on `connection` (the fixture's own by default); "" when the
    // exchange failed.
    std::string call(const std::string& body, platform::PipeClient* connection = nullptr) {
        platform::PipeClient& c = connection != nullptr ? *connection : *client;
        std::string reply;
        return exchange(c, body, reply) ? reply : "";
    }

    std::unique_ptr<platform::PipeClient> client;
};

}  // namespace kova::test
