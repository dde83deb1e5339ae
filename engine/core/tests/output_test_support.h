// An engine fixture whose monitor output and bus outputs are real streams on stand-in
// devices, while the cables and the monitor sink stay the test's fakes.
#pragma once

#include <string>

#include "engine/core/tests/engine_test_support.h"
#include "kova/platform/audio/audio_service_host.h"

namespace kova::test {

namespace as = kova::platform::audio_service;

inline constexpr const char16_t* kSpeakersId = u"{0.0.0.00000000}.{speakers}";
inline constexpr const char16_t* kHeadsetId = u"{0.0.0.00000000}.{headset}";
inline constexpr const char16_t* kMonitorId = u"{0.0.0.00000000}.{monitor}";

// The fakes, but the monitor figures come from the engine's real monitor stream.
class RealMonitorDevices : public FakeDevices {
public:
    explicit RealMonitorDevices(Engine::Impl* impl) : FakeDevices(impl) {}
    std::uint32_t monitorBufferFrames() override { return impl_->output->bufferFrames(); }
    std::uint32_t monitorSampleRate() override { return impl_->output->sampleRate(); }
};

inline bool addRenderDevice(const char16_t* id, const char16_t* desc, std::uint32_t rate = 48000,
                            std::uint16_t channels = 2) {
    as::DeviceDeclaration device;
    device.id = id;
    device.deviceDesc = desc;
    device.interfaceName = u"Test Audio";
    device.mixFormat = as::floatFormat(rate, channels);
    device.recordPlayed = false;
    return as::addDevice(device);
}

inline void makeDefaultRender(const char16_t* id) {
    as::setDefaultEndpoint(p::eRender, p::eConsole, id);
    as::setDefaultEndpoint(p::eRender, p::eMultimedia, id);
}

class OutputFixture : public SimWorldTest {
protected:
    OutputFixture() : engine(std::make_unique<Engine>()), impl(*engine->impl()) {
        auto layer = std::make_unique<RealMonitorDevices>(&impl);
        devices = layer.get();
        impl.devices = std::move(layer);
    }
    ~OutputFixture() override {
        audio.stop();
        engine.reset();
    }

    // Two physical devices, speakers the default; cable 0 feeds the graph; the audio
    // thread runs. With `openOn` the monitor output plays there first.
    void startWith(const char16_t* openOn) {
        ASSERT_TRUE(addRenderDevice(kSpeakersId, u"Speakers"));
        ASSERT_TRUE(addRenderDevice(kHeadsetId, u"Headset", 44100, 2));
        makeDefaultRender(kSpeakersId);
        makeAppCable(impl, 0);
        if (openOn != nullptr) {
            ASSERT_TRUE(impl.openMonitorStream(openOn));
            impl.adoptMonitorStream();
        }
        impl.rebuildEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
        ASSERT_TRUE(impl.buildAndPublishGraph());
        audio.start();
    }
    void TearDown() override {
        audio.stop();
        if (impl.rebuildEvent != nullptr) p::CloseHandle(impl.rebuildEvent);
        impl.rebuildEvent = nullptr;
    }

    std::string preferenceFile() const { return world.kovaDataDir() + "/preferred_output.txt"; }

    std::unique_ptr<Engine> engine;
    Engine::Impl& impl;
    RealMonitorDevices* devices = nullptr;
    AudioThreadStandIn audio{impl};
};

}  // namespace kova::test
