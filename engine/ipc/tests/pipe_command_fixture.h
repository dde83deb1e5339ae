// The pipe server of an engine facade, served on the real pipe in a stand-in world, and one
// client connection that sends a request and reads its reply. The engine does not run its
// audio side; each test gives it the services it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/named_pipe.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class PipeCommandTest : public SimWorldTest {
protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        engine->impl()->controlReady.store(true);
        server = std::make_unique<PipeServer>(*engine);
        ASSERT_TRUE(server->start());
        client = connect();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.reset();
        if (server) server->stop();
        server.reset();
        engine.reset();
    }

    std::unique_ptr<platform::PipeClient> connect() {
        auto connection = std::make_unique<platform::PipeClient>();
        platform::DWORD error = 0;
        if (!connection->openExisting(kPipeName, 20000, error)) {
            ADD_FAILURE() << "pipe open failed: " << error;
            return nullptr;
        }
        return connection;
    }

    // The reply to `body` on `connection` (the fixture's own by default); "" when the
    // exchange failed.
    std::string call(const std::string& body, platform::PipeClient* connection = nullptr) {
        platform::PipeClient& c = connection != nullptr ? *connection : *client;
        std::string frame(4, '\0');
        const auto length = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFFu);
        frame += body;
        if (!moveAll(c, true, frame.data(), frame.size())) return "";
        unsigned char header[4];
        if (!moveAll(c, false, reinterpret_cast<char*>(header), 4)) return "";
        const std::uint32_t replyLength = header[0] | (header[1] << 8) | (header[2] << 16) |
                                          (static_cast<std::uint32_t>(header[3]) << 24);
        std::string reply(replyLength, '\0');
        if (!moveAll(c, false, reply.data(), reply.size())) return "";
        return reply;
    }

    std::unique_ptr<Engine> engine;
    std::unique_ptr<PipeServer> server;
    std::unique_ptr<platform::PipeClient> client;

private:
    static bool moveAll(platform::PipeClient& c, bool write, char* bytes, std::size_t count) {
        while (count > 0) {
            const int chunk = count > (1u << 20) ? (1 << 20) : static_cast<int>(count);
            const int n = write ? c.write(bytes, chunk, 30000) : c.read(bytes, chunk, 30000);
            if (n <= 0) return false;
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

}  // namespace kova::test
