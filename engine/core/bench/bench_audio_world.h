// A fresh stand-in world for an engine to start in: the cable driver running and one output
// device, the default for both render roles.
#pragma once

#include <string>

#include "kova/platform/audio/audio_service_host.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/sim_world.h"

namespace kova::bench {

inline constexpr const char16_t* kBenchSpeakers = u"{0.0.0.00000000}.{bench-speakers}";

class BenchAudioWorld {
public:
    // With `recordPlayed`, the device keeps what it played.
    explicit BenchAudioWorld(bool recordPlayed = false) {
        namespace as = kova::platform::audio_service;
        std::string error;
        if (!driver_.start({}, &error)) return;
        as::DeviceDeclaration speakers;
        speakers.id = kBenchSpeakers;
        speakers.deviceDesc = u"Speakers";
        speakers.interfaceName = u"Bench Audio";
        speakers.recordPlayed = recordPlayed;
        if (!as::addDevice(speakers)) return;
        as::setDefaultEndpoint(kova::platform::eRender, kova::platform::eConsole, kBenchSpeakers);
        as::setDefaultEndpoint(kova::platform::eRender, kova::platform::eMultimedia, kBenchSpeakers);
        ready_ = true;
    }
    ~BenchAudioWorld() { driver_.stop(); }
    BenchAudioWorld(const BenchAudioWorld&) = delete;
    BenchAudioWorld& operator=(const BenchAudioWorld&) = delete;

    bool ready() const { return ready_; }
    // The driver's own command line; true on an "ok" reply.
    bool command(const std::string& line) { return driver_.command(line).rfind("ok", 0) == 0; }
    const std::string& root() const { return world_.root(); }
    const test::SimWorld& sim() const { return world_; }

private:
    test::SimWorld world_;
    sim::CableDriver driver_;
    bool ready_ = false;
};

}  // namespace kova::bench
