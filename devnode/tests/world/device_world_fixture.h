// A world with device nodes for the helper's functions, run in the test process: the
// nodes are written straight into the device world, the stand-in cable driver runs in
// this process for the node it is started for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/device_world.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/sim_world.h"

namespace kova::devnode::test {

namespace pnp = kova::platform::pnp;

inline constexpr char16_t kRoot[] = u"ROOT\\MEDIA\\0000";

inline pnp::DeviceNode productRoot(std::u16string id = kRoot, bool started = true) {
    pnp::DeviceNode node;
    node.instanceId = std::move(id);
    node.hardwareIds = {u"Root\\KovaAudio"};
    node.status = started ? (pnp::DN_DRIVER_LOADED | pnp::DN_STARTED) : 0;
    node.bound = true;
    node.package = {u"oem5.inf", u"03/14/2026", u"26.8.10.5", u"kova_audio", 5};
    return node;
}

// Different n give different instance ids, 1 giving ROOT\SYSTEM\1001. Neither hardware id is the
// product's, so searches for the root must pass over it.
inline pnp::DeviceNode otherDevice(int n) {
    pnp::DeviceNode node;
    node.instanceId = u"ROOT\\SYSTEM\\" + platform::widen(std::to_string(1000 + n));
    node.classGuid = u"{4d36e97d-e325-11ce-bfc1-08002be10318}";
    node.hardwareIds = {u"Root\\Other", u"Root\\Generic"};
    node.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
    return node;
}

// driver_ is null until startDriver runs, and command and counter use it unchecked, so they belong
// after it. TearDown does check, since tests may start no driver or reset it.
class DeviceWorldTest : public kova::test::SimWorldTest {
protected:
    void TearDown() override {
        if (driver_) driver_->stop();
    }

    // Replaces the whole set of nodes; an empty list leaves none.
    void writeNodes(const std::vector<pnp::DeviceNode>& nodes) { ASSERT_TRUE(pnp::writeDevices(nodes)); }

    void addEndpoints(std::u16string key = u"root#media#0000") {
        kova::sim::audio::VirtualEndpointOptions options;
        options.devnodeKey = std::move(key);
        ASSERT_TRUE(kova::sim::audio::installVirtualEndpoints(options));
    }

    // The driver of `instance`, in this process.
    void startDriver(std::u16string instance = kRoot, bool control = true, bool ks = true) {
        // The new driver is constructed before an older one held here is destroyed. A test that
        // restarts should stop and reset first.
        driver_ = std::make_unique<kova::sim::CableDriver>();
        kova::sim::DriverOptions options;
        options.instanceId = std::move(instance);
        options.publishControl = control;
        options.publishKs = ks;
        // 0x1A, 0x08 and 0x0A are 26, 8 and 10; with build 5 this is productRoot's 26.8.10.5.
        options.version = 0x1A080A;
        options.loadedBuild = 5;
        std::string error;
        ASSERT_TRUE(driver_->start(options, &error)) << error;
    }

    std::string command(const std::string& line) {
        const std::string reply = driver_->command(line);
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
        return reply;
    }

    // Asks the driver afresh on each call, so a value is current at that moment.
    std::int64_t counter(const std::string& key) {
        return kova::sim::DriverControl::number(kova::sim::DriverControl::fields(driver_->command("stats")), key);
    }

    std::unique_ptr<kova::sim::CableDriver> driver_;
};

}  // namespace kova::devnode::test
