// Shared pieces of the cable-link tests: the stand-in driver in its own process, a field
// accessor that runs an action right after one chosen shared-field operation, and log
// capture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/driver/cable_shared_header.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/sample_format.h"
#include "engine/driver/shared_fields.h"
#include "engine/driver/tests/hooked_fields.h"
#include "sim/cable_driver/lib/markers.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/sim_world.h"

namespace kova::test {

// bin/sim/cable_driver running in `world`, with its control channel connected.
class DriverProcess {
public:
    DriverProcess(const SimWorld& world, const std::vector<std::string>& execCommands,
                  const std::vector<std::string>& flags = {}) {
        std::vector<std::string> args = flags;
        for (const std::string& c : execCommands) {
            args.push_back("--exec");
            args.push_back(c);
        }
        child_ = std::make_unique<Child>(world, simTool("cable_driver"), args);
        ready_ = child_->waitForOutput("ready", 20000) && control_.connect(10000);
    }
    ~DriverProcess() {
        if (ready_) control_.send("quit");
        if (child_) child_->wait(5000);
    }
    bool ready() const { return ready_; }
    std::string output() { return child_->output(); }
    sim::DriverControl& control() { return control_; }
    std::string send(const std::string& command) { return control_.send(command); }
    // The reply fields of a command that must succeed.
    std::map<std::string, std::string> ok(const std::string& command) {
        const std::string reply = control_.send(command);
        EXPECT_TRUE(sim::DriverControl::isOk(reply)) << command << " -> " << reply;
        return sim::DriverControl::fields(reply);
    }
    std::int64_t field(std::uint32_t cable, const std::string& name) {
        return sim::DriverControl::number(ok("info " + std::to_string(cable)), name);
    }

private:
    std::unique_ptr<Child> child_;
    sim::DriverControl control_;
    bool ready_ = false;
};

// What one read of a render ring delivered, decoded.
struct DecodedRead {
    std::uint32_t frames = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;

    // The marker of frame i; -1 when the frame is not a marker frame.
    long marker(std::uint32_t i) const {
        const auto k = sim::markerFrame(&samples[static_cast<std::size_t>(i) * channels], channels);
        return k ? static_cast<long>(*k) : -1;
    }
    // Every frame is a marker frame and follows the one before it.
    bool consecutive() const {
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (marker(i) < 0 || (i > 0 && marker(i) != (marker(i - 1) + 1) % static_cast<long>(sim::kMarkerModulus))) {
                return false;
            }
        }
        return true;
    }
};

// The stand-in driver in its own process with cable 0 mapped by a DriverIpc of this process.
class LiveCableTest : public SimWorldTest {
protected:
    void startDriver(const std::vector<std::string>& execCommands) {
        driver = std::make_unique<DriverProcess>(world, execCommands);
        ASSERT_TRUE(driver->ready()) << driver->output();
        testing::internal::CaptureStdout();
        const bool connected = ipc.connect() && ipc.mapCable(0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(connected) << ipc.lastError();
        header = ipc.mapping(0).header;
        renderRing = ipc.mapping(0).renderRing;
        captureRing = ipc.mapping(0).captureRing;
        ringSize = header->renderRingSize;
    }

    template <class Fields>
    DecodedRead read(Fields& fields, std::uint32_t maxFrames) {
        const RingFormat format = effectiveRenderFormat(header);
        DecodedRead out;
        out.channels = format.channels;
        out.samples.resize(static_cast<std::size_t>(maxFrames) * format.channels);
        out.frames = readRenderRing(fields, header, renderRing, ringSize, format.frameBytes(), maxFrames,
                                    [&](const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb) {
                                        decodeRingPieces(a, na, b, nb, format.format, out.samples.data());
                                    });
        out.samples.resize(static_cast<std::size_t>(out.frames) * format.channels);
        return out;
    }
    DecodedRead read(std::uint32_t maxFrames) {
        SharedFields fields;
        return read(fields, maxFrames);
    }

    std::unique_ptr<DriverProcess> driver;
    DriverIpc ipc;
    CableSharedHeader* header = nullptr;
    std::uint8_t* renderRing = nullptr;
    std::uint8_t* captureRing = nullptr;
    std::uint32_t ringSize = 0;
};

// Captures what the engine log prints while alive.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    const std::string& text() {
        if (!taken_) {
            text_ = testing::internal::GetCapturedStdout();
            taken_ = true;
        }
        return text_;
    }

private:
    bool taken_ = false;
    std::string text_;
};

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace kova::test
