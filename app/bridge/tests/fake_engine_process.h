// The scripted fake engine (sim/fake_engine) as a child process of a test's world, with the
// requests it logged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::test {

// Keeps a reference to the world, which has to outlive it. start() has to come before the requests
// are of use; until a log exists, the list is empty.
class FakeEngineProcess {
public:
    explicit FakeEngineProcess(const SimWorld& world) : world_(world) {}

    std::string logPath() const { return world_.root() + "/fake_engine.log"; }

    // Starts it with `script` and waits until it listens.
    void start(const std::string& script, std::vector<std::string> extra = {}) {
        const std::string scriptPath = world_.root() + "/fake_engine.script";
        writeFile(scriptPath, script);
        std::vector<std::string> args = {"--script", scriptPath, "--log", logPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(world_, simTool("fake_engine"), args);
        ASSERT_TRUE(child_->waitForOutput("listening", 10000)) << child_->output();
    }

    bool running() { return child_ && child_->running(); }

    // The request bodies received, in order, from the byte-exact log.
    std::vector<std::string> requests() const {
        std::vector<std::string> bodies;
        if (!fileExists(logPath())) return bodies;
        const std::string log = readFile(logPath());
        std::size_t at = 0;
        // Each record is a four-byte length, lowest byte first, followed by the body.
        // {"cmd":"getStatus"} has 19 bytes, so its record starts 13 00 00 00 in hex and the next
        // begins 23 bytes on.
        while (at + 4 <= log.size()) {
            const auto* h = reinterpret_cast<const unsigned char*>(log.data() + at);
            // The bytes are read as unsigned so that values above 127 do not turn negative, and
            // the top one is widened before its shift.
            const std::size_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
            bodies.push_back(log.substr(at + 4, length));
            at += 4 + length;
        }
        return bodies;
    }

    bool waitForRequests(std::size_t count, int timeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Reads the log again every 10 ms and is content with at least `count` requests; a test
        // that cares about extra ones compares the list afterwards.
        while (requests().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    const SimWorld& world_;
    std::unique_ptr<Child> child_;
};

}  // namespace kova::test
