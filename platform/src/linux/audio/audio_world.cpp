/*
 * Keeps audio devices, their properties and the default device choices in a mapped state file, and
 * reports changes to registered clients. Taking an AudioWorld::Lock first applies the scheduled
 * changes that have come due, so its holder sees a current table. State and default changes pass
 * through notify, which fills a ring record and advances a sequence number that doubles as a futex
 * word. NotificationHub's thread waits on that number, copies new records under Lock, then calls
 * the clients with no lock held. The table helpers take no lock themselves, so callers need to
 * hold one.
 */
#include "audio/audio_world.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/world.h"
#include "world/state_file.h"

namespace kova::platform::audio_detail {

// A nonzero number under this key keeps a device out of the automatic choice in
// reconsiderDefaults. A scheduled default in applyDue is set without consulting it.
const PROPERTYKEY kNeverDefaultKey = {{0xF3E80BEF, 0x1723, 0x4FF2, {0xBC, 0xC4, 0x7F, 0x83, 0xDC, 0x5E, 0x46, 0xD4}},
                                      3};

namespace {

// INT_MAX wakes all waiters. The operation carries no private flag, so it can also reach waiters
// in other processes that share the mapping.
void futexWake(std::uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The kernel sleeps only while the word still equals expected, so a change made just before the
// call is not missed. Timeout, signal and mismatch look alike here; the caller must read the word
// again.
void futexWait(std::uint32_t* word, std::uint32_t expected, long milliseconds) {
    // Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

bool sameKey(const Prop& prop, const PROPERTYKEY& key) { return prop.fmtid == key.fmtid && prop.pid == key.pid; }

}  // namespace

// Needs a terminating zero, which copyText guarantees for the fields it fills.
std::u16string textOf(const char16_t* units) {
    std::size_t n = 0;
    while (units[n] != 0) ++n;
    return std::u16string(units, n);
}

// Cuts text to capacity - 1 units so the terminator fits: "abcde" with capacity 4 is stored as
// "abc". Capacity must be at least 1, since the subtraction would wrap at 0.
void copyText(char16_t* out, std::size_t capacity, std::u16string_view text) {
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (n) std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = 0;
    // Clearing the tail keeps remains of a longer earlier text out of the stored state.
    for (std::size_t i = n + 1; i < capacity; ++i) out[i] = 0;
}

// The caller owns the result and frees it with CoTaskMemFree; null means the allocation failed.
LPWSTR taskMemString(std::u16string_view text) {
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = 0;
    return out;
}

// Reads through memcpy because the input may be unaligned. When the declared size exceeds
// available, the basic fields are still filled in but the validity check is not reached.
FormatInfo describeFormat(const void* format, std::size_t available) {
    FormatInfo info;
    if (!format || available < sizeof(WAVEFORMATEX)) return info;
    WAVEFORMATEX base;
    std::memcpy(&base, format, sizeof base);
    info.tag = base.wFormatTag;
    info.channels = base.nChannels;
    info.rate = base.nSamplesPerSec;
    info.bits = base.wBitsPerSample;
    info.blockAlign = base.nBlockAlign;
    // cbSize has no meaning for plain PCM, so whatever it holds is left out of the size.
    info.bytes = sizeof(WAVEFORMATEX) + (base.wFormatTag == WAVE_FORMAT_PCM ? 0u : base.cbSize);
    if (info.bytes > available) return info;
    if (base.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        info.isFloat = true;
    } else if (base.wFormatTag == WAVE_FORMAT_PCM) {
        info.isPcm = true;
    } else if (base.wFormatTag == WAVE_FORMAT_EXTENSIBLE && base.cbSize >= kWaveFormatExtensibleExtraBytes) {
        // The larger copy happens only once cbSize covers the extensible fields and the total is
        // known to fit in available.
        WAVEFORMATEXTENSIBLE ext;
        std::memcpy(&ext, format, sizeof ext);
        info.isFloat = ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        info.isPcm = ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM;
    }
    // Sample bits round up to whole bytes, so 2 channels of 16 bits need a blockAlign of 4, and 2
    // channels of 20 bits need 6.
    info.valid = (info.isFloat || info.isPcm) && info.channels > 0 && info.rate > 0 && info.bits > 0 &&
                 info.blockAlign == info.channels * ((info.bits + 7) / 8);
    return info;
}

// Copies size bytes unchecked; the caller validates the format beforehand and later frees the copy
// with CoTaskMemFree.
WAVEFORMATEX* taskMemFormat(const std::uint8_t* bytes, std::size_t size) {
    void* out = CoTaskMemAlloc(size);
    if (!out) return nullptr;
    std::memcpy(out, bytes, size);
    return static_cast<WAVEFORMATEX*>(out);
}

std::shared_ptr<AudioWorld> AudioWorld::open(const std::string& hostPath) {
    // Both structs describe the same mapped bytes, so a lock at differing offsets must stop the
    // build.
    static_assert(offsetof(Shared, lock) == offsetof(state_file::Header, lock));
    int fd = -1;
    void* mapping = state_file::map(hostPath, sizeof(Shared), kMagic, kVersion,
                                    [](void* state) {
                                        auto* shared = static_cast<Shared*>(state);
                                        // Starting at 1 leaves serial 0 free to mean "no device"
                                        // in findSerial and the defaults table.
                                        shared->nextSerial = 1;
                                        shared->nextOrder = 1;
                                    },
                                    fd);
    if (!mapping) return nullptr;
    auto* shared = static_cast<Shared*>(mapping);
    std::shared_ptr<AudioWorld> world(new AudioWorld());
    world->fd_ = fd;
    world->shared_ = shared;
    world->path_ = hostPath;
    return world;
}

AudioWorld::~AudioWorld() {
    // The hub's thread reads the mapping, so the hub has to go before the unmap.
    hub_.reset();
    state_file::unmap(shared_, sizeof(Shared), fd_);
}

// "/w/audio/endpoints.state" gives "/w". A path without that ending, or with nothing before it,
// gives an empty string.
std::string AudioWorld::worldRoot() const {
    const std::string suffix = "/audio/endpoints.state";
    if (path_.size() > suffix.size() && path_.compare(path_.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return path_.substr(0, path_.size() - suffix.size());
    }
    return {};
}

AudioWorld::Lock::Lock(AudioWorld& world) : world_(world) {
    const int rc = pthread_mutex_lock(&world_.shared_->lock);
    // Without this call the mutex would become unusable for everyone after the next unlock. The
    // table is kept as the dead holder left it.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&world_.shared_->lock);  // a holder died mid-change
    // Due times must be on the GetTickCount64 clock to compare correctly here.
    world_.applyDue(GetTickCount64());
}

AudioWorld::Lock::~Lock() { pthread_mutex_unlock(&world_.shared_->lock); }

// Returns the slot index, or -1 for an empty or unknown id. The match is exact, including case.
int AudioWorld::findDevice(std::u16string_view id) const {
    if (id.empty()) return -1;
    for (std::size_t i = 0; i < audio_service::kMaxDevices; ++i) {
        const Device& d = shared_->devices[i];
        if (d.used && id == std::u16string_view(textOf(d.id))) return static_cast<int>(i);
    }
    return -1;
}

int AudioWorld::findSerial(std::uint32_t serial) const {
    if (serial == 0) return -1;
    for (std::size_t i = 0; i < audio_service::kMaxDevices; ++i) {
        const Device& d = shared_->devices[i];
        if (d.used && d.serial == serial) return static_cast<int>(i);
    }
    return -1;
}

// The caller must hold the Lock, because the sequence number is read and later stored as separate
// steps. Once the ring is full, each new record overwrites the oldest.
void AudioWorld::notify(std::uint32_t kind, const char16_t* id, std::uint32_t flow, std::uint32_t role,
                        std::uint32_t state, const PROPERTYKEY* key) {
    const std::uint32_t seq = shared_->notifySeq + 1;
    NotifyRecord& record = shared_->notify[seq % kNotifyRing];
    record.kind = kind;
    record.flow = flow;
    record.role = role;
    record.state = state;
    record.fmtid = key ? key->fmtid : GUID{};
    record.pid = key ? key->pid : 0;
    // The temporary string behind the view lives until copyText returns.
    copyText(record.id, kIdUnits, id ? std::u16string_view(textOf(id)) : std::u16string_view());
    // The record's own number lets run check that the slot holds the entry it expects. The shared
    // number moves last, so it announces a finished record.
    record.seq = seq;
    storeAtomic(shared_->notifySeq, seq);
    futexWake(&shared_->notifySeq);
}

// policyLogCount keeps growing as a running total; the remainder picks the slot, so old entries
// are overwritten when the log is full.
void AudioWorld::logPolicyCall(Call call, const char16_t* id, std::uint32_t argument) {
    PolicyCallRaw& entry = shared_->policyLog[shared_->policyLogCount % kPolicyLog];
    entry.call = static_cast<std::uint32_t>(call);
    entry.argument = argument;
    copyText(entry.id, kIdUnits, id ? std::u16string_view(textOf(id)) : std::u16string_view());
    ++shared_->policyLogCount;
}

// Absence wins over the disabled flag: a missing device stays NOTPRESENT, and the flag takes
// effect once it is present again.
void AudioWorld::recomputeState(int slot) {
    Device& d = shared_->devices[slot];
    std::uint32_t effective = d.presence;
    if (d.presence != DEVICE_STATE_NOTPRESENT && d.disabled) effective = DEVICE_STATE_DISABLED;
    const std::uint32_t old = d.state;
    if (effective == old) return;
    // Leaving ACTIVE changes the epoch, so an epoch remembered earlier stops matching even if the
    // device becomes active again. It is stored before the new state.
    if (old == DEVICE_STATE_ACTIVE) storeAtomic(d.epoch, d.epoch + 1);
    storeAtomic(d.state, effective);
    notify(kNotifyStateChanged, d.id, d.flow, 0, effective);
    reconsiderDefaults(d.flow);
}

// For each role, keeps a default that is still active; otherwise takes the eligible active device
// with the lowest order. Among orders 5, 2 and 9, the device with 2 wins.
void AudioWorld::reconsiderDefaults(std::uint32_t flow) {
    // Guards the defaults table, which is indexed by flow.
    if (flow > 1) return;
    for (std::uint32_t role = 0; role < 3; ++role) {
        const std::uint32_t current = shared_->defaults[flow][role];
        const int slot = findSerial(current);
        if (slot >= 0 && shared_->devices[slot].state == DEVICE_STATE_ACTIVE) continue;
        int best = -1;
        for (std::size_t i = 0; i < audio_service::kMaxDevices; ++i) {
            const Device& d = shared_->devices[i];
            if (!d.used || d.flow != flow || d.state != DEVICE_STATE_ACTIVE) continue;
            // A missing property, VT_EMPTY or a number of 0 leaves the device eligible.
            audio_service::PropertyValue never;
            if (readProperty(static_cast<int>(i), kNeverDefaultKey, never) && never.vt != VT_EMPTY &&
                never.number != 0) {
                continue;
            }
            if (best < 0 || d.order < shared_->devices[best].order) best = static_cast<int>(i);
        }
        const std::uint32_t chosen = best >= 0 ? shared_->devices[best].serial : 0;
        // Also covers "none before, none now", so no notification is sent for it.
        if (chosen == current) continue;
        shared_->defaults[flow][role] = chosen;
        notify(kNotifyDefaultChanged, best >= 0 ? shared_->devices[best].id : nullptr, flow, role);
    }
}

// The pointer leads into the shared table itself, so writes through it change the stored property.
Prop* AudioWorld::findProp(int slot, const PROPERTYKEY& key) {
    for (Prop& p : shared_->devices[slot].props) {
        if (p.used && sameKey(p, key)) return &p;
    }
    return nullptr;
}

// A stored value comes first, so an explicit friendly name overrides the composed one. On false,
// out is left empty.
bool AudioWorld::readProperty(int slot, const PROPERTYKEY& key, audio_service::PropertyValue& out) {
    out = audio_service::PropertyValue{};
    if (const Prop* p = findProp(slot, key)) {
        out.vt = p->vt;
        out.number = p->number;
        if (p->vt == VT_LPWSTR) out.text = textOf(p->text);
        return true;
    }
    const Device& d = shared_->devices[slot];
    if (key == PKEY_Device_FriendlyName && d.composedFriendly) {
        const Prop* desc = findProp(slot, PKEY_Device_DeviceDesc);
        if (!desc || desc->vt != VT_LPWSTR) return false;
        out.vt = VT_LPWSTR;
        out.text = textOf(desc->text);
        const Prop* iface = findProp(slot, PKEY_DeviceInterface_FriendlyName);
        // "Speakers" and "USB Audio" give "Speakers (USB Audio)"; without usable interface text
        // the description stands alone.
        if (iface && iface->vt == VT_LPWSTR && iface->text[0] != 0) out.text += u" (" + textOf(iface->text) + u")";
        if (out.text.size() > audio_service::kMaxTextUnits) out.text.resize(audio_service::kMaxTextUnits);
        return true;
    }
    return false;
}

// VT_EMPTY deletes and succeeds even if nothing was stored. Other types, overlong text and a full
// property table return false. Notifying clients is left to the caller.
bool AudioWorld::writeProperty(int slot, const PROPERTYKEY& key, const audio_service::PropertyValue& value) {
    if (value.vt == VT_EMPTY) {
        eraseProperty(slot, key);
        return true;
    }
    if (value.vt != VT_I4 && value.vt != VT_UI4 && value.vt != VT_LPWSTR) return false;
    if (value.vt == VT_LPWSTR && value.text.size() > audio_service::kMaxTextUnits) return false;
    Prop* p = findProp(slot, key);
    if (!p) {
        for (Prop& candidate : shared_->devices[slot].props) {
            if (!candidate.used) {
                p = &candidate;
                break;
            }
        }
    }
    if (!p) return false;
    p->fmtid = key.fmtid;
    p->pid = key.pid;
    p->vt = value.vt;
    // Number and text exclude each other, so a change of type leaves no stale value behind.
    p->number = value.vt == VT_LPWSTR ? 0 : value.number;
    copyText(p->text, kTextUnits, value.vt == VT_LPWSTR ? std::u16string_view(value.text) : std::u16string_view());
    p->used = 1;
    return true;
}

bool AudioWorld::eraseProperty(int slot, const PROPERTYKEY& key) {
    Prop* p = findProp(slot, key);
    if (!p) return false;
    // Zeroing also clears used, which frees the slot for writeProperty.
    std::memset(p, 0, sizeof *p);
    return true;
}

// Runs with the Lock held. Device changes come before scheduled defaults, so the latter are
// compared with whatever reconsiderDefaults has just chosen. A change due at 500 applies at 500 or
// later.
void AudioWorld::applyDue(std::uint64_t now) {
    for (std::size_t i = 0; i < audio_service::kMaxDevices; ++i) {
        Device& d = shared_->devices[i];
        if (!d.used) continue;
        if (d.pendingVisibility.has && d.pendingVisibility.due <= now) {
            // Cleared before acting, so the change is applied once.
            d.pendingVisibility.has = 0;
            d.disabled = d.pendingVisibility.enabled ? 0 : 1;
            recomputeState(static_cast<int>(i));
        }
        if (d.pendingProperty.has && d.pendingProperty.due <= now) {
            d.pendingProperty.has = 0;
            const PROPERTYKEY key{d.pendingProperty.prop.fmtid, d.pendingProperty.prop.pid};
            if (d.pendingProperty.remove) {
                eraseProperty(static_cast<int>(i), key);
            } else {
                audio_service::PropertyValue value;
                value.vt = d.pendingProperty.prop.vt;
                value.number = d.pendingProperty.prop.number;
                value.text = textOf(d.pendingProperty.prop.text);
                writeProperty(static_cast<int>(i), key, value);
            }
            notify(kNotifyPropertyChanged, d.id, d.flow, 0, 0, &key);
            if (key == kNeverDefaultKey) reconsiderDefaults(d.flow);
        }
    }
    for (std::uint32_t flow = 0; flow < 2; ++flow) {
        for (std::uint32_t role = 0; role < 3; ++role) {
            PendingDefault& pending = shared_->pendingDefaults[flow][role];
            if (!pending.has || pending.due > now) continue;
            pending.has = 0;
            const int slot = findSerial(pending.serial);
            // A scheduled default is dropped if its device is gone, and causes no notification if
            // it is already in place.
            if (slot < 0 || shared_->defaults[flow][role] == pending.serial) continue;
            shared_->defaults[flow][role] = pending.serial;
            notify(kNotifyDefaultChanged, shared_->devices[slot].id, flow, role);
        }
    }
}

NotificationHub& AudioWorld::hub() {
    std::lock_guard<std::mutex> guard(hubMutex_);
    if (!hub_) hub_ = std::make_unique<NotificationHub>(*this);
    return *hub_;
}

// Caches one world for the current path. When the path changes, a successful open replaces the
// cached one, while earlier holders keep theirs alive through their pointers. A failed open leaves
// the cache as it was.
std::shared_ptr<AudioWorld> currentAudioWorld() {
    static std::mutex mutex;
    static std::shared_ptr<AudioWorld> cached;
    const std::string path = worldPath("audio/endpoints.state");
    if (path.empty()) return nullptr;
    // Held across open as well, so two threads cannot map the same path twice.
    std::lock_guard<std::mutex> guard(mutex);
    if (cached && cached->path() == path) return cached;
    std::shared_ptr<AudioWorld> opened = AudioWorld::open(path);
    if (opened) cached = opened;
    return opened;
}

// Works on atomics and takes no Lock. With skip 2 and remaining 1, the first two matching calls
// return S_OK, the third returns the fault's result, and later ones pass it by.
HRESULT takeFault(Shared* shared, Call call, std::uint32_t serial, int flow) {
    if (loadAtomic(shared->faultCount) == 0) return S_OK;
    const auto callValue = static_cast<std::uint32_t>(call);
    for (FaultRaw& fault : shared->faults) {
        if (!loadAtomic(fault.used) || fault.call != callValue) continue;
        // Serial 0 matches any device, and a negative flow below matches any flow.
        if (fault.serial != 0 && fault.serial != serial) continue;
        if (fault.flow >= 0 && fault.flow != flow) continue;
        std::atomic_ref<std::uint32_t> skip(fault.skip);
        std::uint32_t s = skip.load();
        while (s > 0) {
            // A used-up skip ends the search, so later matching faults are not consulted in this
            // call. A failed exchange reloads s and tries again.
            if (skip.compare_exchange_weak(s, s - 1)) return S_OK;
        }
        std::atomic_ref<std::int32_t> remaining(fault.remaining);
        std::int32_t r = remaining.load();
        while (true) {
            if (r == 0) break;
            // A negative count never runs out.
            if (r < 0) return fault.result;
            if (remaining.compare_exchange_weak(r, r - 1)) return fault.result;
        }
    }
    return S_OK;
}

NotificationHub::~NotificationHub() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable()) stopThread(lock);
    clients_.clear();  // the process is going away with the world; references are dropped
}

// Adding a client twice succeeds without a second entry or reference. The first client starts the
// thread.
HRESULT NotificationHub::add(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    for (IMMNotificationClient* existing : clients_) {
        if (existing == client) return S_OK;
    }
    client->AddRef();
    clients_.push_back(client);
    if (!thread_.joinable()) {
        // Each thread gets its own flag, so a detached one still sees its stop request after a new
        // thread has started.
        stop_ = std::make_shared<std::atomic<bool>>(false);
        // Read before the thread starts, so changes made while it is starting up are still
        // delivered.
        const std::uint32_t startSeq = loadAtomic(world_.shared()->notifySeq);
        thread_ = std::thread([this, stop = stop_, startSeq] { run(stop, startSeq); });
        threadId_ = thread_.get_id();
    }
    return S_OK;
}

HRESULT NotificationHub::remove(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    bool found = false;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (*it == client) {
            clients_.erase(it);
            found = true;
            break;
        }
    }
    if (!found) return E_NOTFOUND;
    if (clients_.empty() && thread_.joinable()) stopThread(lock);
    // Release may run the client's destructor, which could call back into the hub and block on
    // this mutex.
    lock.unlock();
    client->Release();
    return S_OK;
}

// Expects the lock held and returns with it held, but lets go of it while joining.
void NotificationHub::stopThread(std::unique_lock<std::mutex>& lock) {
    stop_->store(true);
    // The word itself is unchanged, so a thread about to wait can miss this wake; its 100 ms
    // timeout then brings it back to the flag.
    futexWake(&world_.shared()->notifySeq);
    // A thread cannot join itself.
    if (std::this_thread::get_id() == threadId_) {
        thread_.detach();  // unregistered from inside a callback: the thread ends after it
        return;
    }
    // Moving the handle out under the lock leaves thread_ empty, so no other caller joins the same
    // thread.
    std::thread finishing = std::move(thread_);
    // run takes this mutex for its snapshot, so joining with it held could deadlock.
    lock.unlock();
    finishing.join();
    lock.lock();
}

// The stop flag is read between batches, so a batch already copied is delivered in full.
void NotificationHub::run(std::shared_ptr<std::atomic<bool>> stop, std::uint32_t lastSeq) {
    Shared* shared = world_.shared();
    while (!stop->load()) {
        std::uint32_t current = loadAtomic(shared->notifySeq);
        if (current == lastSeq) {
            futexWait(&shared->notifySeq, current, 100);
            continue;
        }
        std::vector<NotifyRecord> records;
        {
            AudioWorld::Lock lock(world_);
            // Read again because taking the Lock may itself have applied due changes and added
            // records.
            current = shared->notifySeq;
            std::uint32_t from = lastSeq + 1;
            // Skips records already overwritten. With a ring of 8, lastSeq 10 and current 30,
            // reading starts at 23. The unsigned subtraction stays right when the counter wraps.
            if (current - lastSeq > kNotifyRing) from = current - static_cast<std::uint32_t>(kNotifyRing) + 1;
            // Compares with != because current + 1 may have wrapped to a smaller number.
            for (std::uint32_t seq = from; seq != current + 1; ++seq) {
                const NotifyRecord& record = shared->notify[seq % kNotifyRing];
                if (record.seq == seq) records.push_back(record);
            }
        }
        lastSeq = current;
        std::vector<IMMNotificationClient*> snapshot;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            snapshot = clients_;
            // The extra reference keeps a client alive if it is removed while this batch is being
            // delivered.
            for (IMMNotificationClient* c : snapshot) c->AddRef();
        }
        for (const NotifyRecord& r : records) {
            const std::u16string id = textOf(r.id);
            // Clients get null for an empty id, as when no default device remains.
            const char16_t* idText = id.empty() ? nullptr : id.c_str();
            for (IMMNotificationClient* c : snapshot) {
                switch (r.kind) {
                    case kNotifyStateChanged: c->OnDeviceStateChanged(idText, r.state); break;
                    case kNotifyAdded: c->OnDeviceAdded(idText); break;
                    case kNotifyRemoved: c->OnDeviceRemoved(idText); break;
                    case kNotifyDefaultChanged:
                        c->OnDefaultDeviceChanged(static_cast<EDataFlow>(r.flow), static_cast<ERole>(r.role), idText);
                        break;
                    case kNotifyPropertyChanged: c->OnPropertyValueChanged(idText, PROPERTYKEY{r.fmtid, r.pid}); break;
                    default: break;
                }
            }
        }
        for (IMMNotificationClient* c : snapshot) c->Release();
    }
}

}  // namespace kova::platform::audio_detail
