/*
 * Keeps a process-wide list of fake plug-in classes and makes effects and instruments from it.
 * Registering a class also installs this file's lookup and creation functions as the hosted
 * plug-in source, and a creation request then goes through findClass, which settles on one class
 * or sets an error text. The result comes from the class's own factory if it has one, otherwise
 * from the default fake. The default fakes copy what they need when constructed, so later changes
 * to the list do not reach them.
 */
#include "tests/support/fake_plugins.h"

#include "engine/hosting/scan/plugin_source_seam.h"
#include "engine/hosting/scan/plugin_path_key.h"

#include <cstring>

namespace kova {

namespace {

// The mutex guards classes; every function here that touches the list holds it for the whole
// access.
struct Registry {
    std::mutex mutex;
    std::vector<FakePluginClass> classes;
};

// A function-local static is built on first use, and thread-safely, so registration works even
// from another file's static initialiser.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Callers may pass a null error when they do not want the text.
void setError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

// Picks the one class of the wanted kind, with the host's texts for every other outcome.
bool findClass(const std::string& modulePath, const std::string& classUid, bool wantInstrument,
               FakePluginClass& found, std::string* error) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Both sides are compared as path keys, so different spellings of one path that share a key
    // match.
    const std::string wantedPath = pluginPathKey(modulePath);
    std::size_t inModule = 0;
    std::size_t ofKind = 0;
    std::size_t otherKind = 0;
    // Points into r.classes, so it is valid only under the lock; the class is copied to found
    // before the lock is released.
    const FakePluginClass* match = nullptr;
    for (const FakePluginClass& c : r.classes) {
        if (c.format != "vst3" || pluginPathKey(c.modulePath) != wantedPath) continue;
        ++inModule;
        // An empty classUid lets every class of the module through, leaving the choice to the kind
        // alone.
        if (!classUid.empty() && c.classUid != classUid) continue;
        if (c.isInstrument == wantInstrument) {
            ++ofKind;
            match = &c;
        } else {
            ++otherKind;
        }
    }
    // The counts are tested from the broadest failure to the narrowest, so the text names the
    // first thing that went wrong.
    if (inModule == 0) {
        setError(error, "no plugin types found in file");
        return false;
    }
    // Two effects in one module are ambiguous without a classUid; with one, this is reached only
    // if the same id was registered twice for that kind.
    if (ofKind > 1) {
        if (!classUid.empty()) setError(error, "VST3 classUid is not unique in module");
        else setError(error, wantInstrument ? "module exposes multiple VST3 instrument classes; explicit classUid is required"
                                            : "module exposes multiple VST3 effect classes; explicit classUid is required");
        return false;
    }
    // A class of the wrong kind is reported ahead of a missing one. Asking for an effect with the
    // id of a registered instrument gives ofKind 0 and otherKind 1, hence "requested VST3 class is
    // an instrument, not an effect".
    if (ofKind == 0) {
        if (otherKind > 0) setError(error, wantInstrument ? "requested VST3 class is not an instrument"
                                                          : "requested VST3 class is an instrument, not an effect");
        else if (!classUid.empty()) setError(error, "requested VST3 classUid was not found in module");
        else setError(error, wantInstrument ? "module exposes no VST3 instrument class" : "module exposes no VST3 effect class");
        return false;
    }
    // Tested only after the choice is settled, so a class set to fail still has to be found
    // unambiguously before its own text appears.
    if (!match->creationFailure.empty()) {
        if (error != nullptr) *error = match->creationFailure;
        return false;
    }
    found = *match;
    return true;
}

}  // namespace

void registerFakePluginClass(FakePluginClass pluginClass) {
    // Done on each registration and before the registry lock is taken, so the source is in place
    // by the time the class can be found.
    installHostedPluginSource(HostedPluginSource{fakePluginModuleRegistered, createFakeEffect, createFakeInstrument});
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.classes.push_back(std::move(pluginClass));
}

// Empties the list but leaves the plug-in source installed; lookups then report no plug-in types
// until a class is registered again.
void clearFakePluginClasses() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.classes.clear();
}

bool fakePluginModuleRegistered(const std::string& modulePath) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string wantedPath = pluginPathKey(modulePath);
    for (const FakePluginClass& c : r.classes) {
        // The kind of the class does not matter here: one effect is enough for an instrument
        // request to be answered by the registry, with its error text.
        if (c.format == "vst3" && pluginPathKey(c.modulePath) == wantedPath) return true;
    }
    return false;
}

std::unique_ptr<PluginBase> createFakeEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error) {
    // Works on a copy, with the registry lock already released, so a custom factory may itself
    // register or clear classes without deadlock.
    FakePluginClass found;
    if (!findClass(modulePath, classUid, false, found, error)) return nullptr;
    if (found.makeEffect) return found.makeEffect();
    return std::make_unique<FakeHostedEffect>(found);
}

std::unique_ptr<instruments::IInstrument> createFakeInstrument(const std::string& modulePath,
                                                               const std::string& classUid, std::string* error) {
    FakePluginClass found;
    if (!findClass(modulePath, classUid, true, found, error)) return nullptr;
    if (found.makeInstrument) return found.makeInstrument();
    return std::make_unique<FakeHostedInstrument>(found);
}

// ---- FakeHostedEffect

FakeHostedEffect::FakeHostedEffect(const FakePluginClass& pluginClass)
    : format_(pluginClass.format),
      path_(pluginClass.modulePath),
      classUid_(pluginClass.classUid),
      name_(pluginClass.name),
      failsPrepare_(pluginClass.failsPrepare),
      latency_(pluginClass.latency),
      state_(pluginClass.state) {}

bool FakeHostedEffect::getState(std::vector<std::uint8_t>& out) const {
    // A failed plug-in gives no state and leaves out as it was.
    if (failed_.load()) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    out = state_;
    return true;
}

bool FakeHostedEffect::setState(const std::uint8_t* data, std::size_t size) {
    // Null data is accepted only with size 0, which empties the state.
    if (failed_.load() || (data == nullptr && size != 0)) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_.assign(data, data + size);
    return true;
}

const PluginParam* FakeHostedEffect::parameter(std::uint32_t index) const {
    (void)index;
    // Matches numParameters, which is 0: no index is valid.
    return nullptr;
}

PluginParam* FakeHostedEffect::parameter(std::uint32_t index) {
    (void)index;
    return nullptr;
}

void FakeHostedEffect::setRequestNotifier(void* context, PluginRequestNotify notify) {
    // The same lock is held while the notifier is called, so once this returns the previous
    // context is no longer in use and may be destroyed.
    std::lock_guard<std::mutex> lock(notifierMutex_);
    notifyContext_ = context;
    notify_ = notify;
}

void FakeHostedEffect::raiseRequests(std::uint32_t bits) {
    // The bits are set before the notifier runs, so a notifier that reads pendingRequests sees
    // them. It runs under notifierMutex_, which is not recursive, so it must not call
    // raiseRequests or setRequestNotifier on this object.
    pending_.fetch_or(bits);
    std::lock_guard<std::mutex> lock(notifierMutex_);
    if (notify_ != nullptr) notify_(notifyContext_, bits);
}

std::uint32_t FakeHostedEffect::serviceNonRealtimeRequests(bool audioParked) {
    (void)audioParked;
    pending_.store(0);
    // The result is used up by one call: after setServiceResult(4), the first service returns 4
    // and the next 0.
    return serviceResult_.exchange(0);
}

bool FakeHostedEffect::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    (void)maxFrames;
    (void)channelCount;
    (void)rate;
    // Failure is permanent for the object, as nothing clears failed_; state calls are refused from
    // then on.
    if (failsPrepare_) failed_.store(true);
    return !failsPrepare_;
}

void FakeHostedEffect::processPlugin(AudioBlock& out, const AudioBlock& in) {
    if (out.data == nullptr) return;
    // Counts samples over all channels in one contiguous buffer: 256 frames of 2 channels are 512
    // floats. The length comes from out alone, so in must hold at least as many frames.
    const std::size_t count = static_cast<std::size_t>(out.frames) * out.channels;
    // Without a matching input the block becomes silence, so stale samples never stay in the
    // output.
    if (in.data == nullptr || in.channels != out.channels) {
        for (std::size_t i = 0; i < count; ++i) out.data[i] = 0.0f;
        return;
    }
    // In-place processing needs no copy, and memcpy must not be given overlapping buffers.
    if (out.data != in.data) std::memcpy(out.data, in.data, count * sizeof(float));
}

// ---- FakeHostedInstrument

FakeHostedInstrument::FakeHostedInstrument(const FakePluginClass& pluginClass)
    : classUid_(pluginClass.classUid),
      name_(pluginClass.name),
      failsPrepare_(pluginClass.failsPrepare),
      latency_(pluginClass.latency),
      state_(pluginClass.state) {}

bool FakeHostedInstrument::getState(std::vector<std::uint8_t>& out) const {
    if (failed_.load()) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    out = state_;
    return true;
}

bool FakeHostedInstrument::setState(const std::uint8_t* data, std::size_t size) {
    if (failed_.load() || (data == nullptr && size != 0)) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_.assign(data, data + size);
    return true;
}

void FakeHostedInstrument::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    (void)sampleRate;
    (void)maxBlockFrames;
    // Zero channels is taken as stereo. render sizes its output by this plain, non-atomic field,
    // so prepare must not run alongside render.
    preparedChannels = channels == 0 ? 2 : channels;
    prepareCount.fetch_add(1);
    if (failsPrepare_) failed_.store(true);
}

void FakeHostedInstrument::render(float* out, std::uint32_t frames, const BlockMidiEvent* events,
                                  std::uint32_t numEvents) {
    (void)events;
    // Counted before the null check, so events are tallied even when there is no buffer to fill.
    eventsRendered.fetch_add(numEvents, std::memory_order_relaxed);
    if (out == nullptr) return;
    // Rendering before any prepare also assumes stereo: 64 frames then write 128 floats, which the
    // caller's buffer must hold.
    const std::uint32_t channelCount = preparedChannels == 0 ? 2 : preparedChannels;
    for (std::size_t i = 0, n = static_cast<std::size_t>(frames) * channelCount; i < n; ++i) out[i] = 0.0f;
}

void FakeHostedInstrument::setRequestNotifier(void* context, PluginRequestNotify notify) {
    // Shares its lock with raiseRequests, so a notifier is never replaced in the middle of its own
    // call.
    std::lock_guard<std::mutex> lock(notifierMutex_);
    notifyContext_ = context;
    notify_ = notify;
}

void FakeHostedInstrument::raiseRequests(std::uint32_t bits) {
    pending_.fetch_or(bits);
    std::lock_guard<std::mutex> lock(notifierMutex_);
    if (notify_ != nullptr) notify_(notifyContext_, bits);
}

std::uint32_t FakeHostedInstrument::serviceNonRealtimeRequests(bool audioParked) {
    (void)audioParked;
    // Clears all pending bits, whatever result the test has set to be returned.
    pending_.store(0);
    return serviceResult_.exchange(0);
}

}  // namespace kova
