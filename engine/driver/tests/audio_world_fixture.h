// A stand-in world with the audio endpoint service: the cable driver's twenty endpoints
// and physical devices declared per test, plus engine-log capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/driver/endpoint_control.h"
#include "engine/driver/endpoint_discovery.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/sim_world.h"

namespace kova::audio_test {

namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// What the engine log printed while the capture was alive.
class EngineLogCapture {
public:
    EngineLogCapture() { testing::internal::CaptureStdout(); }
    ~EngineLogCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;
    const std::string& text() {
        if (!taken_) {
            text_ = testing::internal::GetCapturedStdout();
            taken_ = true;
        }
        return text_;
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }

private:
    bool taken_ = false;
    std::string text_;
};

// Polls `done` until it holds or the generous deadline passes.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    const kova::platform::ULONGLONG end = kova::platform::GetTickCount64() + static_cast<kova::platform::ULONGLONG>(timeoutMs);
    while (!done()) {
        if (kova::platform::GetTickCount64() > end) return false;
        kova::platform::Sleep(5);
    }
    return true;
}

class AudioWorldTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        endpoint_control::resetDiscoveryForTesting();
        endpoint_control::resetNudgeForTesting();
    }
    void TearDown() override { endpoint_control::resetDiscoveryForTesting(); }

    static std::string narrow(const std::u16string& text) { return kova::platform::narrow(text); }
    // Writes a world policy file (e.g. "policy/mmcss").
    void writePolicy(const std::string& relative, const std::string& content) {
        ASSERT_TRUE(kova::platform::ensureWorldDir("policy"));
        test::writeFile(kova::platform::worldPath(relative), content);
    }
};

}  // namespace kova::audio_test
