// The engine's shared-mode render stream to one hardware output device. It never opens
// the product's own virtual endpoints. The render thread uses writableFrames/write,
// which take no lock and allocate nothing, and mark the device lost when it goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/audio/core_audio.h"

namespace kova {

struct AudioDeviceEntry {
    std::u16string id;
    std::u16string name;
    std::uint32_t sampleRate = 0;  // always 0: the pipe reports it as such
    std::uint32_t channels = 0;
    bool isDefault = false;
};

// Active devices of a flow (0 render, 1 capture) with a friendly name, the product's own
// endpoints left out, in Windows' order.
std::vector<AudioDeviceEntry> listAudioDevices(std::uint32_t flow);

// True for the cable driver's endpoints (by the cable property, else by the interface
// name); a device whose property store cannot be opened counts as physical.
bool isOwnVirtualDevice(platform::IMMDevice* device);
// PKEY_Device_FriendlyName, at most 255 characters; empty when absent.
std::u16string readDeviceFriendlyName(platform::IMMDevice* device);

class WasapiOutput {
public:
    WasapiOutput();
    ~WasapiOutput();
    WasapiOutput(const WasapiOutput&) = delete;
    WasapiOutput& operator=(const WasapiOutput&) = delete;

    // Null or empty: the Windows default render device (or the first physical one when
    // the default is the product's own). Only on a closed object.
    bool open(const char16_t* endpointId);
    // `cushion`: the free buffer is filled with silence first. A stream whose first writes bring
    // a buffer of audio starts without it, so that the audio is not heard a buffer late.
    bool start(bool cushion = true);
    void stop();
    void close();
    // Ends the object; every call after it does nothing.
    void shutdown();
    // Exchanges the streams of two objects, each with its state: a stream opened aside takes
    // the place of the running one without a close and an open in between.
    // Readers of the sizes and flags may run meanwhile; the render thread may not.
    void swapStream(WasapiOutput& other);

    // Render thread.
    std::uint32_t writableFrames();
    bool write(const float* frames, std::uint32_t count);

    std::u16string deviceId() const;
    std::u16string deviceName() const;
    bool isDeviceActive(const char16_t* endpointId);
    bool hasPhysicalRenderDevice();

    // Written by the owner before open; open only reads it. 0 = no target.
    void setLatencyTargetMs(std::uint32_t ms);
    std::uint32_t latencyTargetMs() const;

    std::uint32_t bufferFrames() const;
    std::uint32_t sampleRate() const;
    std::uint32_t channels() const;
    std::uint32_t bitsPerSample() const;
    bool deviceLost() const;
    std::uint32_t consecutiveFailures() const;
    bool running() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kova
