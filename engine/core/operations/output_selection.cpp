// Moving the monitor output to another device, and binding buses to outputs of their own.
// Both change the render thread's objects only while it is parked.
#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/driver/endpoint_control.h"
#include "engine/process/engine_log.h"
#include "engine/process/manifest/preferred_output.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

using Outcome = Engine::GraphMutationOutcome;

namespace {

// Both the block size each bus sink is prepared for and the frame count its scratch buffer is
// sized by, so the two cannot drift apart.
constexpr std::uint32_t kBusSinkFrames = 4096;
// Used for a bus sink while graphRate still reads 0, so a bus can be bound before a graph rate is
// known.
constexpr std::uint32_t kDefaultGraphRate = 48000;

// stop() logs the stop of a running stream; close() alone would stop it silently.
void stopAndClose(WasapiOutput& output) {
    output.stop();
    output.close();
}

// Inside a park, before a running monitor stream stops: the device plays what it holds (the
// gate's fade, ending in silence) instead of being cut in the middle of it.
void playOutHeld(WasapiOutput& output) {
    // A 1056-frame buffer with 576 frames writable holds 480; at 48000 Hz that is 480 * 1000 /
    // 48000 = 10 ms, so the wait is 12 ms with the margin.
    const std::uint32_t buffer = output.bufferFrames();
    const std::uint32_t rate = output.sampleRate();
    // A zero rate would divide by zero below, and a zero buffer holds nothing to wait for.
    if (buffer == 0 || rate == 0) return;
    const std::uint32_t writable = output.writableFrames();
    // Guards the unsigned subtraction: a writable count at or above the buffer size means nothing
    // is held, not a huge wrapped number.
    const std::uint64_t held = writable < buffer ? buffer - writable : 0u;
    constexpr std::uint64_t kMarginMs = 2;
    constexpr std::uint64_t kLongestMs = 200;
    // The division rounds down, which the margin makes up for. The cap bounds how long the render
    // thread stays parked, whatever the device reports.
    if (held != 0) p::Sleep(static_cast<p::DWORD>(std::min(held * 1000u / rate + kMarginMs, kLongestMs)));
}

}  // namespace

// An empty id is passed to open() as null. If either step fails the stream is closed again, so the
// caller can reuse the same object for a rollback. outputActive is left alone;
// adoptMonitorStream() sets it.
bool Engine::Impl::openMonitorStream(const std::u16string& deviceId) {
    const bool started = output->open(deviceId.empty() ? nullptr : deviceId.c_str()) && output->start();
    if (!started) output->close();
    return started;
}

void Engine::Impl::closeMonitorStream() {
    stopAndClose(*output);
    outputActive.store(false, std::memory_order_release);
}

// Channels and rate are stored first and outputActive last with release order, so a thread that
// reads true with acquire also sees the values of this stream.
void Engine::Impl::adoptMonitorStream() {
    outputChannels.store(output->channels(), std::memory_order_relaxed);
    outputSampleRate.store(output->sampleRate(), std::memory_order_relaxed);
    outputActive.store(true, std::memory_order_release);
}

// The flag goes up before the event is set, so a thread woken by it finds the request. Without an
// event only the flag is left to be found.
void Engine::Impl::requestDeviceRecovery() {
    deviceRecoveryRequested.store(true, std::memory_order_release);
    if (rebuildEvent != nullptr) p::SetEvent(rebuildEvent);
}

// Builds the sink if the binding has none, then prepares it for the bound output. Call it with the
// output already in the binding. On false a newly made sink may remain there, and the caller has
// to drop it.
bool Engine::Impl::prepareBusSink(Impl* impl, std::uint32_t bus) {
    if (impl == nullptr || bus >= kBuses) return false;
    BusOutputBinding& binding = impl->busOutputs[bus];
    if (!binding.output) return false;
    const std::uint32_t channels = binding.output->channels();
    if (channels < 1 || channels > 16) return false;
    // An existing sink is kept, and it holds a raw pointer to the output it was made with. Whoever
    // replaces the output must therefore take the old sink out first.
    if (!binding.sink) {
        SinkLinks links;
        // These links point at engine-wide members, so the drop counts are totals over the bus
        // sinks, not figures per bus.
        links.dropFramesCounter = &impl->busSinkDroppedFrames;
        links.dropEventsCounter = &impl->busSinkDropEvents;
        links.freshFlag = &impl->appAudioFresh;
        links.reprimeWhenDry = true;
        binding.sink = std::make_unique<WasapiSinkNode>(binding.output.get(), links);
    }
    const std::uint32_t rate = impl->graphRate.load(std::memory_order_acquire);
    if (!binding.sink->prepare(kBusSinkFrames, channels, rate == 0 ? kDefaultGraphRate : rate)) return false;
    binding.channels = channels;
    const std::size_t samples = static_cast<std::size_t>(channels) * kBusSinkFrames;
    // The scratch only grows: stereo needs 2 * 4096 = 8192 floats, and a later move from eight
    // channels to two keeps the larger buffer.
    if (binding.scratch.size() < samples) binding.scratch.assign(samples, 0.0f);
    return true;
}

// Closes the old stream, tries the new one and falls back if that fails, all in one park. The
// return value tells whether the new device is in use with a built graph; `outcome` tells whether
// the effective state changed, so a clean rollback gives false together with Committed.
bool Engine::selectOutputDevice(const std::u16string& deviceId, GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (impl_ == nullptr || !impl_->running.load(std::memory_order_acquire)) return false;
    Impl& s = *impl_;
    logWide(u"[Engine] Switching output device to: %ls\n", deviceId.c_str());
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);

    // Read before the stream closes, since both the rollback and the later check for a moved
    // output compare with this state.
    const std::u16string previousId = s.output->deviceId();
    const bool previousActive = s.outputActive.load(std::memory_order_acquire);
    const bool nothingChosenBefore = s.selectedOutputDeviceId.empty();
    const bool preferenceMissing = s.preferredOutputMissing.load(std::memory_order_acquire);

    // Nothing has been touched yet, so a failed park leaves the old output playing and the outcome
    // at NotCommitted.
    if (!EnterGraphMutation(impl_, false)) return false;
    bool built = false;
    bool switched = false;
    bool nowActive = false;
    bool rolledBack = false;
    std::u16string nowId;
    {
        GraphMutationScope scope(impl_);
        if (previousActive) playOutHeld(*s.output);
        // The monitor has a single WasapiOutput object, so the old stream has to be closed before
        // the new device can be opened on it.
        s.closeMonitorStream();

        if (s.openMonitorStream(deviceId)) {
            const std::u16string name = s.output->deviceName();
            // Saving comes before the fields in memory change. When it fails, the selection still
            // names the old device and only the stream needs undoing.
            if (savePreferredOutput(deviceId, name)) {
                s.selectedOutputDeviceId = deviceId;
                s.selectedOutputDeviceName = name;
                s.preferredOutputMissing.store(false, std::memory_order_release);
                Impl::publishOutputSelection(impl_);
                switched = true;
            } else {
                logNarrow("[Engine] Device preference save failed — rolling back output\n");
                stopAndClose(*s.output);
            }
        } else {
            logNarrow("[Engine] Device open failed — rolling back to previous output\n");
        }

        bool running = switched;
        if (!switched) {
            rolledBack = true;
            // The previous device is reopened only if it was really running. The default device is
            // tried after that only when no device had been chosen and no preferred one is
            // missing, so it never silently replaces a chosen device.
            if (previousActive && !previousId.empty()) running = s.openMonitorStream(previousId);
            if (!running && nothingChosenBefore && !preferenceMissing) running = s.openMonitorStream({});
        }

        if (running) {
            s.adoptMonitorStream();
            const std::u16string name = s.output->deviceName();
            logWide(u"[Engine] WASAPI output: %ls @ %uHz %uch%ls\n", name.empty() ? u"(unknown)" : name.c_str(),
                    s.output->sampleRate(), s.output->channels(), rolledBack ? u" (rolled back)" : u"");
            nowActive = true;
            nowId = s.output->deviceId();
        } else {
            logNarrow("[Engine] No WASAPI output (switch and rollback both failed)\n");
        }

        // Rebuilt even when no stream is running, and still inside the park, because the output's
        // rate and channels may have changed.
        built = s.buildAndPublishGraph();
        scope.release();
    }

    // A failed switch still counts as a change when the effective output moved.
    const bool outputMoved =
        !switched && (nowActive != previousActive || (nowActive && previousActive && nowId != previousId));
    // If device A was playing and cannot be reopened, nowActive differs from previousActive and
    // the result is CommittedGraphFailed. If A comes back under the same id, a built graph gives
    // Committed.
    if (outcome != nullptr) *outcome = built && !outputMoved ? Outcome::Committed : Outcome::CommittedGraphFailed;

    if (nowActive) {
        endpoint_control::normalizeEndpointFormats();
    } else {
        s.requestDeviceRecovery();
    }
    logWide(u"[Engine] Device switch %ls: graph=%ls\n",
            switched ? u"complete" : u"FAILED (previous output restored where possible)",
            s.graphReady.load(std::memory_order_acquire) ? u"ready" : u"not ready");
    // False does not prove the old device is back: a completed switch whose graph failed to build
    // also ends here, with the new device selected and saved.
    return switched && built;
}

// An empty `deviceId` removes the binding. `error` is written only on failure, so a caller must
// not read it after true.
bool Engine::setBusOutputDevice(const std::string& busId, const std::u16string& deviceId, std::string* error) {
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    const std::int32_t index = busIndexFromId(busId);
    if (index < 0 || index >= static_cast<std::int32_t>(kBuses)) return fail("invalid busId");
    if (impl_ == nullptr || !impl_->running.load(std::memory_order_acquire)) return fail("engine not running");
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    BusOutputBinding& binding = s.busOutputs[index];

    if (deviceId.empty()) {
        // With neither output nor sink there is nothing the render thread could be using, so the
        // id is cleared without a park.
        if (!binding.output && !binding.sink) {
            binding.deviceId.clear();
            markSessionDirty();
            return true;
        }
        if (!EnterGraphMutation(impl_, false)) return fail("audio lifecycle park failed");
        std::unique_ptr<WasapiOutput> oldOutput;
        std::unique_ptr<WasapiSinkNode> oldSink;
        {
            GraphMutationScope scope(impl_);
            binding.deviceId.clear();
            binding.active.store(false, std::memory_order_release);
            binding.channels = 0;
            // Ownership only moves out during the park; the slow stop and close wait until the
            // render thread runs again.
            oldOutput = std::move(binding.output);
            oldSink = std::move(binding.sink);
            scope.release();
        }
        // The sink goes first because it holds a raw pointer to the output. The same order applies
        // after a successful replacement below.
        oldSink.reset();
        if (oldOutput) stopAndClose(*oldOutput);
        logNarrow("[Engine] Bus %d output unassigned\n", index);
        markSessionDirty();
        return true;
    }

    // The same device on an inactive binding does not return here; it is opened and bound afresh.
    if (deviceId == binding.deviceId && binding.active.load(std::memory_order_acquire)) return true;

    // Opened before the park, so the old output plays on meanwhile and a device that fails to open
    // leaves the binding untouched.
    auto fresh = std::make_unique<WasapiOutput>();
    if (!fresh->open(deviceId.c_str()) || !fresh->start()) {
        fresh->close();
        return fail("failed to open output device");
    }
    if (!EnterGraphMutation(impl_, false)) {
        stopAndClose(*fresh);
        return fail("audio lifecycle park failed");
    }
    std::unique_ptr<WasapiOutput> oldOutput;
    std::unique_ptr<WasapiSinkNode> oldSink;
    bool prepared = false;
    {
        GraphMutationScope scope(impl_);
        std::u16string oldId = binding.deviceId;
        const std::uint32_t oldChannels = binding.channels;
        const bool oldActive = binding.active.load(std::memory_order_acquire);
        binding.active.store(false, std::memory_order_release);
        oldOutput = std::move(binding.output);
        // Emptying the sink slot makes prepareBusSink() build a new one around the fresh output
        // instead of reusing one tied to the old.
        oldSink = std::move(binding.sink);
        binding.output = std::move(fresh);
        binding.deviceId = deviceId;
        prepared = Impl::prepareBusSink(impl_, static_cast<std::uint32_t>(index));
        if (prepared) {
            binding.active.store(true, std::memory_order_release);
        } else {
            // Undo: the sink on the new output is dropped before that output moves back to `fresh`
            // for closing outside the park. Moving a unique_ptr keeps the object's address, so the
            // old sink's pointer to the old output still holds.
            binding.sink.reset();
            fresh = std::move(binding.output);
            binding.output = std::move(oldOutput);
            binding.sink = std::move(oldSink);
            binding.deviceId = std::move(oldId);
            binding.channels = oldChannels;
            binding.active.store(oldActive, std::memory_order_release);
        }
        scope.release();
    }
    if (!prepared) {
        stopAndClose(*fresh);
        return fail("failed to prepare output sink");
    }
    oldSink.reset();
    if (oldOutput) stopAndClose(*oldOutput);
    const std::u16string name = binding.output->deviceName();
    logWide(u"[Engine] Bus %d output -> %ls (%uch @ %uHz)\n", index, name.c_str(), binding.channels,
            binding.output->sampleRate());
    markSessionDirty();
    return true;
}

std::vector<BusOutputInfo> Engine::getBusOutputs() {
    std::vector<BusOutputInfo> list;
    if (impl_ == nullptr) return list;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        // Listed by stored id, whether or not the binding is active.
        if (!impl_->busOutputs[b].deviceId.empty()) list.push_back({b, impl_->busOutputs[b].deviceId});
    }
    return list;
}

}  // namespace kova
