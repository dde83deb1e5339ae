// The stand-in audio endpoint service, seen from outside the product: what tests, the
// sim tools and the stand-in cable driver use to declare endpoints, change them as
// hardware and Windows would, inject failures and read what was played. Product code
// does not include this; it sees the endpoints only through core_audio.h and
// audio_policy.h.
//
// The service's state is one shared file of the world ("audio/endpoints.state"), so
// every process of the world sees the same endpoints. Streams run inside the process
// that opened them, on the device's own clock: a render device drains its buffer one
// device period at a time and records what it played ("audio/played/<serial>.raw"),
// a capture device produces a sine test signal.
//
// Assumptions about Windows that are encoded here (not documented by Windows):
// - a default endpoint that stops being active is replaced by the first active endpoint
//   of its flow, in collection order, whose never-default property
//   {F3E80BEF-1723-4FF2-BCC4-7F83DC5E46D4},3 is absent or 0; with none, there is no
//   default. A flow without a default takes the first such endpoint that becomes active.
// - FriendlyName reads as DeviceDesc + " (" + interface friendly name + ")" unless the
//   endpoint has an explicit one.
// - A shared-mode stream of buffer duration d on a device period D gets a buffer of
//   frames(max(d, D)) + frames(D) and is clocked every D; an IAudioClient3 stream of
//   period p gets 2p frames and is clocked every p.
// - Endpoint visibility through the policy service is the user's enable/disable; the
//   cable driver's show/hide makes an endpoint present or not present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/audio/core_audio.h"

namespace kova::platform::audio_service {

constexpr std::size_t kMaxDevices = 64;
constexpr std::size_t kMaxIdUnits = 127;
constexpr std::size_t kMaxTextUnits = 255;
constexpr DWORD kNever = 0xFFFFFFFFu;

struct EnginePeriods {
    UINT32 defaultFrames = 480;
    UINT32 fundamentalFrames = 48;
    UINT32 minFrames = 144;
    UINT32 maxFrames = 480;
};

struct DeviceDeclaration {
    std::u16string id;                 // at most 127 units
    EDataFlow flow = eRender;          // eRender or eCapture
    DWORD state = DEVICE_STATE_ACTIVE;  // DEVICE_STATE_*
    std::u16string deviceDesc;         // PKEY_Device_DeviceDesc; empty = absent
    std::u16string interfaceName;      // PKEY_DeviceInterface_FriendlyName; empty = absent
    bool composedFriendlyName = true;  // see the assumptions above
    std::u16string friendlyName;       // explicit name when not composed; empty = absent
    std::u16string connectedDeviceId;  // topology connector 0; empty = no connector
    std::vector<BYTE> mixFormat;       // WAVEFORMATEX bytes; empty = 48000 Hz stereo float (extensible)
    REFERENCE_TIME devicePeriod = 100000;
    REFERENCE_TIME minimumPeriod = 30000;
    bool audioClient3 = true;
    EnginePeriods periods;
    REFERENCE_TIME maxBufferDuration = 0;  // longer Initialize requests fail; 0 = no limit
    bool singleStream = false;             // render: Initialize fails (device in use) while a stream is open
    bool recordPlayed = true;              // render: keep what was played for readPlayed
    float signalFrequency = 440.0f;        // capture test signal
    float signalAmplitude = 0.5f;
    std::string sinkModule;  // render: host path of a sink module that plays on real hardware
    std::string sinkDevice;  // the module's device name
};

// Formats for DeviceDeclaration::mixFormat.
std::vector<BYTE> floatFormat(DWORD sampleRate, WORD channels, bool extensible = true);
std::vector<BYTE> pcmFormat(DWORD sampleRate, WORD channels, WORD bits, bool extensible = false,
                            WORD validBits = 0);

// False when the id exists, the table is full or the deviceInfo is unusable.
bool addDevice(const DeviceDeclaration& deviceInfo);
// The endpoint disappears (OnDeviceRemoved); its streams become invalid.
bool removeDevice(std::u16string_view id);
std::vector<std::u16string> deviceIds();
bool hasDevice(std::u16string_view id);

// As hardware or the user would change it. Leaving the active state, a format change and
// removal invalidate the endpoint's streams (AUDCLNT_E_DEVICE_INVALIDATED).
bool setDeviceState(std::u16string_view id, DWORD state);
DWORD deviceState(std::u16string_view id);  // 0 when unknown
// What topology connector 0 reports as the adapter side; empty when none or unknown.
std::u16string connectedDeviceId(std::u16string_view id);
struct EndpointSummary {
    std::u16string id;
    std::u16string connectedDeviceId;
    DWORD state = 0;
};
// Every endpoint in collection order, read under one hold of the service's lock.
std::vector<EndpointSummary> endpointSummaries();
bool setMixFormat(std::u16string_view id, const std::vector<BYTE>& format);
std::vector<BYTE> mixFormat(std::u16string_view id);

struct PropertyValue {
    VARTYPE vt = VT_EMPTY;  // VT_I4, VT_UI4 (number) or VT_LPWSTR (text)
    DWORD number = 0;
    std::u16string text;
};
bool setProperty(std::u16string_view id, const PROPERTYKEY& key, const PropertyValue& value);
bool removeProperty(std::u16string_view id, const PROPERTYKEY& key);
// What a property store reads (FriendlyName composed when it is).
std::optional<PropertyValue> property(std::u16string_view id, const PROPERTYKEY& key);

// The cable driver's view: present (shown) or not present (hidden).
bool setDevicePresent(std::u16string_view id, bool present);

// "Windows changed the default": sets it directly and notifies. Empty id = no default.
bool setDefaultEndpoint(EDataFlow flow, ERole role, std::u16string_view id);
std::u16string defaultEndpoint(EDataFlow flow, ERole role);

// Calls that can be made to fail.
enum class Call : std::uint32_t {
    CreateEnumerator = 1,
    CreatePolicyConfig,
    CreatePolicyConfigVista,
    EnumAudioEndpoints,  // `flow` may select one flow
    GetDefaultAudioEndpoint,
    GetDevice,
    OpenPropertyStore,
    PropertyGetValue,
    GetId,
    GetState,
    ActivateAudioClient,
    ActivateTopology,
    QueryAudioClient3,
    GetMixFormat,
    GetDevicePeriod,
    Initialize,
    GetSharedModeEnginePeriod,
    InitializeSharedAudioStream,
    SetEventHandle,
    GetBufferSize,
    GetService,
    Start,
    GetCurrentPadding,
    RenderGetBuffer,
    RenderReleaseBuffer,
    CaptureGetNextPacketSize,
    CaptureGetBuffer,
    CaptureReleaseBuffer,
    GetConnector,
    GetDeviceIdConnectedTo,
    PolicyGetDeviceFormat,
    PolicySetDeviceFormat,
    PolicyGetPropertyValue,
    PolicySetPropertyValue,
    PolicySetDefaultEndpoint,
    PolicySetEndpointVisibility,
    Broadcast,  // result: HRESULT_FROM_WIN32 of the last error to report
};

struct Fault {
    Call call = Call::CreateEnumerator;
    std::u16string deviceId;  // empty = any device
    int flow = -1;            // EnumAudioEndpoints: the flow that fails; -1 = any
    HRESULT result = E_FAIL;
    unsigned skip = 0;        // calls that still succeed first
    int count = -1;           // failures to give; -1 = until cleared
};
bool injectFault(const Fault& fault);
void clearFaults();

// Visibility and property writes through the policy service take effect `ms` later
// (kNever: they report success and never take effect).
bool setWriteLag(std::u16string_view id, DWORD ms);
// Default-endpoint changes through the policy service take effect `ms` later.
void setDefaultLag(DWORD ms);
// Activate of an audio client blocks this long (a device that does not answer).
bool setActivateDelay(std::u16string_view id, DWORD ms);
// The next `packets` capture packets carry `flags` (AUDCLNT_BUFFERFLAGS_*).
bool setCaptureFlags(std::u16string_view id, DWORD flags, unsigned packets);

struct StreamRecord {
    bool initialized = false;
    bool audioClient3 = false;
    DWORD streamFlags = 0;
    REFERENCE_TIME bufferDuration = 0;
    UINT32 periodFrames = 0;  // the clock's period
    UINT32 bufferFrames = 0;
    WORD formatTag = 0;       // of the client format
    WORD bitsPerSample = 0;
    WORD channels = 0;
    DWORD sampleRate = 0;
    bool floatSamples = false;
};
struct DeviceCounters {
    unsigned activations = 0;  // audio clients activated
    unsigned initializations = 0;
    unsigned starts = 0;
    unsigned openStreams = 0;
    std::vector<ULONGLONG> activationTicks;  // GetTickCount64 of the last 16 activations, oldest first
    StreamRecord lastStream;
};
DeviceCounters deviceCounters(std::u16string_view id);

struct PlayedChunk {
    ULONGLONG time100ns = 0;  // QueryPerformanceCounter time of the device tick, in 100 ns
    UINT32 frames = 0;
    UINT32 channels = 0;
    DWORD sampleRate = 0;
    bool underrun = false;    // fewer frames were queued than the period
    std::vector<float> samples;
};
// Everything the render device played, in order (its streams' client format).
std::vector<PlayedChunk> playedAudio(std::u16string_view id);
void clearPlayedAudio(std::u16string_view id);

struct PolicyCall {
    Call call = Call::PolicySetDefaultEndpoint;
    std::u16string deviceId;
    DWORD argument = 0;  // role, visibility, property id ...
};
// The writes made through the policy service (the last 256).
std::vector<PolicyCall> policyCalls();
void clearPolicyCalls();
unsigned broadcastCount();

}  // namespace kova::platform::audio_service

// A sink module plays a render endpoint on real hardware: a shared library exporting
// kova_audio_sink_entry. `write` blocks until the hardware has taken the frames (it is
// then the device's clock) and returns a negative value when it cannot play.
extern "C" {
struct KovaAudioSinkApi {
    unsigned version;  // 1
    void* (*open)(const char* device, unsigned sampleRate, unsigned channels, unsigned periodFrames);
    int (*write)(void* sink, const float* interleaved, unsigned frames);
    void (*close)(void* sink);
};
using KovaAudioSinkEntry = const KovaAudioSinkApi* (*)();
}
