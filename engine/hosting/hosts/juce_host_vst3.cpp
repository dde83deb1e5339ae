// The VST3 operations of the message thread host: list a module's classes, create one
// effect or instrument class, each entry into plug-in code under a fault guard.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/process/engine_log.h"
#include "engine/hosting/vst3/hosted_vst3_instrument.h"
#include "engine/hosting/vst3/hosted_vst3_plugin.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/hosts/juce_host_state.h"
#include "engine/hosting/scan/plugin_source_seam.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

#if defined(KOVA_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kova {

namespace {

// In the leak-checking build, what plug-in code allocates while it is listed or created is
// not reported: its modules leak on their own, and an instance that faulted is abandoned on
// purpose.
struct ForeignAllocations {
#if defined(KOVA_ASAN)
    // LeakSanitizer counts these calls per thread, so scopes may nest as long as each ends on the
    // thread that opened it.
    ForeignAllocations() { __lsan_disable(); }
    ~ForeignAllocations() { __lsan_enable(); }
#else
    ForeignAllocations() {}
    ~ForeignAllocations() {}
#endif
    // A copy would run the destructor's enable without a disable of its own and unbalance the
    // count.
    ForeignAllocations(const ForeignAllocations&) = delete;
    ForeignAllocations& operator=(const ForeignAllocations&) = delete;
};

// Handed to JUCE at creation and to an instrument's prepare, in place of the `blockSize` the
// callers pass.
constexpr int kInitialBlockSize = 4096;
constexpr const char* kUnavailableText = "JUCE message dispatcher is unavailable";
constexpr const char* kTimedOutText = "plugin did not answer in time";
constexpr const char* kWedgedText = "plugin host is not answering (a plugin did not answer in time)";
// How long a request waits for a plug-in being created.
constexpr std::chrono::seconds kInstantiateLimit{10};

Vst3ClassIds idsOf(const juce::PluginDescription& d) {
    return Vst3ClassIds{static_cast<std::uint32_t>(d.uniqueId), static_cast<std::uint32_t>(d.deprecatedUid),
                        d.manufacturerName.toStdString(), d.name.toStdString()};
}

// `path` is kept as the caller wrote it, not in the host form given to JUCE, so it can be handed
// back to the instantiate calls as it is.
HostedPluginDesc makeHostedPluginDesc(const juce::PluginDescription& d, const std::string& path) {
    HostedPluginDesc desc;
    desc.classUid = vst3ClassUid(idsOf(d));
    desc.id = desc.classUid;
    desc.format = "vst3";
    desc.name = d.name.toStdString();
    desc.vendor = d.manufacturerName.toStdString();
    desc.category = d.category.toStdString();
    desc.path = path;
    desc.uniqueId = static_cast<std::uint32_t>(d.uniqueId);
    desc.deprecatedUid = static_cast<std::uint32_t>(d.deprecatedUid);
    desc.isInstrument = d.isInstrument;
    return desc;
}

// JUCE loads modules itself, so a drive path becomes the world's host path; any other text
// is passed on unchanged.
juce::String juceModulePath(const std::string& path) {
    const bool drivePath = path.size() >= 2 && path[1] == ':' &&
                           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    // The escaped literal is the prefix `\\?\` of extended-length Windows paths. When the mapping
    // fails, the text falls through to the plain conversion below.
    if (drivePath || path.starts_with("\\\\?\\")) {
        std::string host;
        if (platform::mapWindowsPath(platform::widen(path), host)) return juce::String::fromUTF8(host.c_str());
    }
    return juce::String::fromUTF8(path.c_str());
}

// The module's classes, or nothing when no format listed any without a fault. The list
// of a faulted call is abandoned, not destroyed: it may be half-built. `faulted` learns
// whether any listing faulted.
std::unique_ptr<juce::OwnedArray<juce::PluginDescription>> listTypes(juce::AudioPluginFormatManager& formats,
                                                                      const std::string& path,
                                                                      bool* faulted = nullptr) {
    const ForeignAllocations foreign;  // before `file`: a fault leaves copies of it referenced
    const juce::String file = juceModulePath(path);
    const auto all = formats.getFormats();
    for (auto* format : all) {
        if (format == nullptr || !format->fileMightContainThisPluginType(file)) continue;
        auto types = std::make_unique<juce::OwnedArray<juce::PluginDescription>>();
        // A fault costs this format's list and no more: the loop goes on, so a later format's list
        // may be returned while `faulted` is already true.
        if (!runGuarded([&] { format->findAllTypesForFile(*types, file); }).completed) {
            (void)types.release();
            if (faulted != nullptr) *faulted = true;
            continue;
        }
        // The first format that lists something wins; an empty list is no fault and lets the next
        // format try.
        if (!types->isEmpty()) return types;
    }
    return nullptr;
}

// One class of the wanted kind, chosen by identity or, without one, by being the only one.
const juce::PluginDescription* chooseClass(const juce::OwnedArray<juce::PluginDescription>& types,
                                           const std::string& classUid, bool wantInstrument, std::string& error) {
    // The answer points into `types`, so the list must outlive its use. With an empty `classUid`
    // and a module of two effects and one instrument, a request for an instrument counts 1 and
    // succeeds, while a request for an effect counts 2 and is refused.
    const juce::PluginDescription* candidate = nullptr;
    int count = 0;
    bool otherKindRequested = false;
    for (const auto* d : types) {
        if (d == nullptr) continue;
        // Identity is tested before kind, so `otherKindRequested` means that the requested class
        // was found but is of the other kind.
        if (!classUid.empty() && !matchesVst3ClassUid(idsOf(*d), classUid)) continue;
        if (d->isInstrument != wantInstrument) {
            if (!classUid.empty()) otherKindRequested = true;
            continue;
        }
        candidate = d;
        ++count;
    }
    if (count > 1) {
        error = !classUid.empty() ? "VST3 classUid is not unique in module"
                : wantInstrument  ? "module exposes multiple VST3 instrument classes; explicit classUid is required"
                                  : "module exposes multiple VST3 effect classes; explicit classUid is required";
        return nullptr;
    }
    if (count == 0) {
        if (otherKindRequested) {
            error = wantInstrument ? "requested VST3 class is not an instrument"
                                   : "requested VST3 class is an instrument, not an effect";
        } else if (!classUid.empty()) {
            error = "requested VST3 classUid was not found in module";
        } else {
            error = wantInstrument ? "module exposes no VST3 instrument class" : "module exposes no VST3 effect class";
        }
        return nullptr;
    }
    return candidate;
}

// Creates the chosen class; null with `error` set when JUCE made none or the plug-in faulted.
std::unique_ptr<juce::AudioPluginInstance> createInstance(juce::AudioPluginFormatManager& formats,
                                                          const juce::PluginDescription& d, double sampleRate,
                                                          std::string& error) {
    // Declared outside the guarded call: a fault may leave it set, and it is then released so that
    // its destructor does not enter the faulted plug-in.
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String juceError;
    const juce::PluginDescription chosen = d;
    const ForeignAllocations foreign;
    if (!runGuarded([&] { instance = formats.createPluginInstance(chosen, sampleRate, kInitialBlockSize, juceError); })
             .completed) {
        (void)instance.release();
        error = "plugin crashed during instantiation";
        return nullptr;
    }
    if (!instance) error = juceError.toStdString();
    return instance;
}

// The work's first steps for both kinds: list the module, choose the class, create it.
// Null with `reason` set when any step fails.
std::unique_ptr<juce::AudioPluginInstance> createChosenClass(JuceHost::State& s, const std::string& path,
                                                             const std::string& classUid, bool wantInstrument,
                                                             double sampleRate, HostedPluginDesc& desc,
                                                             std::string& reason) {
    // The catch in runInstantiate's posted work turns this into the caller's `failedText`.
    if (!s.formatManager) throw std::runtime_error("no format manager");
    // Must live until the end of the function: `chosen` points into it and is read once more after
    // the instance exists.
    const auto types = listTypes(*s.formatManager, path);
    if (!types) {
        reason = "no plugin types found in file";
        return nullptr;
    }
    const juce::PluginDescription* chosen = chooseClass(*types, classUid, wantInstrument, reason);
    if (chosen == nullptr) return nullptr;
    auto instance = createInstance(*s.formatManager, *chosen, sampleRate, reason);
    if (instance) desc = makeHostedPluginDesc(*chosen, path);
    return instance;
}

}  // namespace

// Waits on the message thread without the time limit of the instantiate operations. A host that is
// not ready, refused work, an exception and a module without classes all come back as an empty
// list; `listingFaulted` is what tells a faulting module apart.
std::vector<HostedPluginDesc> JuceHost::describeVst3(const std::string& path, bool* listingFaulted) {
    State& s = *state_;
    if (listingFaulted != nullptr) *listingFaulted = false;
    std::vector<HostedPluginDesc> list;
    if (!s.ready.load()) return list;
    try {
        std::vector<HostedPluginDesc> found;
        const std::string pathCopy = path;
        // The work may hold references to locals because runAndWait comes back after the work has
        // run, or when it will not run at all. The last argument leaves out the log lines while
        // waiting.
        const bool ran = s.runAndWait(
            [&s, &found, pathCopy, listingFaulted] {
                if (!s.formatManager) return;
                const auto types = listTypes(*s.formatManager, pathCopy, listingFaulted);
                if (!types) return;
                for (const auto* d : *types) {
                    if (d != nullptr) found.push_back(makeHostedPluginDesc(*d, pathCopy));
                }
            },
            false);
        if (ran) list = std::move(found);
    } catch (...) {
        list.clear();
    }
    return list;
}

namespace {

// The calling side of both instantiate operations: refused while the host is down, the
// work waited for without a limit, its exception turned into `failedText`.
template <typename Result>
Result runInstantiate(JuceHost::State& s, std::function<Result(std::string&)> work, const char* failedText,
                      const std::string& path, std::string* error) {
    if (!s.ready.load()) {
        if (error != nullptr) *error = "JuceHost not ready";
        return nullptr;
    }
    // Without this check each request behind a stuck plug-in would wait the full 10 s again.
    if (s.wedged.load()) {
        if (error != nullptr) *error = kWedgedText;
        return nullptr;
    }
    // Shared with the posted work, which may outlive this wait.
    struct Pending {
        // Guards the fields below, and so decides whether the caller or the late work ends up with
        // the instance.
        std::mutex mutex;
        std::condition_variable changed;
        // Set by the work or by its abandon step, after the other fields and under the same lock.
        bool done = false;
        bool gone = false;  // the caller stopped waiting
        Result result;
        std::string reason;
    };
    // This call and both closures share ownership, so work that ends after a timeout still finds a
    // live mutex and `gone` flag.
    auto pending = std::make_shared<Pending>();
    const bool sent = s.post(
        [pending, work = std::move(work), failedText] {
            // Plug-in code runs without the lock and into locals. Holding the mutex here would
            // keep the caller from returning at its limit, because wait_for has to take the mutex
            // again before it returns.
            std::string reason;
            Result result;
            try {
                result = work(reason);
            } catch (...) {
                // An exception that left the work would skip `done`, and the caller would wait out
                // the whole limit.
                result = nullptr;
                reason = failedText;
            }
            // From here one side takes the instance: if `gone` was set first it is abandoned,
            // otherwise `done` is set and the caller collects it. A plug-in that needs 12 s finds
            // `gone` set, because the caller left at 10 s.
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->gone) {
                // Too late: abandoned, never called and never destroyed (its module stays loaded).
                (void)result.release();
                return;
            }
            pending->result = std::move(result);
            pending->reason = std::move(reason);
            pending->done = true;
            pending->changed.notify_all();
        },
        [pending] {
            // Runs when the loop ends before the work. `result` stays null, and setting `done`
            // spares the caller the rest of the wait.
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->reason = kUnavailableText;
            pending->done = true;
            pending->changed.notify_all();
        });
    if (!sent) {
        if (error != nullptr) *error = kUnavailableText;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // At the limit wait_for tests `done` once more, so a result that arrives just in time still
    // counts. It returns with the lock held, which lets `gone` be set before the work can look at
    // it.
    if (!pending->changed.wait_for(lock, kInstantiateLimit, [&] { return pending->done; })) {
        pending->gone = true;
        // Later requests are now refused at the check above, even if this plug-in answers after
        // all; nothing in this function clears the flag.
        s.wedged.store(true);
        lock.unlock();
        logNarrow("[JuceHost] %s did not answer in time; its instance is abandoned\n", path.c_str());
        if (error != nullptr) *error = std::string(kTimedOutText) + ": " + path;
        return nullptr;
    }
    Result result = std::move(pending->result);
    if (!result && error != nullptr) *error = pending->reason;
    return result;
}

}  // namespace

std::unique_ptr<PluginBase> JuceHost::instantiateVst3(const std::string& path, const std::string& classUid,
                                                      double sampleRate, int blockSize, std::string* error) {
    (void)blockSize;
    State& s = *state_;
    // Paths the plug-in source knows go to it instead of JUCE, but through the same
    // runInstantiate, with the same thread, time limit and error texts.
    if (hostedPluginSourceHas(path)) {
        const auto source = hostedPluginSource();
        return runInstantiate<std::unique_ptr<PluginBase>>(
            s,
            [source, path, classUid](std::string& reason) { return source->createEffect(path, classUid, &reason); },
            "VST3 message-thread operation failed", path, error);
    }
    // Copies, because after a timeout the work may run when the caller's strings are gone.
    const std::string pathCopy = path;
    const std::string uidCopy = classUid;
    return runInstantiate<std::unique_ptr<PluginBase>>(
        s,
        [&s, pathCopy, uidCopy, sampleRate](std::string& reason) -> std::unique_ptr<PluginBase> {
            HostedPluginDesc desc;
            auto instance = createChosenClass(s, pathCopy, uidCopy, false, sampleRate, desc, reason);
            if (!instance) return nullptr;
            return std::make_unique<HostedVst3Plugin>(std::move(instance), std::move(desc));
        },
        "VST3 message-thread operation failed", path, error);
}

std::unique_ptr<instruments::IInstrument> JuceHost::instantiateVst3Instrument(const std::string& path,
                                                                              const std::string& classUid,
                                                                              double sampleRate, int blockSize,
                                                                              int channels, std::string* error) {
    (void)blockSize;
    State& s = *state_;
    // Whole hertz for prepare: 44100.7 gives 44100. Zero, negative values, NaN and rates from
    // 4.0e9 up give 0, since converting a floating-point value outside the target's range is
    // undefined. JUCE's creation call still gets `sampleRate` untouched.
    const auto prepareRate = static_cast<std::uint32_t>(sampleRate > 0.0 && sampleRate < 4.0e9 ? std::trunc(sampleRate) : 0.0);
    const auto prepareChannels = static_cast<std::uint32_t>(channels > 0 ? channels : 2);
    if (hostedPluginSourceHas(path)) {
        const auto source = hostedPluginSource();
        return runInstantiate<std::unique_ptr<instruments::IInstrument>>(
            s,
            [source, path, classUid, prepareRate,
             prepareChannels](std::string& reason) -> std::unique_ptr<instruments::IInstrument> {
                auto instrument = source->createInstrument(path, classUid, &reason);
                if (!instrument) return nullptr;
                // Covers a prepare that throws and one that leaves the instrument failed. Either
                // way `instrument` is destroyed normally on return, unlike the faulted adapter
                // below.
                if (!instruments::prepareInstrumentGuarded(*instrument, prepareRate, prepareChannels, 4096)) {
                    reason = "plugin crashed during prepare";
                    return nullptr;
                }
                return instrument;
            },
            "VST3 instrument message-thread operation failed", path, error);
    }
    const std::string pathCopy = path;
    const std::string uidCopy = classUid;
    return runInstantiate<std::unique_ptr<instruments::IInstrument>>(
        s,
        [&s, pathCopy, uidCopy, sampleRate, prepareRate,
         prepareChannels](std::string& reason) -> std::unique_ptr<instruments::IInstrument> {
            HostedPluginDesc desc;
            auto instance = createChosenClass(s, pathCopy, uidCopy, true, sampleRate, desc, reason);
            if (!instance) return nullptr;
            auto adapter = std::make_unique<HostedVst3Instrument>(std::move(instance), std::move(desc));
            const ForeignAllocations foreign;
            if (!runGuarded([&] { adapter->prepare(prepareRate, prepareChannels, kInitialBlockSize); }).completed) {
                (void)adapter.release();  // its destructor would call into the faulted plug-in
                reason = "plugin crashed during prepare";
                return nullptr;
            }
            // No fault reached the guard, yet the adapter reports itself failed; it is destroyed
            // in the ordinary way.
            if (adapter->isFailed()) {
                reason = "plugin crashed during prepare";
                return nullptr;
            }
            return adapter;
        },
        "VST3 instrument message-thread operation failed", path, error);
}

}  // namespace kova
