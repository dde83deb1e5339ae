// Core Audio, the subset the engine uses: the multimedia device enumerator and its
// notifications, endpoint property stores, device topology, and shared-mode WASAPI
// render and capture streams. The stand-in endpoints live in the world's audio endpoint
// service (see audio_service_host.h); every process of the world sees the same devices.
#pragma once

#include <cstdint>

#include "kova/platform/com.h"

namespace kova::platform {

using REFERENCE_TIME = LONGLONG;  // 100 ns units
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;

#pragma pack(push, 1)
// Packed to one byte, because natural alignment would pad the struct from 18 to 20 bytes and shift
// what follows it. The fields depend on each other: for 48000 Hz stereo 32-bit float, nBlockAlign
// is 2 * 32 / 8 = 8 and nAvgBytesPerSec is 48000 * 8 = 384000. cbSize counts the bytes after this
// header, so copying a format takes 18 + cbSize bytes, not sizeof.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

// Travels through the interfaces as a WAVEFORMATEX pointer, which works because Format is the
// first member. Cast back only after checking that wFormatTag is WAVE_FORMAT_EXTENSIBLE and cbSize
// is at least 22; otherwise the read runs past the end of a plain format.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        // For PCM, the bits that carry signal inside the container: 24-bit audio in 32-bit samples
        // has 24 here and 32 in wBitsPerSample.
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One bit per speaker, with interleaved channels following the bits from lowest to highest.
    // Front left plus front right is 0x1 | 0x2 = 0x3.
    DWORD dwChannelMask;
    // Says what the samples are, since wFormatTag only says "extensible". Code that tells float
    // from PCM must look here for such formats.
    GUID SubFormat;
};
#pragma pack(pop)
// Layout check: 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18, and 18 + 2 + 4 + 16 = 40 with the union, mask and
// GUID. Losing the packing fails the build here.
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// The two sizes above subtracted: 40 - 18.
constexpr WORD kWaveFormatExtensibleExtraBytes = 22;  // cbSize of a full extensible format

extern const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;

// eAll is a filter for enumeration; a single endpoint is either eRender or eCapture.
enum EDataFlow : int { eRender = 0, eCapture = 1, eAll = 2 };
// Each flow has a separate default per role, so replacing a default completely takes three
// changes.
enum ERole : int { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

// Single bits, so they combine into the state mask of EnumAudioEndpoints: active or unplugged is
// 0x1 | 0x8 = 0x9, and all four give 0xF.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

constexpr DWORD STGM_READ = 0x0;

// The first two keys share a GUID and differ only in the property id, so a comparison must cover
// both fields.
extern const PROPERTYKEY PKEY_Device_DeviceDesc;             // {a45c254e-...}, 2
extern const PROPERTYKEY PKEY_Device_FriendlyName;           // {a45c254e-...}, 14
extern const PROPERTYKEY PKEY_DeviceInterface_FriendlyName;  // {026e516e-...}, 2

enum AUDCLNT_SHAREMODE : int { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

constexpr DWORD AUDCLNT_STREAMFLAGS_CROSSPROCESS = 0x00010000;
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
// With this flag a stream needs SetEventHandle between initialization and Start, or Start fails
// with AUDCLNT_E_EVENTHANDLE_NOT_SET.
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
constexpr DWORD AUDCLNT_STREAMFLAGS_RATEADJUST = 0x00100000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000u;
constexpr DWORD AUDCLNT_SESSIONFLAGS_EXPIREWHENUNOWNED = 0x10000000;
constexpr DWORD AUDCLNT_SESSIONFLAGS_DISPLAY_HIDE = 0x20000000;
constexpr DWORD AUDCLNT_SESSIONFLAGS_DISPLAY_HIDEWHENEXPIRED = 0x40000000;

constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
// The packet counts as silence whatever its bytes hold, so a reader must substitute zeros instead
// of copying the data.
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// The cast keeps the bit pattern while making the value negative, which is what FAILED tests for.
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003u);
// Final for the stream: retrying on the same client cannot succeed, so release it and activate a
// new one from a current device.
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009u);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = static_cast<HRESULT>(0x8889000Au);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = static_cast<HRESULT>(0x8889000Eu);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014u);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = static_cast<HRESULT>(0x88890016u);
constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = static_cast<HRESULT>(0x88890020u);
constexpr HRESULT AUDCLNT_E_RESOURCES_INVALIDATED = static_cast<HRESULT>(0x88890026u);
// A success code: its top bit is clear, so SUCCEEDED accepts it. Compare against it explicitly
// before using a capture packet.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001u);

class IPropertyStore : public IUnknown {
public:
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
    // A property the endpoint does not have reads as S_OK with VT_EMPTY.
    virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
    virtual HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) = 0;
    virtual HRESULT Commit() = 0;

protected:
    // Protected, so deleting through the interface does not compile and lifetime stays with
    // Release. Not virtual either, as a virtual destructor would add vtable entries and move the
    // slots of derived interfaces.
    ~IPropertyStore() = default;
};

class IMMDevice : public IUnknown {
public:
    // Interfaces: IAudioClient (and IAudioClient3 through it), IDeviceTopology.
    virtual HRESULT Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams, void** object) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    virtual HRESULT GetId(LPWSTR* id) = 0;  // task memory
    virtual HRESULT GetState(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

class IMMDeviceCollection : public IUnknown {
public:
    virtual HRESULT GetCount(UINT* count) = 0;
    // Indexes run from 0 to count - 1; the caller releases the returned device.
    virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

// Called on a thread of the layer, never on the registering thread.
class IMMNotificationClient : public IUnknown {
public:
    virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
    // Sent per flow and role, so one user action can cause several calls. On Windows the id is
    // null when no default is left.
    virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    // The key comes by value here, unlike in the property stores; an override must match that
    // exactly.
    virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

class IMMDeviceEnumerator : public IUnknown {
public:
    // Collection order is the order in which the endpoints appeared.
    virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
    // No default for that flow and role → E_NOTFOUND with a null device.
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
    // Unknown id → E_NOTFOUND.
    virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    // Keep the client alive until it is unregistered with the same pointer. Windows forbids
    // calling either method from inside a notification, where it can deadlock.
    virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

// Call order matters: read the mix format and period, initialize once, then get the buffer size,
// set the event if used, get the service and start. Stream calls before initialization give
// AUDCLNT_E_NOT_INITIALIZED, a second one AUDCLNT_E_ALREADY_INITIALIZED.
class IAudioClient : public IUnknown {
public:
    // Shared mode only. The format must match the mix format unless
    // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM asks for conversion.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                               REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;
    virtual HRESULT GetBufferSize(UINT32* frames) = 0;
    virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
    // For render, the frames still queued, so the space to write is buffer size minus padding: 960
    // - 480 leaves 480. For capture, the frames waiting to be read.
    virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
    // In shared mode S_FALSE means unsupported with a suggestion in closestMatch, which is task
    // memory; SUCCEEDED alone therefore does not prove support.
    virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                      WAVEFORMATEX** closestMatch) = 0;
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;  // task memory
    // Both in 100 ns units: 100000 is 10 ms, or 480 frames at 48000 Hz.
    virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    // Drops pending data, and needs a stopped stream: a running one gives AUDCLNT_E_NOT_STOPPED.
    virtual HRESULT Reset() = 0;
    virtual HRESULT SetEventHandle(HANDLE event) = 0;
    // IAudioRenderClient for a render stream, IAudioCaptureClient for a capture stream.
    virtual HRESULT GetService(REFIID iid, void** object) = 0;

protected:
    ~IAudioClient() = default;
};

// These methods hold slots 15 to 17, after three of IUnknown and twelve of IAudioClient. Removing
// one, even if uncalled, would shift those of IAudioClient3.
class IAudioClient2 : public IAudioClient {
public:
    virtual HRESULT IsOffloadCapable(int category, BOOL* offloadCapable) = 0;
    virtual HRESULT SetClientProperties(const void* properties) = 0;
    virtual HRESULT GetBufferSizeLimits(const WAVEFORMATEX* format, BOOL eventDriven, REFERENCE_TIME* minDuration,
                                        REFERENCE_TIME* maxDuration) = 0;

protected:
    ~IAudioClient2() = default;
};

class IAudioClient3 : public IAudioClient2 {
public:
    // Periods in frames of `format`'s rate.
    virtual HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod,
                                              UINT32* fundamentalPeriod, UINT32* minPeriod, UINT32* maxPeriod) = 0;
    virtual HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* currentPeriod) = 0;
    // Takes the place of Initialize. The period must be a multiple of the fundamental period
    // within the minimum and maximum: with 48, 144 and 480, 192 is valid and 200 is not.
    virtual HRESULT InitializeSharedAudioStream(DWORD streamFlags, UINT32 periodInFrames, const WAVEFORMATEX* format,
                                                const GUID* sessionGuid) = 0;

protected:
    ~IAudioClient3() = default;
};

class IAudioRenderClient : public IUnknown {
public:
    // More frames than are free → AUDCLNT_E_BUFFER_TOO_LARGE.
    virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
    // Pairs with GetBuffer and takes at most the frames requested there; 0 gives the buffer back
    // without queuing anything.
    virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

protected:
    ~IAudioRenderClient() = default;
};

class IAudioCaptureClient : public IUnknown {
public:
    // No packet waiting → AUDCLNT_S_BUFFER_EMPTY with 0 frames.
    virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                              UINT64* qpcPosition) = 0;
    // Pass the whole packet's frame count to consume it, or 0 to leave it for the next GetBuffer;
    // a partial count is refused.
    virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
    virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

protected:
    ~IAudioCaptureClient() = default;
};

class IConnector : public IUnknown {
public:
    virtual HRESULT GetType(int* type) = 0;
    virtual HRESULT GetDataFlow(int* flow) = 0;
    virtual HRESULT ConnectTo(IConnector* other) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT IsConnected(BOOL* connected) = 0;
    virtual HRESULT GetConnectedTo(IConnector** other) = 0;
    virtual HRESULT GetConnectorIdConnectedTo(LPWSTR* id) = 0;
    // The device id of the adapter side (it names the device node); task memory.
    virtual HRESULT GetDeviceIdConnectedTo(LPWSTR* id) = 0;

protected:
    ~IConnector() = default;
};

// The way from an endpoint to its adapter: activate this on the device, take connector 0, then ask
// it for GetDeviceIdConnectedTo.
class IDeviceTopology : public IUnknown {
public:
    virtual HRESULT GetConnectorCount(UINT* count) = 0;
    virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;
    virtual HRESULT GetSubunitCount(UINT* count) = 0;
    virtual HRESULT GetSubunit(UINT index, IUnknown** subunit) = 0;
    virtual HRESULT GetPartById(UINT id, IUnknown** part) = 0;
    virtual HRESULT GetDeviceId(LPWSTR* id) = 0;
    virtual HRESULT GetSignalPath(IUnknown* from, IUnknown* to, BOOL rejectMixedPaths, IUnknown** parts) = 0;

protected:
    ~IDeviceTopology() = default;
};

// The CLSID selects the object to create, the IIDs the interface wanted from it. Results come back
// through void**, so the compiler cannot catch an IID that does not match the pointer's type.
extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDevice;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMNotificationClient;
extern const IID IID_IPropertyStore;
extern const IID IID_IAudioClient;
extern const IID IID_IAudioClient2;
extern const IID IID_IAudioClient3;
extern const IID IID_IAudioRenderClient;
extern const IID IID_IAudioCaptureClient;
extern const IID IID_IDeviceTopology;
extern const IID IID_IConnector;

}  // namespace kova::platform
