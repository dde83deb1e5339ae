// A stand-in machine for the session router: speakers as every default, the cable driver's
// endpoints, the per-application policy with its record, and stand-in applications playing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/driver/endpoint_discovery.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "kova/platform/audio/audio_policy_config.h"
#include "kova/platform/processes/system_modules.h"

namespace kova::router_test {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
namespace modules = kova::platform::system_modules_host;

// The endpoint id that SetUp makes the default for all three roles, so an application without a
// route plays here.
inline const std::u16string kSpeakers = u"{0.0.0.00000000}.{router-speakers}";
inline constexpr const char* kRoamingKova = "C:\\Users\\user\\AppData\\Roaming\\KOVA";

class RouterWorldTest : public audio_test::AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        modules::reset();
        p::policy_config_host::reset();
        // The device has to exist before it can be named as a default, hence this order.
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kSpeakers, u"Speakers")));
        for (const p::ERole role : {p::eConsole, p::eMultimedia, p::eCommunications})
            ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, role, kSpeakers));
    }
    void TearDown() override {
        modules::reset();
        // The policy is reset on the way out as well as in SetUp, so routes set by one test do not
        // reach the next, even one that uses another fixture.
        p::policy_config_host::reset();
        AudioWorldTest::TearDown();
    }
    // A stand-in application at a Windows path, started and playing on the default endpoint.
    std::unique_ptr<catalogue_test::SimApp> play(const std::string& windowsPath) {
        // The caller owns the application and has to keep the pointer for as long as it should
        // play. A failed start is reported but an object still comes back, since ASSERT macros
        // cannot be used in a function that returns a value.
        auto app = std::make_unique<catalogue_test::SimApp>(world, catalogue_test::installSimApp(world, windowsPath));
        EXPECT_TRUE(app->openAndPlay());
        return app;
    }
    // The policy sets recorded so far for one process, as "<role> <path or empty>".
    static std::vector<std::string> setsOf(int pid) {
        std::vector<std::string> out;
        // The closing space keeps pid 42 from matching pid 420. For "set 42 1 X" the entry
        // returned is "1 X".
        const std::string prefix = "set " + std::to_string(pid) + " ";
        for (const std::string& line : modules::record())
            if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        return out;
    }
    static std::string interfacePath(const std::u16string& endpointId) {
        return "\\\\?\\SWD#MMDEVAPI#" + p::narrow(endpointId) + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
    }
    // The sets expected for one full route, in the order multimedia, console, communications,
    // ready to compare with setsOf. An empty id stands for a cleared route and gives "1 ", "0 ",
    // "2 ", with the space kept.
    static std::vector<std::string> threeRoles(const std::u16string& endpointId) {
        const std::string path = endpointId.empty() ? std::string() : interfacePath(endpointId);
        return {"1 " + path, "0 " + path, "2 " + path};
    }
    std::string routingFile(const char* name) const {
        return world.hostPath(std::string(kRoamingKova) + "\\" + name);
    }
    // A missing manifest and an empty one both give "", so a test that must tell them apart has to
    // check for the file itself.
    std::string manifest() const {
        const std::string path = routingFile("routing_manifest.json");
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    void writeRoutingFile(const char* name, const std::string& text) {
        std::filesystem::create_directories(world.hostPath(kRoamingKova));
        test::writeFile(routingFile(name), text);
    }
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
        return audio_test::waitUntil(done, timeoutMs);
    }
};

// One manifest line routing `appId` to `cable`.
inline std::string manifestLine(const std::string& appId, std::uint32_t cable, bool revertPending = false) {
    // The id is pasted in without escaping, so it must hold no quote or backslash. The line end is
    // included, so several results can be joined into one manifest.
    return "{\"app_id\":\"" + appId + "\",\"display_name\":\"\",\"exe_paths\":\"\",\"cable\":" + std::to_string(cable) +
           ",\"target_endpoint_id\":\"\",\"routed_at\":\"2026-01-01T00:00:00Z\",\"revert_pending\":" +
           (revertPending ? "1" : "0") + "}\r\n";
}

}  // namespace kova::router_test
