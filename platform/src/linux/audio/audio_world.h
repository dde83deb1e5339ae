// The stand-in audio endpoint service's shared state: one file of the world mapped by
// every process that touches Core Audio, the audio policy service or the host API.
// Structural changes take the robust process-shared lock; the fields that streams read
// on a real-time thread (used, serial, state, epoch, faults) are read and written
// atomically so that no stream call ever takes the lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/audio/core_audio.h"
#include "world/shared_fields.h"

namespace kova::platform::audio_detail {

using audio_service::Call;

constexpr std::uint32_t kMagic = 0x4455414Bu;  // "KAUD"
constexpr std::uint32_t kVersion = 4;
constexpr std::size_t kIdUnits = audio_service::kMaxIdUnits + 1;
constexpr std::size_t kTextUnits = audio_service::kMaxTextUnits + 1;
constexpr std::size_t kMaxProps = 12;
constexpr std::size_t kMaxFaults = 32;
constexpr std::size_t kNotifyRing = 128;
constexpr std::size_t kPolicyLog = 256;
constexpr std::size_t kActivationRing = 16;
constexpr std::size_t kFormatBytes = 64;

// The never-default property the default-selection rule honours.
extern const PROPERTYKEY kNeverDefaultKey;

struct Prop {
    std::uint32_t used;
    GUID fmtid;
    std::uint32_t pid;
    std::uint16_t vt;
    std::uint16_t reserved;
    std::uint32_t number;
    char16_t text[kTextUnits];
};

struct PendingVisibility {
    std::uint32_t has;
    std::uint32_t enabled;
    std::uint64_t due;
};

struct PendingProperty {
    std::uint32_t has;
    std::uint32_t remove;
    std::uint64_t due;
    Prop prop;
};

struct StreamRecordRaw {
    std::uint32_t initialized;
    std::uint32_t audioClient3;
    std::uint32_t streamFlags;
    std::uint32_t periodFrames;
    std::uint32_t bufferFrames;
    std::uint32_t sampleRate;
    std::int64_t bufferDuration;
    std::uint16_t formatTag;
    std::uint16_t bitsPerSample;
    std::uint16_t channels;
    std::uint16_t floatSamples;
};

struct Device {
    std::uint32_t used;    // atomic
    std::uint32_t serial;  // atomic; unique per added device, never 0
    std::uint32_t state;   // atomic; effective DEVICE_STATE_*
    std::uint32_t epoch;   // atomic; bumped when streams become invalid
    std::uint32_t order;
    std::uint32_t flow;
    std::uint32_t presence;  // DEVICE_STATE_ACTIVE, _UNPLUGGED or _NOTPRESENT
    std::uint32_t disabled;
    char16_t id[kIdUnits];
    char16_t connected[kTextUnits];
    std::uint32_t composedFriendly;
    Prop props[kMaxProps];
    std::uint8_t mixFormat[kFormatBytes];
    std::uint32_t mixFormatBytes;
    std::int64_t devicePeriod;
    std::int64_t minimumPeriod;
    std::int64_t maxBufferDuration;
    std::uint32_t singleStream;  // render: a second stream is refused while one is open
    std::uint32_t audioClient3;
    std::uint32_t periods[4];  // default, fundamental, min, max
    std::uint32_t recordPlayed;
    float signalFrequency;
    float signalAmplitude;
    char sinkModule[256];
    char sinkDevice[128];
    std::uint32_t writeLagMs;
    PendingVisibility pendingVisibility;
    PendingProperty pendingProperty;
    std::uint32_t activateDelayMs;     // atomic
    std::uint32_t captureFlags;        // atomic
    std::uint32_t captureFlagPackets;  // atomic
    std::uint32_t activations;
    std::uint32_t initializations;
    std::uint32_t starts;
    std::uint32_t openStreams;  // atomic
    std::uint32_t activationHead;
    std::uint64_t activationTicks[kActivationRing];
    StreamRecordRaw lastStream;
};

struct FaultRaw {
    std::uint32_t used;    // atomic
    std::uint32_t call;
    std::uint32_t serial;  // 0 = any device
    std::int32_t flow;     // -1 = any
    std::int32_t result;
    std::uint32_t skip;       // atomic
    std::int32_t remaining;   // atomic; -1 = forever
};

enum NotifyKind : std::uint32_t {
    kNotifyStateChanged = 1,
    kNotifyAdded = 2,
    kNotifyRemoved = 3,
    kNotifyDefaultChanged = 4,
    kNotifyPropertyChanged = 5,
};

struct NotifyRecord {
    std::uint32_t seq;
    std::uint32_t kind;
    std::uint32_t flow;
    std::uint32_t role;
    std::uint32_t state;
    std::uint32_t pid;
    GUID fmtid;
    char16_t id[kIdUnits];
};

struct PendingDefault {
    std::uint32_t has;
    std::uint32_t serial;
    std::uint64_t due;
};

struct PolicyCallRaw {
    std::uint32_t call;
    std::uint32_t argument;
    char16_t id[kIdUnits];
};

struct Shared {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t reserved;
    pthread_mutex_t lock;
    std::uint32_t nextSerial;
    std::uint32_t nextOrder;
    std::uint32_t defaults[2][3];  // serial of the default, 0 = none
    PendingDefault pendingDefaults[2][3];
    std::uint32_t defaultLagMs;
    std::uint32_t faultCount;  // atomic: used entries
    FaultRaw faults[kMaxFaults];
    std::uint32_t notifySeq;  // atomic; futex word
    NotifyRecord notify[kNotifyRing];
    std::uint32_t policyLogCount;
    PolicyCallRaw policyLog[kPolicyLog];
    std::uint32_t broadcasts;
    Device devices[audio_service::kMaxDevices];
};


class AudioWorld;

// Delivers the world's endpoint notifications to this process's registered clients, on
// a thread of its own that sleeps on the notification sequence word.
class NotificationHub {
public:
    explicit NotificationHub(AudioWorld& world) : world_(world) {}
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    HRESULT add(IMMNotificationClient* client);
    HRESULT remove(IMMNotificationClient* client);

private:
    void run(std::shared_ptr<std::atomic<bool>> stop, std::uint32_t lastSeq);
    void stopThread(std::unique_lock<std::mutex>& lock);

    AudioWorld& world_;
    std::mutex mutex_;
    std::vector<IMMNotificationClient*> clients_;
    std::thread thread_;
    std::thread::id threadId_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

// One mapped state file.
class AudioWorld {
public:
    static std::shared_ptr<AudioWorld> open(const std::string& hostPath);
    ~AudioWorld();
    AudioWorld(const AudioWorld&) = delete;
    AudioWorld& operator=(const AudioWorld&) = delete;

    Shared* shared() const { return shared_; }
    const std::string& path() const { return path_; }
    std::string worldRoot() const;

    // The structural lock; applies due lagged changes on entry.
    class Lock {
    public:
        explicit Lock(AudioWorld& world);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AudioWorld& world_;
    };

    // Everything below needs the lock held.
    int findDevice(std::u16string_view id) const;  // slot, or -1
    int findSerial(std::uint32_t serial) const;
    void recomputeState(int slot);  // effective state from presence and disabled; notifies
    void reconsiderDefaults(std::uint32_t flow);
    void notify(std::uint32_t kind, const char16_t* id, std::uint32_t flow = 0, std::uint32_t role = 0,
                std::uint32_t state = 0, const PROPERTYKEY* key = nullptr);
    void logPolicyCall(Call call, const char16_t* id, std::uint32_t argument);
    Prop* findProp(int slot, const PROPERTYKEY& key);
    bool readProperty(int slot, const PROPERTYKEY& key, audio_service::PropertyValue& out);  // false = absent
    bool writeProperty(int slot, const PROPERTYKEY& key, const audio_service::PropertyValue& value);
    bool eraseProperty(int slot, const PROPERTYKEY& key);
    void applyDue(std::uint64_t now);

    NotificationHub& hub();

private:
    AudioWorld() = default;
    int fd_ = -1;
    Shared* shared_ = nullptr;
    std::string path_;
    std::mutex hubMutex_;
    std::unique_ptr<NotificationHub> hub_;
};

// The current world's service, mapped on first use (null without a world).
std::shared_ptr<AudioWorld> currentAudioWorld();

// Lock-free: the failure to give for this call, or S_OK.
HRESULT takeFault(Shared* shared, Call call, std::uint32_t serial, int flow = -1);

// Whether the device slot still holds the device of this serial.
inline bool deviceMatches(const Device& device, std::uint32_t serial) {
    return loadAtomic(device.used) != 0 && loadAtomic(device.serial) == serial;
}

std::u16string textOf(const char16_t* units);
void copyText(char16_t* out, std::size_t capacity, std::u16string_view text);
LPWSTR taskMemString(std::u16string_view text);  // null when out of memory
// Fills value (already initialised) from a stored property: VT_LPWSTR in task memory,
// VT_I4, else VT_UI4. Out of memory leaves it VT_EMPTY and gives E_OUTOFMEMORY.
HRESULT propertyToVariant(const audio_service::PropertyValue& stored, PROPVARIANT* value);

// Formats.
struct FormatInfo {
    bool valid = false;
    bool isFloat = false;
    bool isPcm = false;
    WORD tag = 0;
    WORD channels = 0;
    DWORD rate = 0;
    WORD bits = 0;
    WORD blockAlign = 0;
    std::size_t bytes = 0;  // 18 + cbSize
};
FormatInfo describeFormat(const void* format, std::size_t available);
WAVEFORMATEX* taskMemFormat(const std::uint8_t* bytes, std::size_t size);

// IMMDevice for a slot and serial (used by the enumerator and collections).
// `defaultRole` is the role of a default endpoint handed out (-1 otherwise); its render
// streams follow the process's per-application policy value.
IMMDevice* makeDevice(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::u16string id,
                      std::uint32_t flow, int defaultRole = -1);
// The audio client of a device (defined with the streams).
HRESULT makeAudioClient(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::uint32_t flow,
                        int defaultRole, REFIID iid, void** object);
// Object factories for CoCreateInstance.
HRESULT createDeviceEnumerator(REFIID iid, void** object);
HRESULT createPolicyConfig(REFIID iid, void** object);

}  // namespace kova::platform::audio_detail
